/*
 * Feeds chat history JSON through read_chat_history_store and checks the records, the error text
 * and the JSON written back. Most inputs come from one helper that wraps message text in a
 * complete conversation, so a case spells out only the part it varies. The tests share no state
 * and can run in any order. Successful reads are asserted before the result is dereferenced.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "domain/chat_records.hpp"
#include "record_test_support.hpp"

namespace qvx::domain {
namespace {

// Both arguments are pasted in as raw JSON: messages goes between the array brackets, and extra
// sits directly before "created_at", so a non-empty extra must end with its own comma, as in
// "pinned":true, below.
std::string conversation(const std::string& messages, const std::string& extra = "") {
    return R"({"conversations":[{"id":"c","title":"","connection_id":"k","messages":[)" + messages + "]," + extra +
           R"("created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-01T00:00:00.5+00:00"}]})";
}

TEST(ChatRecords, FileReadsAndWritesBack) {
    // The input leaves out catalog_version, system_prompt and user_configured and adds the unknown
    // key pinned. The read fills in 1, null and false, and pinned is gone from the written text.
    // Whole-number timestamps come back as floating point, 12 as 12.0.
    auto store = read_chat_history_store(conversation(
        R"({"role":"user","content":"hi","timestamp":12},)"
        R"({"role":"assistant","content":"yo","timestamp":12.5,"token_usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}},)"
        R"({"role":"system","content":"s","timestamp":1,"token_usage":null})",
        R"("pinned":true,)"));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->catalog_version, 1);
    auto text = json::write_compact(chat_history_to_json(*store));
    EXPECT_EQ(text,
              R"({"catalog_version":1,"conversations":[{"id":"c","title":"","connection_id":"k","system_prompt":null,)"
              R"("messages":[{"role":"user","content":"hi","timestamp":12.0,"token_usage":null},)"
              R"({"role":"assistant","content":"yo","timestamp":12.5,"token_usage":{"prompt_tokens":10,)"
              R"("completion_tokens":5,"total_tokens":15}},{"role":"system","content":"s","timestamp":1.0,)"
              R"("token_usage":null}],"user_configured":false,"created_at":"2025-01-01T00:00:00+00:00",)"
              R"("updated_at":"2025-01-01T00:00:00.5+00:00"}]})");
    auto again = read_chat_history_store(json::write_pretty(chat_history_to_json(*store)));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *store);

    // JSON has no NaN, so the writer puts null in its place.
    ChatMessage nan_message{ChatRole::User, "x", NAN, std::nullopt};
    EXPECT_EQ(write_chat_message(nan_message), R"({"role":"user","content":"x","timestamp":null,"token_usage":null})");
}

TEST(ChatRecords, DamagedRecordsFailTheWholeFile) {
    // Role names are case-sensitive, and a token count of 1.0 is refused although it is whole.
    // 2147483648 is one above the largest i32. In the repeated id case the duplicate is reported
    // although title and other required keys are absent too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {conversation(R"({"role":"assistant","content":"a","timestamp":1,)"
                      R"("token_usage":{"prompt_tokens":10,"completion_tokens":5}})"),
         "missing field `total_tokens`"},
        {conversation(R"({"role":"System","content":"a","timestamp":1})"),
         "unknown variant `System`, expected one of `user`, `assistant`, `system`"},
        {conversation(R"({"role":"user","content":null,"timestamp":1})"),
         "invalid type: null, expected a string"},
        {conversation(R"({"role":"user","content":"a","timestamp":"1"})"),
         "invalid type: string \"1\", expected f64"},
        {conversation(R"({"role":"user","content":"a","timestamp":1,"token_usage":{"prompt_tokens":1.0,)"
                      R"("completion_tokens":1,"total_tokens":2}})"),
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"conversations":[{"id":"c","title":"","connection_id":"k","created_at":"","updated_at":""}]})",
         "missing field `messages`"},
        {R"({"conversations":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
        {R"({"catalog_version":2147483648,"conversations":[]})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"catalog_version":1})", "missing field `conversations`"},
        {R"({"conversations":[["c","t","k",null,[]]]})",
         "invalid length 5, expected struct ChatConversation with 8 elements"},
    };
    for (const auto& [text, expected] : cases) {
        auto r = read_chat_history_store(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(testing::without_position(r.error()), expected) << text;
    }
}

TEST(ChatRecords, ArrayFormAndKeptVersion) {
    // Array elements are matched by position: id, title, connection id, system prompt, messages,
    // user_configured, created_at, updated_at. The dates "a" and "b" are accepted, so the reader
    // takes them as plain text.
    auto r = read_chat_history_store(
        R"({"catalog_version":-1,"conversations":[["c","t","k","sp",[["user","hi",3,null]],true,"a","b"]]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->catalog_version, -1);
    ASSERT_EQ(r->conversations.size(), 1u);
    EXPECT_EQ(r->conversations[0].system_prompt, "sp");
    EXPECT_TRUE(r->conversations[0].user_configured);
    EXPECT_EQ(r->conversations[0].messages[0].timestamp, 3.0);
}

}  // namespace
}  // namespace qvx::domain
