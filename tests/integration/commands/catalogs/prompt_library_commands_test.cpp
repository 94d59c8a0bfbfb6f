// The quick-prompt and prompt-library commands through the dispatcher, on the fake
// window system and file dialogs, with the catalogs in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/catalogs/prompt_library_commands.hpp"
#include "core/runtime.hpp"
#include "infrastructure/catalogs/prompt_catalogs.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_file_dialogs.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::catalogs {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeFileDialogs;
using platform::fake::FakeWindowSystem;
using qvx::testing::read_file;

// Drives the prompt commands against catalogs saved in a temp folder and checks three things
// together: the reply, the file on disk and the number of refresh events. SetUp opens both
// catalogs, moves them into the app state, and gives the library commands callbacks that read the
// fixture's actions and connections. A test fills those lists, sends commands through call, then
// looks at the state, at the files or at what the fake windows and dialogs recorded. The helper
// here makes an enabled action, whose other fields a test changes afterwards.
domain::ActionDefinition action(std::string id, std::string name, std::optional<std::string> prompt) {
    domain::ActionDefinition a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.enabled = true;
    a.prompt_text = std::move(prompt);
    return a;
}

class PromptCommands : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<FakeWindowSystem>();
        dialogs = std::make_shared<FakeFileDialogs>();
        app = std::make_shared<state::AppHandle>();
        app->platform.windows = windows;
        app->platform.clock = shared_default_clock();
        app->platform.file_dialogs = dialogs;
        app->runtime = std::make_shared<AsyncRuntime>(2);
        state = std::make_shared<state::AppState>();
        state->data_dir = dir.path();
        // Opening the catalogs also writes their files: the tests read or count them before any
        // command has saved anything. The opened stores must be in the state before a command
        // runs.
        auto catalogs = infrastructure::catalogs::open_prompt_catalogs(dir.path());
        **state->quick_prompts->lock() = std::move(catalogs.quick_prompts);
        **state->user_prompts->lock() = std::move(catalogs.user_prompts);
        app->managed.manage(state);

        PromptLibrarySources sources;
        // The callback reads the member when a command runs, not at registration, so a test can
        // fill actions after SetUp.
        sources.actions = [this](const state::AppState&) -> Result<std::vector<domain::ActionDefinition>> {
            return actions;
        };
        sources.connections = [this](const state::AppState&) -> Result<std::vector<domain::ConnectionDefinition>> {
            return connections;
        };
        register_prompt_library_commands(table, sources);
        windows->set_command_handler(
            [this](platform::CommandInvocation inv) { return lib::dispatch_command(app, table, std::move(inv)); });
        platform::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(windows->create_window(config));
    }
    void TearDown() override { app->runtime->shutdown(); }

    // A missing reply fails the test but does not stop it: the caller gets a default Reply and its
    // own checks go on.
    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args));
        EXPECT_TRUE(reply) << command;
        return reply.value_or(platform::fake::Reply{});
    }
    // Counts since the window system was made and does not reset, so a second change in one test
    // shows as 2.
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto& e : windows->emitted()) n += e.event == "refresh" && e.payload == "";
        return n;
    }
    // Reads what was saved, which can differ from what a command returned.
    json quick_file() { return json::parse(read_file(dir / "quick_prompts.json")); }

    qvx::testing::LogCapture logs;
    qvx::testing::TempDir dir;
    std::shared_ptr<FakeWindowSystem> windows;
    std::shared_ptr<FakeFileDialogs> dialogs;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
    std::vector<domain::ActionDefinition> actions;
    std::vector<domain::ConnectionDefinition> connections;
};

