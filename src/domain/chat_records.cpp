/*
 * Turns the text of the chat history into records, and records back into JSON. Reading starts in
 * read_chat_history_store, which parses the text and hands the root node through read_into to the
 * Codec reads at the end, each led by one of the field tables. Writing does not use the tables:
 * the store, conversation and message writers call one another from the root down and set each
 * member by hand. A new member therefore has to be added both to its table and to its writer.
 */
#include "domain/chat_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "domain/enum_codec.hpp"

namespace qvx::domain {

namespace {

using T = TokenUsage;
constexpr std::array<json::Field<T>, 3> kTokenUsageFields{
    json::field<&T::prompt_tokens>("prompt_tokens", json::kRequired),
    json::field<&T::completion_tokens>("completion_tokens", json::kRequired),
    json::field<&T::total_tokens>("total_tokens", json::kRequired),
};

using M = ChatMessage;
// token_usage may be left out, and the message then keeps an empty optional; the other three
// members must be there.
constexpr std::array<json::Field<M>, 4> kMessageFields{
    json::field<&M::role>("role", json::kRequired),
    json::field<&M::content>("content", json::kRequired),
    json::field<&M::timestamp>("timestamp", json::kRequired),
    json::field<&M::token_usage>("token_usage"),
};

using CC = ChatConversation;
// The order counts as well as the names, since a record in array form is read by position.
constexpr std::array<json::Field<CC>, 8> kConversationFields{
    json::field<&CC::id>("id", json::kRequired),
    json::field<&CC::title>("title", json::kRequired),
    json::field<&CC::connection_id>("connection_id", json::kRequired),
    json::field<&CC::system_prompt>("system_prompt"),
    json::field<&CC::messages>("messages", json::kRequired),
    json::field<&CC::user_configured>("user_configured"),
    json::field<&CC::created_at>("created_at", json::kRequired),
    json::field<&CC::updated_at>("updated_at", json::kRequired),
};

using CS = ChatHistoryStore;
// A file without catalog_version keeps the default 1 of ChatHistoryStore, but one without
// conversations is an error, not an empty history.
constexpr std::array<json::Field<CS>, 2> kStoreFields{
    json::field<&CS::catalog_version>("catalog_version"),
    json::field<&CS::conversations>("conversations", json::kRequired),
};

}  // namespace

Result<std::vector<ChatConversation>> read_chat_conversation_list(const json::Reader& r, const json::Node& n) {
    std::vector<ChatConversation> out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<ChatHistoryStore> read_chat_history_store(std::string_view text) {
    // The history file may be larger than the other stores and holds many small values.
    auto doc = json::parse(text, json::ParseOptions{.max_values = 4'000'000});
    if (!doc) return fail(std::move(doc.error()));
    ChatHistoryStore out;
    // The reader is built on the parsed document, so doc has to live until read_into has returned;
    // out owns its strings and outlives it.
    if (auto res = json::read_into(json::Reader(*doc), doc->root, out); !res) return fail(std::move(res.error()));
    return out;
}

nlohmann::ordered_json chat_message_to_json(const ChatMessage& m) {
    nlohmann::ordered_json j;
    j["role"] = enum_text(m.role);
    j["content"] = m.content;
    j["timestamp"] = m.timestamp;  // not finite: written as null
    if (m.token_usage) {
        nlohmann::ordered_json usage;
        usage["prompt_tokens"] = m.token_usage->prompt_tokens;
        usage["completion_tokens"] = m.token_usage->completion_tokens;
        usage["total_tokens"] = m.token_usage->total_tokens;
        j["token_usage"] = std::move(usage);
    } else {
        j["token_usage"] = nullptr;
    }
    return j;
}

nlohmann::ordered_json chat_conversation_to_json(const ChatConversation& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["title"] = c.title;
    j["connection_id"] = c.connection_id;
    // Both branches are wrapped because the conditional operator needs one common type for a text
    // and a null.
    j["system_prompt"] = c.system_prompt ? nlohmann::ordered_json(*c.system_prompt) : nlohmann::ordered_json(nullptr);
    // Starting from array() makes a conversation without messages come out as [], where a default
    // value would be null.
    auto messages = nlohmann::ordered_json::array();
    for (const auto& m : c.messages) messages.push_back(chat_message_to_json(m));
    j["messages"] = std::move(messages);
    j["user_configured"] = c.user_configured;
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

nlohmann::ordered_json chat_history_to_json(const ChatHistoryStore& store) {
    nlohmann::ordered_json root;
    root["catalog_version"] = store.catalog_version;
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : store.conversations) list.push_back(chat_conversation_to_json(c));
    root["conversations"] = std::move(list);
    return root;
}

std::string write_chat_message(const ChatMessage& message) { return json::write_compact(chat_message_to_json(message)); }

}  // namespace qvx::domain

namespace qvx::json {

namespace {
// The array form of a chat record must hold every position.
template <typename R, std::size_t N>
Result<void> read_record(const Reader& r, const Node& n, std::string_view name, const std::array<Field<R>, N>& fields,
                         R& out) {
    // A ChatMessage array of 3 elements fails here with "struct ChatMessage with 4 elements",
    // although token_usage may be missing from an object. Longer arrays go on to read_struct.
    if (n.is_array() && n.size() < N)
        return r.invalid_length(n.size(), "struct " + std::string(name) + " with " + std::to_string(N) + " elements",
                                n);
    // Filling a fresh record keeps out unchanged on failure, and no member of an earlier value can
    // remain in it.
    R fresh;
    if (auto res = read_struct(r, n, name, std::span<const Field<R>>(fields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}
}  // namespace

Result<void> Codec<domain::TokenUsage>::read(const Reader& r, const Node& n, domain::TokenUsage& out) {
    return read_record(r, n, "TokenUsage", domain::kTokenUsageFields, out);
}
Result<void> Codec<domain::ChatMessage>::read(const Reader& r, const Node& n, domain::ChatMessage& out) {
    return read_record(r, n, "ChatMessage", domain::kMessageFields, out);
}
Result<void> Codec<domain::ChatConversation>::read(const Reader& r, const Node& n, domain::ChatConversation& out) {
    return read_record(r, n, "ChatConversation", domain::kConversationFields, out);
}
// Calls read_struct directly, so the length check of read_record does not apply to the root
// record.
Result<void> Codec<domain::ChatHistoryStore>::read(const Reader& r, const Node& n, domain::ChatHistoryStore& out) {
    domain::ChatHistoryStore fresh;
    if (auto res = read_struct(r, n, "ChatHistoryStore", std::span<const Field<domain::ChatHistoryStore>>(domain::kStoreFields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

}  // namespace qvx::json
