// The chat conversation store over a real data folder: eviction, titles, appends,
// pending sends and the persistence switch with chat_history.json written or removed.
#include <gtest/gtest.h>

#include <filesystem>

#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::chat {
namespace {

using domain::ChatMessage;
using domain::ChatRole;

ChatMessage chat_message_of(ChatRole role, std::string content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    m.timestamp = 1.5;
    return m;
}

class ChatStore : public ::testing::Test {
protected:
    void SetUp() override { history.path = dir.path() / "chat_history.json"; }

    // n conversations whose updated_at texts are given.
    void fill(const std::vector<std::string>& updated) {
        for (const auto& u : updated) {
            auto c = create_chat_conversation_in_store(history, "c1", std::nullopt);
            ASSERT_TRUE(c);
            history.store.conversations.back().updated_at = u;
        }
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& c : history.store.conversations) out.push_back(c.id);
        return out;
    }

    testing::TempDir dir;
    ChatHistory history;
};

TEST_F(ChatStore, EvictionDropsTheOldestNotPendingAndKeepsFifty) {
    std::vector<std::string> times;
    for (int i = 0; i < 50; ++i) times.push_back("2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00");
    // Two share the oldest time: the earlier one in the list goes first.
    times[7] = times[3] = "2025-12-31T00:00:00+00:00";
    fill(times);
    const auto before = ids();
    auto created = create_chat_conversation_in_store(history, "c2", std::string("be brief"));
    ASSERT_TRUE(created);
    EXPECT_EQ(history.store.conversations.size(), 50u);
    auto after = ids();
    EXPECT_EQ(std::find(after.begin(), after.end(), before[3]), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), before[7]), after.end());
    EXPECT_EQ(history.store.conversations.back().id, created->id);
    EXPECT_EQ(created->system_prompt, "be brief");
    EXPECT_EQ(created->title, "");
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_EQ(created->id.size(), 36u);
    EXPECT_TRUE(created->created_at.ends_with("+00:00")) << created->created_at;

    // A pending send protects the oldest: the next oldest goes.
    mark_chat_send_pending(history, before[7]);
    ASSERT_TRUE(create_chat_conversation_in_store(history, "c2", std::nullopt));
    after = ids();
    EXPECT_NE(std::find(after.begin(), after.end(), before[7]), after.end());
    EXPECT_EQ(std::find(after.begin(), after.end(), before[0]), after.end());
}

TEST_F(ChatStore, EveryConversationPendingMeansNoEviction) {
    fill(std::vector<std::string>(50, "2026-01-01T00:00:00+00:00"));
    for (const auto& id : ids()) mark_chat_send_pending(history, id);
    ASSERT_TRUE(create_chat_conversation_in_store(history, "c1", std::nullopt));
    EXPECT_EQ(history.store.conversations.size(), 51u);
}

TEST_F(ChatStore, TitleRules) {
    struct Case {
        std::string text, title;
    } cases[] = {
        {std::string(150, 'a'), std::string(100, 'a') + "..."},
        {"two\r\n  \twords", "two words"},
        {"  padded\u2003text \n", "padded text"},
        {std::string(99, 'b') + "\xC3\xA9xyz", std::string(99, 'b') + "..."},  // é spans bytes 100 and 101
        {std::string(98, 'b') + "\xC3\xA9", std::string(98, 'b') + "\xC3\xA9"},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_conversation_title(c.text), c.title) << c.text;
}

TEST_F(ChatStore, AppendNamesByTheFirstUserMessageAndRenameNormalises) {
    auto c = create_chat_conversation_in_store(history, "c1", std::nullopt);
    ASSERT_TRUE(c);
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::Assistant, "hello from the model")));
    EXPECT_EQ(find_conversation_clone(history, c->id)->title, "");
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::User, "What is\nthe time?")));
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::User, "second")));
    auto stored = find_conversation_clone(history, c->id);
    EXPECT_EQ(stored->title, "What is the time?");
    ASSERT_EQ(stored->messages.size(), 3u);

    ASSERT_TRUE(update_conversation_meta(history, c->id, std::string(300, 'x'), SystemPromptChange::leave(), std::nullopt));
    EXPECT_EQ(find_conversation_clone(history, c->id)->title, std::string(100, 'x') + "...");
    ASSERT_TRUE(update_conversation_meta(history, c->id, std::string("  \t "), SystemPromptChange::set("sp"),
                                         std::string("c9")));
    stored = find_conversation_clone(history, c->id);
    EXPECT_EQ(stored->title, "");
    EXPECT_EQ(stored->system_prompt, "sp");
    EXPECT_EQ(stored->connection_id, "c9");
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::User, "names it again")));
    EXPECT_EQ(find_conversation_clone(history, c->id)->title, "names it again");
    ASSERT_TRUE(update_conversation_meta(history, c->id, std::nullopt, SystemPromptChange::clear(), std::nullopt));
    EXPECT_FALSE(find_conversation_clone(history, c->id)->system_prompt);

    for (auto result : {append_chat_message(history, "nope", chat_message_of(ChatRole::User, "x")),
                        update_conversation_meta(history, "nope", std::nullopt, SystemPromptChange::leave(), std::nullopt),
                        delete_conversation_from_store(history, "nope")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Conversation not found: nope");
    }
    EXPECT_EQ(history.store.conversations.size(), 1u);
}