TEST_F(PromptCommands, AnUpdateOmittingABuiltInRemembersItAndRestoreBringsAllBack) {
    json prompts = call("get_quick_prompts").value;
    ASSERT_EQ(prompts.size(), 27u);
    ASSERT_EQ(prompts[7]["id"], "qp-lang-en");
    // Dropping entry 7 of 27 leaves 26, and the two entries added below make 28.
    prompts.erase(7);
    prompts[0]["enabled"] = false;
    prompts.push_back(json{{"id", "mine"}, {"label", "M"}, {"prompt_text", "t"}});
    prompts.push_back(json{{"id", "mine"}, {"label", "M2"}, {"prompt_text", "t2"}});  // duplicates kept as sent

    auto updated = call("update_quick_prompts", json{{"prompts", prompts}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value.size(), 28u);
    // The 26 remaining built-ins fill places 0 to 25, so 26 is the first of the user's own
    // entries, which was sent without a description.
    EXPECT_EQ(updated.value[26]["description"], "");
    // The file keeps the id of the omitted built-in. Without it the next start could not tell a
    // deleted built-in from a new one.
    EXPECT_EQ(quick_file()["deleted_default_ids"], json::array({"qp-lang-en"}));
    EXPECT_EQ(refreshes(), 1u);

    // At the next start the duplicate goes and the deleted built-in stays away.
    auto reopened = infrastructure::catalogs::open_quick_prompt_store(dir.path());
    EXPECT_EQ(reopened.catalog.prompts.size(), 27u);
    EXPECT_TRUE(logs.contains("QuickPrompts: removed 1 duplicate entries"));

    auto restored = call("restore_default_quick_prompts");
    ASSERT_TRUE(restored.ok);
    // The 27 counts the built-ins, not the length of the list afterwards.
    EXPECT_EQ(restored.value, "restored 27 quick prompts");
    EXPECT_EQ(refreshes(), 2u);
    json after = call("get_quick_prompts").value;
    EXPECT_EQ(after.size(), 29u);          // the two of the user's own stay
    EXPECT_EQ(after[0]["enabled"], true);  // reset in place
    // The running list still had 28 entries with both duplicates. The 26 built-ins were reset
    // where they stood and the deleted one was added at the end, at place 28.
    EXPECT_EQ(after[28]["id"], "qp-lang-en");
    EXPECT_EQ(quick_file()["deleted_default_ids"], json::array());
}

TEST_F(PromptCommands, MalformedQuickPromptsAreRefusedBeforeAnythingChanges) {
    const std::string before = read_file(dir / "quick_prompts.json");
    // The entry lacks prompt_text. The arguments are parsed before the store is touched, so the
    // file stays the same to the byte and no window is told to refresh.
    auto reply = call("update_quick_prompts", json{{"prompts", json::array({json{{"id", "x"}, {"label", "y"}}})}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              "invalid args `prompts` for command `update_quick_prompts`: missing field `prompt_text`");
    EXPECT_EQ(read_file(dir / "quick_prompts.json"), before);
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(PromptCommands, ALockPoisonedStoreFailsTheCommand) {
    // Poisoning stands for a task that failed while holding the lock. The command has to answer
    // with an error instead of using the store.
    state->quick_prompts->poison();
    auto reply = call("get_quick_prompts");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Quick prompt catalog lock poisoned: poisoned lock: another task failed inside");
}

TEST_F(PromptCommands, TheLibraryListsActionsThenUserPromptsThenConnections) {
    // Four of these six must not appear: a-off is disabled, a-empty and a-none have no prompt
    // text, and a-stt needs speech input. The single space of a-blank does count as text.
    actions = {action("a-ok", "Ok", "do it"), action("a-off", "Off", "x"), action("a-empty", "Empty", ""),
               action("a-none", "None", std::nullopt), action("a-stt", "Dictate", "x"),
               action("a-blank", "Blank", " ")};
    actions[1].enabled = false;
    // The speech requirement comes second, after Llm, so the check has to look at the whole list
    // of requirements.
    actions[4].capability_requirements = {{domain::Capability::Llm, 0}, {domain::Capability::Stt, 0}};
    // The kind User turns is_default to false but the category stays "action". The prompt type
    // becomes the template_type in the metadata.
    actions[5].kind = domain::ActionKind::User;
    actions[5].prompt_type = "template";
    domain::ConnectionDefinition c;
    c.connection_id = "c1";
    c.display_name = "Main";
    c.system_prompt = "";
    c.transcription_hint = "x";
    // Only the system prompt and the transcription hint can become entries; this chat prompt must
    // stay out of the library.
    c.system_prompt_chat = "not offered";
    connections = {c};

    auto reply = call("get_prompt_library");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(),
              R"([{"id":"a-ok","category":"action","label":"Ok","prompt_text":"do it","is_default":true,)"
              R"("metadata":{"template_type":"prompt"}},)"
              R"({"id":"a-blank","category":"action","label":"Blank","prompt_text":" ","is_default":false,)"
              R"("metadata":{"template_type":"template"}},)"
              R"({"id":"up-email-from-notes","category":"user","label":"Email from Notes","prompt_text":)" +
                  json(infrastructure::catalogs::default_user_prompt().prompt_text).dump() +
                  R"(,"is_default":true,"metadata":{}},)"
                  "{\"id\":\"c1_transcription_hint\",\"category\":\"connection\",\"label\":\"Main \u2014 Transcription Hint\","
                  R"("prompt_text":"x","is_default":true,)"
                  R"("metadata":{"connection_id":"c1","prompt_field":"transcription_hint"}}])");
}

TEST_F(PromptCommands, AnUpdateWithOnlyActionEntriesEmptiesTheUserPrompts) {
    actions = {action("a-ok", "Ok", "do it")};
    // Neither entry has the category "user". The update replaces the user prompts with the entries
    // of that category, so here the list becomes empty and even the default prompt goes.
    json entries = json::array({json{{"id", "a-ok"}, {"category", "action"}, {"label", "changed"},
                                     {"prompt_text", "changed"}},
                                json{{"id", "q"}, {"category", "quick"}, {"label", "Q"}, {"prompt_text", "q"}}});
    auto reply = call("update_prompt_library", json{{"entries", entries}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(reply.value.size(), 1u);
    EXPECT_EQ(reply.value[0]["label"], "Ok");  // the action itself is untouched
    EXPECT_EQ(refreshes(), 1u);
    // The exact text pins the layout too: two-space indentation and no line feed at the end.
    EXPECT_EQ(read_file(dir / "user_prompts.json"), "{\n  \"catalog_version\": 1,\n  \"prompts\": []\n}");

    // User entries are stored as sent, duplicates included; metadata is dropped.
    json users = json::array({json{{"id", "a"}, {"category", "user"}, {"label", "A"}, {"prompt_text", "1"},
                                   {"metadata", {{"k", 1}}}},
                              json{{"id", "a"}, {"category", "user"}, {"label", "B"}, {"prompt_text", "2"}}});
    reply = call("update_prompt_library", json{{"entries", users}});
    ASSERT_TRUE(reply.ok);
    // One action and the two user entries; the action is listed although it was not sent this
    // time.
    EXPECT_EQ(reply.value.size(), 3u);
    EXPECT_EQ(reply.value[1]["metadata"], json::object());
    EXPECT_EQ((**state->user_prompts->lock()).catalog.prompts.size(), 2u);
}

TEST_F(PromptCommands, AWrongCaseCategoryFailsTheWholeUpdate) {
    // Categories are matched with their case, so "Quick" is unknown. One bad entry refuses the
    // whole update, and the single default user prompt is still there below.
    json entries = json::array({json{{"id", "a"}, {"category", "Quick"}, {"label", "A"}, {"prompt_text", "1"}}});
    auto reply = call("update_prompt_library", json{{"entries", entries}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find(
                  "unknown variant `Quick`, expected one of `quick`, `action`, `connection`, `user`"),
              std::string::npos)
        << reply.value.dump();
    EXPECT_EQ((**state->user_prompts->lock()).catalog.prompts.size(), 1u);
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(PromptCommands, SaveTextToFileWritesTheChosenPathOrNothingWhenCancelled) {
    // No answer has been set on the fake dialogs yet, which counts as the user cancelling.
    // Cancelling is a success, not an error, but the dialog was still shown and its request
    // recorded.
    auto cancelled = call("save_text_to_file", json{{"content", "x"}, {"defaultName", "library.json"}});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, "");
    ASSERT_EQ(dialogs->requests().size(), 1u);
    const auto request = dialogs->requests()[0];
    EXPECT_EQ(request.default_name, "library.json");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "JSON");
    EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"json"});
    EXPECT_FALSE(request.title);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // the two catalogs

    const std::string chosen = (dir / "out").string();  // no extension is added
    dialogs->answer_path(chosen);
    // The carriage return and the letters outside ASCII show that the content is written byte for
    // byte, with no change of line ends or encoding.
    const std::string content = "line 1\r\nzażółć\n";
    auto saved = call("save_text_to_file", json{{"content", content}, {"defaultName", "x.json"}});
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.value, chosen);
    EXPECT_EQ(read_file(chosen), content);
    // The saved file holds the user's data: its owner alone reads it, also when saved over a wider file.
    EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Widens the file to 0744, so that the next save has to narrow it to 0600 again and not just
    // keep the mode it finds.
    fs::permissions(chosen, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // No new answer is set: the fake repeats the earlier path, and the narrowed permissions below
    // show that the file was written.
    ASSERT_TRUE(call("save_text_to_file", json{{"content", content}, {"defaultName", "x.json"}}).ok);
    EXPECT_EQ(fs::status(chosen).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The parent folder does not exist, and the command must report that instead of creating it.
    dialogs->answer_path((dir / "missing-folder" / "f.json").string());
    auto failed = call("save_text_to_file", json{{"content", content}, {"defaultName", "x.json"}});
    EXPECT_FALSE(failed.ok);
    // A result of 0 from rfind with start 0 means the message begins with this text; whatever
    // follows is left open.
    EXPECT_EQ(failed.value.get<std::string>().rfind("Failed to write file: No such file or directory", 0), 0u)
        << failed.value.dump();
}

}  // namespace
}  // namespace qvx::commands::catalogs
