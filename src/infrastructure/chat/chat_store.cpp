/*
 * Keeps a capped list of chat conversations in the caller's ChatHistory and mirrors it to a file
 * while persistence is on. Operations that change a conversation alter memory first and then go
 * through save_if_persisting, so a returned save error leaves the change in memory. Eviction and
 * the summary list both order conversations by comparing updated_at as text. The pending_sends
 * counts, raised and lowered around a send, shield a conversation from eviction and show up as
 * send_pending in its summary.
 */
#include "infrastructure/chat/chat_store.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "domain/timestamp.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::infrastructure::chat {

namespace {

// The pointer leads into the conversations vector and holds only until the list next grows or
// shrinks.
domain::ChatConversation* find_conversation(ChatHistory& history, const std::string& id) {
    for (auto& c : history.store.conversations)
        if (c.id == id) return &c;
    return nullptr;
}

// With persistence off this reports success, so callers need not tell a saved change from one kept
// in memory.
Result<void> save_if_persisting(const ChatHistory& history) {
    if (!history.persist) return ok();
    return save_chat_history(history);
}

// The index of the conversation eviction drops: the oldest updated_at among those
// without a send under way, the first in the list among equals.
std::optional<std::size_t> eviction_candidate(const ChatHistory& history) {
    std::optional<std::size_t> pick;
    const auto& list = history.store.conversations;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (history.pending_sends.count(list[i].id)) continue;
        // Only a strictly smaller time replaces the pick: stamps of 10:02, 10:01 and 10:01 give
        // index 1.
        if (!pick || list[i].updated_at < list[*pick].updated_at) pick = i;
    }
    return pick;
}

}  // namespace

// Text order follows time order only while stamps share one layout and offset, so the stamps set
// in this store come from here. A text ending in 10:00:00Z becomes 10:00:00+00:00.
std::string chat_timestamp_text() {
    std::string text = domain::format_rfc3339_utc(domain::current_instant());
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

double chat_message_time() {
    // Dividing a double by 1000.0 keeps the milliseconds: a count of 1500 gives 1.5.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(default_clock().now().time_since_epoch());
    return static_cast<double>(ms.count()) / 1000.0;
}

std::string conversation_not_found_text(const std::string& conversation_id) {
    return "Conversation not found: " + conversation_id;
}

// Holds each blank back until another non-blank character follows, so leading and trailing white
// space is never written: "  a \n b " becomes "a b", and text of white space alone gives an empty
// title.
std::string derive_conversation_title(std::string_view text) {
    std::string joined;
    bool pending_blank = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT takes signed 32-bit offsets here, so anything past INT32_MAX bytes is left unread.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT makes c negative for ill-formed bytes; those skip the white space test and are
        // copied through unchanged.
        if (c >= 0 && (c == '\r' || c == '\n' || u_isUWhiteSpace(c))) {
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        joined.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    if (joined.size() <= kChatTitleMaxBytes) return joined;
    // joined[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: forty 3-byte characters (120 bytes) go from 100 to 99,
    // keeping 33. The dots come on top, so a title can reach 103 bytes.
    std::size_t cut = kChatTitleMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
    return joined.substr(0, cut) + "...";
}

Result<domain::ChatConversation> create_chat_conversation_in_store(ChatHistory& history, const std::string& connection_id,
                                                                  const std::optional<std::string>& system_prompt) {
    auto& list = history.store.conversations;
    // Loops because the list may already be over the cap: 52 entries lose 3, leaving 49 and room
    // for the new one. If every conversation has a send under way, the list grows past the cap
    // instead.
    while (list.size() >= kMaxChatConversations) {
        auto drop = eviction_candidate(history);
        if (!drop) break;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*drop));
    }
    domain::ChatConversation created;
    created.id = domain::new_uuid_text();
    created.connection_id = connection_id;
    created.system_prompt = system_prompt;
    created.created_at = chat_timestamp_text();
    created.updated_at = created.created_at;
    list.push_back(created);
    if (auto saved = save_if_persisting(history); !saved) return fail(saved.error());
    return created;
}

