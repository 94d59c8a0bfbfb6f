#pragma once
// The chat conversation store: every conversation in memory, mirrored whole to
// chat_history.json while persistence is on, with the sends still under way
// counted per conversation so that eviction never drops one waiting for a reply.
//
// Every operation runs with the store's lock held by the caller and waits for
// nothing but the file write.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/chat_records.hpp"

namespace qvx::infrastructure::chat {

// At most this many conversations are kept when a new one is created (unless
// every one of them waits for a reply).
inline constexpr std::size_t kMaxChatConversations = 50;
// A title longer than this many bytes is cut on a character boundary and gets "...".
inline constexpr std::size_t kChatTitleMaxBytes = 100;

struct ChatHistory {
    std::filesystem::path path;
    domain::ChatHistoryStore store;
    std::map<std::string, std::uint32_t> pending_sends;
    bool persist = false;
};

struct ChatConversationSummary {
    std::string id;
    std::string title;
    std::string connection_id;
    std::string created_at;
    std::string updated_at;
    std::size_t message_count = 0;
    bool send_pending = false;
    bool user_configured = false;
};

// What update_conversation_meta does with the system prompt.
struct SystemPromptChange {
    enum class Kind { Leave, Set, Clear };
    Kind kind = Kind::Leave;
    std::string text;
    static SystemPromptChange leave() { return {}; }
    static SystemPromptChange set(std::string text) { return {Kind::Set, std::move(text)}; }
    static SystemPromptChange clear() { return {Kind::Clear, {}}; }
};

// The current UTC time as RFC 3339 with the zero offset written "+00:00".
std::string chat_timestamp_text();
// The current time as seconds since the epoch, millisecond resolution.
double chat_message_time();

// Line breaks to blanks, white space runs to one blank, trimmed, cut at 100 bytes
// (on a character boundary) with "..." appended.
std::string derive_conversation_title(std::string_view text);

Result<domain::ChatConversation> create_chat_conversation_in_store(ChatHistory& history, const std::string& connection_id,
                                                                  const std::optional<std::string>& system_prompt);
Result<void> append_chat_message(ChatHistory& history, const std::string& conversation_id, domain::ChatMessage message);
Result<void> update_conversation_meta(ChatHistory& history, const std::string& conversation_id,
                                      const std::optional<std::string>& title, const SystemPromptChange& system_prompt,
                                      const std::optional<std::string>& connection_id);
Result<void> delete_conversation_from_store(ChatHistory& history, const std::string& conversation_id);
std::optional<domain::ChatConversation> find_conversation_clone(const ChatHistory& history,
                                                                const std::string& conversation_id);
// Most recently updated first; equal times keep the stored order.
std::vector<ChatConversationSummary> list_conversation_summaries(const ChatHistory& history);

void mark_chat_send_pending(ChatHistory& history, const std::string& conversation_id);
void clear_chat_send_pending(ChatHistory& history, const std::string& conversation_id);

// Writes the whole store when persistence is on; nothing otherwise.
Result<void> save_chat_history(const ChatHistory& history);

// The persistence switch: on (from off) saves at once, off (from on) removes the
// file; the conversations in memory stay. Failures are logged only.
void set_chat_persistence(ChatHistory& history, bool persist);

// "Conversation not found: {id}".
std::string conversation_not_found_text(const std::string& conversation_id);

}  // namespace qvx::infrastructure::chat
