// The phrase commands through the dispatcher on the fake window system.
#include <gtest/gtest.h>

#include "commands/catalogs/phrase_commands.hpp"
#include "core/runtime.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::catalogs {
namespace {

using platform::fake::FakeWindowSystem;

// Runs the retry-phrase and strip-phrase stores behind the command dispatcher and checks the
// replies. SetUp builds the app, loads both stores from paths in a temp folder, registers the
// commands in the table and then lets the fake window system hand its calls to the dispatcher. A
// test sends a command with call, which goes out from the main window and comes back as a Reply.
// The handlers and the test share the store objects in slots, so a test can poison a store from
// outside.
class PhraseCommands : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<FakeWindowSystem>();
        app = std::make_shared<state::AppHandle>();
        app->platform.windows = windows;
        app->platform.clock = shared_default_clock();
        app->runtime = std::make_shared<AsyncRuntime>(1);
        state = std::make_shared<state::AppState>();
        (*state->settings->lock())->app.language = "fr";
        app->managed.manage(state);
        slots.retry = std::make_shared<Guarded<infrastructure::catalogs::UserRetryPhrasesStore>>(
            kRetryPhrasesLockPrefix, infrastructure::catalogs::load_user_retry_phrases(dir / "user_retry_phrases.json"));
        slots.strip = std::make_shared<Guarded<infrastructure::catalogs::UserStripPhrasesStore>>(
            kStripPhrasesLockPrefix, infrastructure::catalogs::load_user_strip_phrases(dir / "user_strip_phrases.json"));
        // The handlers get their stores from this callback and not from the app state, so slots
        // must be filled before the first command runs.
        register_phrase_commands(table, [this](const state::AppState&) { return slots; });
        windows->set_command_handler(
            [this](platform::CommandInvocation inv) { return lib::dispatch_command(app, table, std::move(inv)); });
        platform::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(windows->create_window(config));
    }
    void TearDown() override { app->runtime->shutdown(); }

    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args));
        EXPECT_TRUE(reply) << command;
        return reply.value_or(platform::fake::Reply{});
    }

    qvx::testing::LogCapture logs;
    qvx::testing::TempDir dir;
    std::shared_ptr<FakeWindowSystem> windows;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
    PhraseSlots slots;
};

TEST_F(PhraseCommands, RetryPhrasesAddRemoveAndSettings) {
    auto added = call("add_user_retry_phrase", json{{"phrase", "  Hello World "}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    // No language was sent: "fr" is the app language that SetUp put in the settings.
    EXPECT_EQ(added.value["language"], "fr");
    EXPECT_EQ(added.value["phrases"][0]["phrase"], "hello world");
    // Adding trims and lower-cases first, so this matches the stored "hello world".
    auto duplicate = call("add_user_retry_phrase", json{{"phrase", "HELLO WORLD"}});
    EXPECT_FALSE(duplicate.ok);
    EXPECT_EQ(duplicate.value, "This phrase already exists");
    // Removing does not lower-case: "Hello World" finds nothing although "hello world" is stored.
    auto absent = call("remove_user_retry_phrase", json{{"phrase", "Hello World"}});
    EXPECT_FALSE(absent.ok);
    EXPECT_EQ(absent.value, "This phrase is no longer in the list");
    // A length of 10 is not refused but raised to 50.
    auto settings = call("update_user_retry_phrases_settings", json{{"maxResponseLength", 10}});
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(settings.value["max_response_length"], 50);
    // The refused duplicate and the failed removal both left the list alone.
    EXPECT_TRUE(call("get_user_retry_phrases").value["phrases"].size() == 1);
    EXPECT_TRUE(logs.contains("[cmd] add_user_retry_phrase called"));
}

TEST_F(PhraseCommands, StripPhrasesAndPoisonedStore) {
    auto added = call("add_user_strip_phrase", json{{"phrase", " Sure! "}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    // The whole text is compared, so key order counts too. Unlike a retry phrase, a strip phrase
    // is trimmed but keeps its capitals.
    EXPECT_EQ(added.value.dump(), R"({"version":1,"phrases":[{"phrase":"Sure!","added":")" +
                                      infrastructure::catalogs::local_date_today() + R"("}]})");
    // A tab alone is nothing after trimming.
    auto empty = call("add_user_strip_phrase", json{{"phrase", "\t"}});
    EXPECT_EQ(empty.value, "Phrase cannot be empty");
    slots.strip->poison();
    auto poisoned = call("get_user_strip_phrases");
    EXPECT_FALSE(poisoned.ok);
    EXPECT_EQ(poisoned.value, "User strip phrases lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace qvx::commands::catalogs
