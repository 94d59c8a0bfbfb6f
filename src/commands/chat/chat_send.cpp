// send_chat_message: one new user message, with the whole conversation before it,
// to the conversation's connection; the message and the reply are stored.
#include <algorithm>
#include <cctype>

#include "application/connections/connection_rules.hpp"
#include "application/connections/connection_test.hpp"
#include "application/delivery/clipboard_reader.hpp"
#include "application/delivery/result_chat.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/provider_build.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/pipeline/reply_normalize.hpp"
#include "application/pipeline/text_pipeline.hpp"
#include "application/pipeline/unicode_text.hpp"
#include "commands/chat/chat_commands.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::chat {

namespace {

namespace chat = infrastructure::chat;
using infrastructure::locale::translate_key;

// Tests Unicode white space, not just ASCII, and is true for empty text as well.
bool only_white_space(const std::string& text) {
    for (char32_t c : application::pipeline::decode_utf8(text))
        if (!application::pipeline::is_white_space(c)) return false;
    return true;
}

std::string trim_ascii_space(const std::string& text) {
    // The cast to unsigned char is required: std::isspace is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed.
    auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    // For text that is all blanks the forward search stops at the end and the backward one at the
    // start, so begin lies after end. Building a string from that range would be undefined, hence
    // the test.
    return begin < end ? std::string(begin, end) : std::string();
}

// Base64 that may be wrapped in blanks and line breaks, made into a PNG in Base64.
std::optional<std::string> image_as_png_base64(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    const std::string trimmed = trim_ascii_space(text);
    // Line breaks are dropped anywhere, blanks only at the two ends: "QUJD\r\nREVG" becomes
    // "QUJDREVG". Whatever else is inside is left for the decoder to judge.
    for (char c : trimmed)
        if (c != '\r' && c != '\n') compact += c;
    auto bytes = base64_decode(compact);
    if (!bytes) return std::nullopt;
    // Passing the bytes through the clipboard image type reuses its conversion, so the provider
    // gets PNG whatever format came in. Bytes that are not Base64 and images that cannot be
    // converted both end as nullopt.
    application::delivery::ClipboardImage image;
    image.encoded = std::move(*bytes);
    return application::pipeline::encode_image_png_base64(image);
}

// Counts the send out again however the send ends.
class PendingSend {
public:
    PendingSend(const state::AppState& state, std::string id) : state_(state), id_(std::move(id)) {}
    // Takes the chat history lock itself, so the object must not be destroyed while the same
    // thread holds that lock. It keeps a reference to the state, which has to outlive it, but its
    // own copy of the id.
    ~PendingSend() {
        if (auto guard = state::lock_chat_history(state_)) chat::clear_chat_send_pending(**guard, id_);
    }
    // A copy would clear the same send a second time.
    PendingSend(const PendingSend&) = delete;
    PendingSend& operator=(const PendingSend&) = delete;

private:
    const state::AppState& state_;
    std::string id_;
};

bool is_llm(const domain::ConnectionDefinition& c) {
    return application::connections::has_capability(c.capabilities, domain::Capability::Llm);
}

}  // namespace