Result<void> append_chat_message(ChatHistory& history, const std::string& conversation_id, domain::ChatMessage message) {
    auto* conversation = find_conversation(history, conversation_id);
    if (!conversation) return fail(conversation_not_found_text(conversation_id));
    // A blank user message derives an empty title again, so the next user message gets its turn.
    // This must precede the move below, which gives the content away.
    if (conversation->title.empty() && message.role == domain::ChatRole::User)
        conversation->title = derive_conversation_title(message.content);
    conversation->messages.push_back(std::move(message));
    conversation->updated_at = chat_timestamp_text();
    return save_if_persisting(history);
}

// An absent title or connection_id leaves that field as it is; the system prompt needs a three-way
// kind because being absent is one of its own states. updated_at moves even when nothing else
// changes.
Result<void> update_conversation_meta(ChatHistory& history, const std::string& conversation_id,
                                      const std::optional<std::string>& title, const SystemPromptChange& system_prompt,
                                      const std::optional<std::string>& connection_id) {
    auto* conversation = find_conversation(history, conversation_id);
    if (!conversation) return fail(conversation_not_found_text(conversation_id));
    // A blank title ends up empty, which lets append_chat_message derive one from the next user
    // message.
    if (title) conversation->title = derive_conversation_title(*title);
    switch (system_prompt.kind) {
        case SystemPromptChange::Kind::Leave: break;
        case SystemPromptChange::Kind::Set: conversation->system_prompt = system_prompt.text; break;
        case SystemPromptChange::Kind::Clear: conversation->system_prompt.reset(); break;
    }
    if (connection_id) conversation->connection_id = *connection_id;
    conversation->updated_at = chat_timestamp_text();
    return save_if_persisting(history);
}

Result<void> delete_conversation_from_store(ChatHistory& history, const std::string& conversation_id) {
    auto& list = history.store.conversations;
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.id == conversation_id; }),
               list.end());
    // An unchanged size means no entry had this id, and nothing is saved. pending_sends is not
    // touched here; its count goes down only through clear_chat_send_pending.
    if (list.size() == before) return fail(conversation_not_found_text(conversation_id));
    return save_if_persisting(history);
}

// Returns a full copy, messages included, that later changes to the store cannot invalidate.
std::optional<domain::ChatConversation> find_conversation_clone(const ChatHistory& history,
                                                                const std::string& conversation_id) {
    for (const auto& c : history.store.conversations)
        if (c.id == conversation_id) return c;
    return std::nullopt;
}

std::vector<ChatConversationSummary> list_conversation_summaries(const ChatHistory& history) {
    std::vector<ChatConversationSummary> out;
    out.reserve(history.store.conversations.size());
    for (const auto& c : history.store.conversations) {
        ChatConversationSummary s;
        s.id = c.id;
        s.title = c.title;
        s.connection_id = c.connection_id;
        s.created_at = c.created_at;
        s.updated_at = c.updated_at;
        s.message_count = c.messages.size();
        s.send_pending = history.pending_sends.count(c.id) > 0;
        s.user_configured = c.user_configured;
        out.push_back(std::move(s));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return out;
}

void mark_chat_send_pending(ChatHistory& history, const std::string& conversation_id) {
    // A missing id starts at 0 and becomes 1. Overlapping sends add up, so two marks need two
    // clears.
    ++history.pending_sends[conversation_id];
}

void clear_chat_send_pending(ChatHistory& history, const std::string& conversation_id) {
    auto it = history.pending_sends.find(conversation_id);
    if (it == history.pending_sends.end()) return;
    // Eviction and the summaries test whether the entry exists, not its count, so it has to go
    // once it reaches 0.
    if (--it->second == 0) history.pending_sends.erase(it);
}

// Writes whatever the persist flag says; the flag is tested in save_if_persisting.
Result<void> save_chat_history(const ChatHistory& history) {
    return catalogs::save_chat_history_catalog(history.path, history.store);
}

void set_chat_persistence(ChatHistory& history, bool persist) {
    if (persist == history.persist) return;
    // The flag stays on even if the save below fails, so the next change tries to write the whole
    // store again.
    history.persist = persist;
    if (persist) {
        if (auto saved = save_chat_history(history); !saved)
            log::warn("Failed to persist chat history on enable: {}", saved.error());
        return;
    }
    std::error_code ec;
    if (std::filesystem::exists(history.path, ec)) {
        std::filesystem::remove(history.path, ec);
        if (ec) log::warn("Failed to remove chat_history.json: {}", os_error_text(ec.value()));
    }
}

}  // namespace qvx::infrastructure::chat
