/*
 * Turns a finished run into a chat conversation of one question and one answer, and picks the
 * connection and system prompt for it. The resolving functions read settings and catalog under
 * their locks; create_result_chat_conversation takes the id and the prompt as arguments, so they
 * are resolved before the call. It clears leftovers, creates the conversation and appends both
 * messages while one guard holds the chat history throughout.
 */
#include "application/delivery/result_chat.hpp"

#include <algorithm>

#include "application/connections/connection_rules.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::delivery {

namespace {

bool result_chat_text_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// An id stored as an empty string counts as unset, so a cleared setting falls through to the next
// choice.
bool id_is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::optional<std::string> chat_default_connection_id(const config::SettingsSchema& settings) {
    if (id_is_set(settings.chat_llm_connection_id)) return settings.chat_llm_connection_id;
    if (id_is_set(settings.routing_defaults.default_llm_connection_id))
        return settings.routing_defaults.default_llm_connection_id;
    return std::nullopt;
}

std::optional<std::string> chat_default_stt_connection_id(const config::SettingsSchema& settings) {
    if (id_is_set(settings.chat_stt_connection_id)) return settings.chat_stt_connection_id;
    if (id_is_set(settings.routing_defaults.default_stt_connection_id))
        return settings.routing_defaults.default_stt_connection_id;
    return std::nullopt;
}

// The pointer leads into the catalog's own list, so it is good only while the catalog stays locked
// and unchanged; both callers below finish with it before their guard goes.
const domain::ConnectionDefinition* find_connection_by_id(const domain::ConnectionCatalog& catalog,
                                                          const std::string& id) {
    for (const auto& c : catalog.connections)
        if (c.connection_id == id) return &c;
    return nullptr;
}

std::string resolve_chat_connection_id(const state::AppState& state, const std::optional<std::string>& preferred) {
    // The catalog guard lives only inside this block, so it is released before the settings are
    // locked below. An unknown id, or one without the Llm capability, falls through to the chat
    // default.
    if (preferred && !preferred->empty() && state.connection_catalog) {
        if (auto catalog = state.connection_catalog->lock()) {
            const auto* c = find_connection_by_id(**catalog, *preferred);
            if (c && connections::has_capability(c->capabilities, domain::Capability::Llm)) return *preferred;
        }
    }
    if (auto settings = state.settings->lock()) {
        if (auto id = chat_default_connection_id(**settings)) return *id;
    }
    return preferred.value_or(std::string());
}

std::optional<std::string> chat_system_prompt_of_connection(const state::AppState& state, const std::string& id) {
    if (!state.connection_catalog) return std::nullopt;
    auto catalog = state.connection_catalog->lock();
    if (!catalog) return std::nullopt;
    const auto* c = find_connection_by_id(**catalog, id);
    if (!c) return std::nullopt;
    // Only presence is tested: a chat prompt that is set but empty still wins over the general
    // one.
    if (c->system_prompt_chat) return c->system_prompt_chat;
    return c->system_prompt;
}

Result<std::string> create_result_chat_conversation(const state::AppState& state, const std::string& connection_id,
                                                    const std::optional<std::string>& system_prompt,
                                                    const std::string& input_text, const std::string& result_text) {
    namespace chat = infrastructure::chat;
    auto guard = state::lock_chat_history(state);
    if (!guard) return fail(guard.error());
    chat::ChatHistory& history = **guard;
    // Must come before the creation: the new conversation has no messages yet either and could be
    // swept away with the others.
    for (const auto& s : chat::list_conversation_summaries(history)) {
        if (s.message_count == 0 && !s.send_pending && !s.user_configured)
            (void)chat::delete_conversation_from_store(history, s.id);
    }
    auto created = chat::create_chat_conversation_in_store(history, connection_id, system_prompt);
    if (!created) return fail(created.error());
    const double now = chat::chat_message_time();
    const bool input_blank = result_chat_text_blank(input_text);
    domain::ChatMessage question;
    question.role = domain::ChatRole::User;
    question.content = input_blank ? infrastructure::locale::translate_key("chat.empty_input_placeholder") : input_text;
    question.timestamp = now;
    if (auto appended = chat::append_chat_message(history, created->id, std::move(question)); !appended)
        return fail(appended.error());
    domain::ChatMessage answer;
    answer.role = domain::ChatRole::Assistant;
    answer.content = result_text;
    // Both messages share one clock reading; the added 0.001 keeps the answer later than its
    // question when they are ordered by time.
    answer.timestamp = now + 0.001;
    if (auto appended = chat::append_chat_message(history, created->id, std::move(answer)); !appended)
        return fail(appended.error());
    // With a blank input the question is only the placeholder, so the title is taken from the
    // result, unless that is blank too.
    if (input_blank && !result_chat_text_blank(result_text)) {
        (void)chat::update_conversation_meta(history, created->id, chat::derive_conversation_title(result_text),
                                             chat::SystemPromptChange::leave(), std::nullopt);
    }
    return created->id;
}

}  // namespace qvx::application::delivery