// Runs in stages: check the input, copy the conversation, choose a connection, call the provider,
// store both messages. Each lock is held for a short block and released before the next is taken,
// so other commands can use the history while the provider is working.
Result<domain::ChatMessage> send_chat_message_body(const state::AppState& state, const ChatSendRequest& request) {
    const std::string attached = request.attached_text.value_or(std::string());
    std::string text = request.content;
    // Typed text and attachment are joined by a blank line, and the limit applies to the sum. A
    // 6-character question with a 99,993-character attachment makes 100,001 with the two line
    // breaks and is refused; exactly 100,000 passes.
    if (!attached.empty()) text = request.content.empty() ? attached : request.content + "\n\n" + attached;
    if (application::pipeline::count_code_points(text) > kChatMessageMaxChars)
        return fail(translate_key("error.chat_message_too_long"));

    std::optional<std::string> image;
    if (request.image_base64) {
        image = image_as_png_base64(*request.image_base64);
        if (!image) return fail(translate_key("error.image.invalid_data"));
    }

    domain::ChatConversation conversation;
    {
        // The lookup and the pending mark share one lock, so the conversation cannot be deleted
        // between them. The rest works on this copy, and messages stored by others in the meantime
        // are not part of what is sent.
        auto guard = state::lock_chat_history(state);
        if (!guard) return fail(guard.error());
        auto found = chat::find_conversation_clone(**guard, request.conversation_id);
        if (!found) return fail(translate_key("error.chat_conversation_not_found"));
        conversation = std::move(*found);
        chat::mark_chat_send_pending(**guard, request.conversation_id);
    }
    // Created after the block above has released the lock its destructor needs. From here on, each
    // return, early or not, clears the mark.
    PendingSend pending(state, request.conversation_id);

    std::optional<std::string> default_id;
    {
        auto settings = state::lock_settings(state);
        if (!settings) return fail(settings.error());
        default_id = application::delivery::chat_default_connection_id(**settings);
    }

    domain::ConnectionDefinition connection;
    {
        if (!state.connection_catalog) return fail(translate_key("error.conn_not_found"));
        auto catalog = state.connection_catalog->lock();
        if (!catalog) return fail(catalog.error());
        const domain::ConnectionDefinition* picked = nullptr;
        // The conversation's own connection is used if it still exists and can serve a language
        // model, then the default under the same condition, then the first such connection in
        // catalog order. If the own one was deleted and the default does speech only, the third
        // step decides.
        if (const auto* own = application::delivery::find_connection_by_id(**catalog, conversation.connection_id);
            own && is_llm(*own))
            picked = own;
        if (!picked && default_id)
            if (const auto* d = application::delivery::find_connection_by_id(**catalog, *default_id); d && is_llm(*d))
                picked = d;
        if (!picked)
            for (const auto& c : (*catalog)->connections)
                if (is_llm(c)) {
                    picked = &c;
                    break;
                }
        if (!picked) return fail(translate_key("error.conn_not_found"));
        // picked points into the catalog, so the definition is copied before the lock goes.
        connection = *picked;
    }

    // The substitute is stored before the provider is called, so the conversation stays bound to
    // it even if this send fails, and the next send finds it directly. Title and prompt are left
    // alone.
    if (connection.connection_id != conversation.connection_id) {
        auto guard = state::lock_chat_history(state);
        if (!guard) return fail(guard.error());
        if (auto rebound = chat::update_conversation_meta(**guard, request.conversation_id, std::nullopt,
                                                          chat::SystemPromptChange::leave(), connection.connection_id);
            !rebound)
            return fail(rebound.error());
        log::info("[chat] conversation re-bound to connection {}", connection.connection_id);
    }

    // This has to wait until the connection is known, since a substitute may lack the vision that
    // the original had.
    if (image && !application::connections::has_capability(connection.capabilities, domain::Capability::Vision))
        return fail(translate_key("chat.no_vision_capability"));

    // The conversation's own prompt comes first, then the connection's chat prompt, then its
    // general one, the same order in which a new conversation gets its prompt.
    std::optional<std::string> system_prompt = conversation.system_prompt;
    if (!system_prompt) system_prompt = connection.system_prompt_chat;
    if (!system_prompt) system_prompt = connection.system_prompt;

    auto context = application::pipeline::pipeline_context_from_state(state);
    auto build = application::pipeline::build_provider_for_connection(context, connection, system_prompt);
    if (!build) return fail(build.error().message);

    std::vector<domain::ProviderMessage> messages;
    messages.reserve(conversation.messages.size() + 1);
    for (const auto& m : conversation.messages) {
        domain::ProviderMessage pm;
        pm.role = std::string(domain::enum_text(m.role));
        // Blank messages from the history go out as a placeholder text. This changes the outgoing
        // list alone; the stored conversation keeps its content.
        pm.content = only_white_space(m.content) ? translate_key("chat.empty_input_placeholder") : m.content;
        messages.push_back(std::move(pm));
    }
    // The image travels with this message only. Earlier turns are sent as text, and the stored
    // user message below holds no image either.
    domain::ProviderMessage last;
    last.role = "user";
    last.content = text;
    last.image = image;
    messages.push_back(std::move(last));

    // When the provider was built without passing on the system prompt, the wizard's instructions
    // would be lost, so they are put in front of the first user message. "remove digits" goes out
    // as the instructions, a blank line and "remove digits". There is always a user message,
    // because the new one was just added. The stored messages stay as they are, so this is
    // repeated on each send.
    if (conversation.system_prompt && *conversation.system_prompt == kRegexWizardSystemPrompt &&
        !build->system_prompt_sent) {
        for (auto& m : messages) {
            if (m.role != "user") continue;
            m.content = only_white_space(m.content) ? std::string(kRegexWizardSystemPrompt)
                                                    : std::string(kRegexWizardSystemPrompt) + "\n\n" + m.content;
            break;
        }
    }

    // Sizes only: the conversation's texts stay out of the log.
    log::info("[chat] sending {} messages ({} bytes new, image={}) to {}", messages.size(), text.size(),
              image ? "yes" : "no", connection.connection_id);
    const std::uint32_t limit =
        state.settings ? application::connections::daily_api_call_limit(*state.settings) : 500;
    infrastructure::catalogs::ApiCallCounterSlot* counter = state.api_call_counter.get();
    // Declared outside the branch so that the substitute counter lives through the provider call,
    // which uses it through the plain pointer.
    std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> fallback_counter;
    if (!counter) {
        fallback_counter = infrastructure::catalogs::make_api_call_counter_slot({});
        counter = fallback_counter.get();
    }
    auto reply = application::pipeline::provider_chat(std::move(messages), *build->provider, build->config, *counter,
                                                      limit);
    if (!reply) return fail(reply.error().message);

    const std::vector<std::string> phrases = application::pipeline::strip_phrase_texts(state.strip_phrases);
    std::string answer = application::pipeline::strip_marker_and_phrase_lines(reply->text, phrases);
    // The test comes after stripping, because a reply made up of marker or phrase lines alone
    // leaves nothing to show. In that case neither the question nor the reply is stored.
    if (only_white_space(answer)) {
        log::warn("[chat] AI reply empty after strip phrases — not saved");
        return fail(translate_key("chat.reply_empty_after_strip"));
    }

    const double t = chat::chat_message_time();
    domain::ChatMessage user;
    user.role = domain::ChatRole::User;
    user.content = text;
    user.timestamp = t;
    domain::ChatMessage assistant;
    assistant.role = domain::ChatRole::Assistant;
    assistant.content = std::move(answer);
    // The small offset puts the reply after the question when the two are ordered by time; with t
    // at 100.0 they get 100.0 and 100.001.
    assistant.timestamp = t + 0.001;
    assistant.token_usage = reply->usage;
    {
        // Both messages are added under one lock, so no other message can land between them. The
        // question is stored only now, which means a failed provider call leaves no unanswered
        // question in the history.
        auto guard = state::lock_chat_history(state);
        if (!guard) return fail(guard.error());
        if (auto a = chat::append_chat_message(**guard, request.conversation_id, std::move(user)); !a)
            return fail(a.error());
        if (auto b = chat::append_chat_message(**guard, request.conversation_id, assistant); !b) return fail(b.error());
    }
    log::info("[chat] reply stored ({} bytes)", assistant.content.size());
    if (reply->usage)
        infrastructure::catalogs::record_action_usage(state.token_tracker.get(), connection.connection_id, reply->usage);
    return assistant;
}

}  // namespace qvx::commands::chat