TEST_F(ChatStore, ListingIsNewestFirstAndStable) {
    fill({"2026-01-01T00:00:01+00:00", "2026-01-01T00:00:03+00:00", "2026-01-01T00:00:01+00:00"});
    const auto stored = ids();
    mark_chat_send_pending(history, stored[2]);
    auto list = list_conversation_summaries(history);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, stored[1]);
    EXPECT_EQ(list[1].id, stored[0]);
    EXPECT_EQ(list[2].id, stored[2]);
    EXPECT_TRUE(list[2].send_pending);
    EXPECT_FALSE(list[0].send_pending);
    EXPECT_TRUE(list_conversation_summaries(ChatHistory{}).empty());
}

TEST_F(ChatStore, PendingSendsAreCounted) {
    mark_chat_send_pending(history, "x");
    mark_chat_send_pending(history, "x");
    clear_chat_send_pending(history, "x");
    EXPECT_EQ(history.pending_sends.count("x"), 1u);
    clear_chat_send_pending(history, "x");
    EXPECT_EQ(history.pending_sends.count("x"), 0u);
    clear_chat_send_pending(history, "x");  // no entry: nothing happens
    EXPECT_TRUE(history.pending_sends.empty());

    // Deleting a conversation leaves its mark until it is cleared.
    auto c = create_chat_conversation_in_store(history, "c1", std::nullopt);
    mark_chat_send_pending(history, c->id);
    ASSERT_TRUE(delete_conversation_from_store(history, c->id));
    EXPECT_EQ(history.pending_sends.count(c->id), 1u);
}

TEST_F(ChatStore, PersistenceSwitchWritesAndRemovesTheFile) {
    auto c = create_chat_conversation_in_store(history, "c1", std::nullopt);
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::User, "kept in memory")));
    EXPECT_FALSE(std::filesystem::exists(history.path)) << "nothing is written while persistence is off";

    set_chat_persistence(history, true);
    ASSERT_TRUE(std::filesystem::exists(history.path));
    EXPECT_EQ(std::filesystem::status(history.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto loaded = catalogs::load_chat_history(history.path);
    ASSERT_EQ(loaded.store.conversations.size(), 1u);
    EXPECT_EQ(loaded.store.conversations[0].messages[0].content, "kept in memory");

    // Every change is saved while on.
    ASSERT_TRUE(append_chat_message(history, c->id, chat_message_of(ChatRole::Assistant, "reply")));
    EXPECT_EQ(catalogs::load_chat_history(history.path).store.conversations[0].messages.size(), 2u);
    ASSERT_TRUE(create_chat_conversation_in_store(history, "c1", std::nullopt));
    EXPECT_EQ(catalogs::load_chat_history(history.path).store.conversations.size(), 2u);

    set_chat_persistence(history, false);
    EXPECT_FALSE(std::filesystem::exists(history.path));
    EXPECT_EQ(list_conversation_summaries(history).size(), 2u);
    ASSERT_TRUE(delete_conversation_from_store(history, c->id));
    EXPECT_FALSE(std::filesystem::exists(history.path));
}

TEST_F(ChatStore, AFailedSaveIsReturnedAndTheChangeStays) {
    history.path = dir.path() / "missing-folder" / "chat_history.json";
    history.persist = true;
    auto created = create_chat_conversation_in_store(history, "c1", std::nullopt);
    EXPECT_FALSE(created);
    EXPECT_EQ(history.store.conversations.size(), 1u);
}

}  // namespace
}  // namespace qvx::infrastructure::chat
