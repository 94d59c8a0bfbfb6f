#pragma once
// Stored chat conversations, their messages and token counts, and the root record
// of chat_history.json.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/ai_provider.hpp"  // TokenUsage
#include "domain/enum_names.hpp"

namespace qvx::domain {

enum class ChatRole { User, Assistant, System };

template <>
struct EnumNames<ChatRole> {
    static constexpr std::array<std::string_view, 3> names{"user", "assistant", "system"};
};

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    double timestamp = 0;  // seconds since 1970-01-01 UTC
    std::optional<TokenUsage> token_usage;
    bool operator==(const ChatMessage&) const = default;
};

struct ChatConversation {
    std::string id;
    std::string title;
    std::string connection_id;
    std::optional<std::string> system_prompt;
    std::vector<ChatMessage> messages;
    bool user_configured = false;
    std::string created_at;  // RFC 3339 in UTC with "+00:00", kept as text
    std::string updated_at;
    bool operator==(const ChatConversation&) const = default;
};

struct ChatHistoryStore {
    std::int32_t catalog_version = 1;
    std::vector<ChatConversation> conversations;
    bool operator==(const ChatHistoryStore&) const = default;
};

// The value of "conversations": a JSON array of conversations.
Result<std::vector<ChatConversation>> read_chat_conversation_list(const json::Reader& r, const json::Node& n);
// The whole text of chat_history.json.
Result<ChatHistoryStore> read_chat_history_store(std::string_view text);

// Every member always, system_prompt and token_usage as null when absent.
nlohmann::ordered_json chat_message_to_json(const ChatMessage& message);
nlohmann::ordered_json chat_conversation_to_json(const ChatConversation& conversation);
nlohmann::ordered_json chat_history_to_json(const ChatHistoryStore& store);
// The compact form of the chat commands' replies.
std::string write_chat_message(const ChatMessage& message);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::TokenUsage> {
    static Result<void> read(const Reader& r, const Node& n, domain::TokenUsage& out);
};
template <>
struct Codec<domain::ChatMessage> {
    static Result<void> read(const Reader& r, const Node& n, domain::ChatMessage& out);
};
template <>
struct Codec<domain::ChatConversation> {
    static Result<void> read(const Reader& r, const Node& n, domain::ChatConversation& out);
};
template <>
struct Codec<domain::ChatHistoryStore> {
    static Result<void> read(const Reader& r, const Node& n, domain::ChatHistoryStore& out);
};

}  // namespace qvx::json
