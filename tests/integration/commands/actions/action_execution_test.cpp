// execute_action and execute_quick_prompt as the front end calls them: the program's own
// command table and state over a temp data folder, the shared runtime, an
// OpenAI-compatible loopback server, and the fake clipboard, keys and desktop with a
// scripted program in front.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/command_run.hpp"
#include "application/action_orchestrator/panel_overlay_guard.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "lib/hotkey_triggers.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/program_test.hpp"
#include "support/document_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::actions {
namespace {

using platform::Selection;
using platform::fake::FakeClipboard;
using platform::fake::FakeKeySender;
using platform::fake::FakeWindowSystem;
using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;
using qvx::testing::write_file;

// Limits both the wait for a command's reply and the polling loop in the cancel test. It is twice
// the 30-second stall scripted there, so the stalled answer is due before the wait runs out.
constexpr auto kReplyWait = std::chrono::seconds(60);

// Builds the body of a non-streamed chat completion with one choice, whose message text is what a
// successful run hands back as its result.
std::string chat_reply(const std::string& content) {
    // The brace depth matters: the pair around the "message" object makes "choices" an array of
    // one object. With one pair fewer it would become a plain object, which is not the shape of a
    // chat completion.
    nlohmann::json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
    return reply.dump();
}

// One entry in the form actions.json holds. The id doubles as the name, and optional keys such as
// auto_copy_before, save_file_config or chained_action_id are added by the tests before the entry
// goes to open().
json stored_action(const std::string& id, const std::string& mode = "ai_transform") {
    return json{{"id", id}, {"kind", "user"}, {"mode", mode}, {"name", id}, {"description", ""}, {"enabled", true},
                {"prompt_text", "Fix the grammar."}};
}

// What the overlay hooks were asked to do.
struct OverlayLog {
    // Held by the hooks around each increment, because a run may call them from a thread other
    // than the test's. The tests look at the counts after the reply has come.
    std::mutex mutex;
    int processing_shown = 0;
    int results_hidden = 0;
};

// Each test must call open() before its first command: until then app, state, clipboard and keys
// are unset, and just the overlay hooks, the loopback server and the window and secret fakes are
// ready. The helpers below dereference those members without checking them.
class ActionExecution : public ::testing::Test {
protected:
    void SetUp() override {
        application::delivery::OverlayHooks hooks;
        // The hooks capture the log's shared pointer by value instead of the fixture, so the log
        // stays alive for as long as a hook does.
        hooks.show_processing = [log = overlays](const state::AppHandlePtr&, double, double) {
            std::lock_guard lock(log->mutex);
            ++log->processing_shown;
        };
        hooks.hide_previous_results = [log = overlays](const state::AppHandlePtr&) {
            std::lock_guard lock(log->mutex);
            ++log->results_hidden;
        };
        application::delivery::set_overlay_hooks(hooks);
        application::action_orchestrator::install_panel_overlay_hooks();
        // The default answer. A scripted reply serves one request after another until a test
        // scripts a different one, which is why tests with several successful runs need no further
        // setup.
        server.script(ScriptedReply::json(chat_reply("The answer")));
    }
    void TearDown() override {
        // Both hook sets are installed through free functions and would outlive the fixture, so
        // they are replaced by empty ones before the program is closed.
        application::delivery::set_overlay_hooks({});
        application::action_orchestrator::set_panel_overlay_hooks({});
        qvx::testing::close_command_program(app);
    }

    // Starts on exactly the given actions, with connection "c1" (a key, the LLM default).
    void open(json actions) {
        // Listing each built-in id as deleted keeps the defaults from joining the given actions
        // when the catalog is loaded. Thus open(json::array()) starts with an empty catalog, as
        // the quick prompt tests want.
        json deleted = json::array();
        for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
        json file{{"catalog_version", 2}, {"actions", actions}, {"deleted_default_ids", deleted}};
        // Has to be on disk before open_command_program below, which starts the program over this
        // folder.
        write_file(dir.path() / "actions.json", file.dump(2));

        // Fills in app, which the next line already dereferences, and returns the clipboard that
        // the program and the tests share.
        clipboard = qvx::testing::use_fake_platform(app, windows, secrets);
        // The key sender gets the same clipboard, so that a copy chord can put the text given to
        // set_selection where the run reads it. It is installed before the program opens.
        keys = std::make_shared<FakeKeySender>(app->platform.clock, clipboard);
        app->platform.keys = keys;
        qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 2);
        // Commands are invoked from a window by its label, so both labels the tests use need a
        // window. The ASSERT inside the loop leaves open() alone and not the calling test.
        for (const char* label : {"main", "prompt-library-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        add_connection("c1", "gpt-4.1", {domain::Capability::Llm});
        (*state->settings->lock())->routing_defaults.default_llm_connection_id = "c1";
        // Written as another program would write it. Later checks for this exact text show that a
        // run left the clipboard alone or put it back after a capture.
        clipboard->foreign_write(Selection::Clipboard, text_content("the user's clipboard"));
    }

    // Adds a connection that uses the "openai" provider but talks to the loopback server through
    // endpoint_url. Giving each connection its own model name lets a test read from the request
    // body which connection a run chose.
    void add_connection(const std::string& id, const std::string& model, std::vector<domain::Capability> caps) {
        domain::ConnectionDefinition c;
        c.connection_id = id;
        c.display_name = id;
        c.provider_id = "openai";
        c.model_id = model;
        c.capabilities = std::move(caps);
        c.endpoint_url = server.url("/v1");
        (*state->connection_catalog->lock())->connections.push_back(c);
        // The key is filed under the connection id plus "::api_key", for example "c1::api_key". A
        // connection added without it would have no key for its provider call.
        secrets->put("Quorvalentix", id + "::api_key", "sk-test-" + id);
    }

    static platform::ClipboardContent text_content(const std::string& text) {
        platform::ClipboardContent content;
        content.text = text;
        return content;
    }

    // Sends the command through the fake window system as the given window and blocks until the
    // reply or the timeout. Which window calls matters: the overlay's runs capture the selection
    // and show the processing overlay, while a clipboard run from "main" shows none.
    platform::fake::Reply call(const std::string& command, json args, const std::string& window = "main") {
        auto reply = windows->invoke(window, command, std::move(args), kReplyWait);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Without a reply the test is marked failed and goes on with a default
        // Reply.
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    platform::fake::Reply run(const std::string& id, json request, const std::string& window = "main") {
        return call("execute_action", json{{"actionId", id}, {"request", std::move(request)}}, window);
    }
    platform::fake::Reply quick(json request, const std::string& window = "main") {
        return call("execute_quick_prompt", json{{"request", std::move(request)}}, window);
    }

    // Copies the entries out while holding the lock, so tests can inspect them freely afterwards.
    // The newest entry comes first, which the quick prompt test relies on when it reads front().
    std::vector<domain::HistoryEntry> history() {
        auto guard = state->history->lock();
        if (!guard) return {};
        return {(*guard)->entries().begin(), (*guard)->entries().end()};
    }
    // Collects the payloads in the order they were sent: true when a run starts and false when it
    // ends, so one complete run gives {true, false}.
    std::vector<json> executing_events() {
        std::vector<json> out;
        for (const auto& e : windows->emitted())
            if (e.event == "action-executing") out.push_back(e.payload);
        return out;
    }
    // Empty both when the clipboard holds nothing and when its content has no text, so comparing
    // with a string fails in either case.
    std::optional<std::string> clipboard_text() {
        auto content = clipboard->content(Selection::Clipboard);
        return content ? content->text : std::nullopt;
    }
    // Returns the first user message of the latest request, or an empty string if there was no
    // request or no such message.
    std::string last_user_content() {
        auto request = server.last_request();
        if (!request) return {};
        auto body = nlohmann::json::parse(request->body, nullptr, false);
        // Content made of parts is returned as its JSON dump, so a plain word can still be found
        // in it. A dump writes a tab as a backslash and a t, so the tabbed texts of the document
        // test match plain string content alone.
        for (const auto& m : body["messages"])
            if (m["role"] == "user") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        return {};
    }

    // The tests compare whole messages such as "Action not found", so the locale is held at
    // English. Being declared first, it is set before the other members are built and released
    // after they are gone.
    test::EnglishLocaleGuard english;
    qvx::testing::TempDir dir;
    LoopbackServer server;
    std::shared_ptr<OverlayLog> overlays = std::make_shared<OverlayLog>();
    std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    // Unlike windows and secrets, these two are created in open(), since they depend on the
    // platform set up there.
    std::shared_ptr<FakeClipboard> clipboard;
    std::shared_ptr<FakeKeySender> keys;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
};

TEST_F(ActionExecution, ExecuteActionAnswersWithTheResultAndDeliversIt) {
    open(json::array({stored_action("fix")}));
    auto reply = run("fix", json{{"prompt", "teh text"}, {"execution_mode", "clipboard"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, (json{{"result", "The answer"}}));
    EXPECT_NE(last_user_content().find("teh text"), std::string::npos) << "the typed text is the input";
    EXPECT_EQ(clipboard_text(), "The answer");
    // Exactly one start and one end; a repeated or missing event would change the vector.
    EXPECT_EQ(executing_events(), (std::vector<json>{true, false}));
    auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_id, "fix");
    EXPECT_EQ(entries[0].status, domain::HistoryEntryStatus::Success);
    // From the main window, delivering by clipboard: only the cancel hotkey, no overlay.
    EXPECT_EQ(overlays->processing_shown, 0);
    // If this flag stayed set, the next run would be refused with kind dictation_running, as the
    // failure test shows by setting it by hand.
    EXPECT_FALSE(application::delivery::hotkey_state_of(*state)->lock().value()->processing_cancel_active)
        << "the processing cancel is switched off again";
}

TEST_F(ActionExecution, InputLimitsAndActionIdsAreCheckedFirst) {
    open(json::array({stored_action("fix")}));
    // The two sizes sit on either side of the limit: 600,000 characters go through and 600,001 are
    // refused. The cases apply the limit to prompt, prompt_text and user_text, and user_text is
    // refused even beside a short prompt_text.
    const std::string too_large(600'001, 'x');
    const std::string largest(600'000, 'x');
    struct Case {
        std::string command;
        json args;
        std::optional<std::string> refusal;  // none: the run goes through
    };
    // The id cases separate two checks. "a.b" and "a b" fail on their characters, while the empty
    // id and "ghost-id_2", with its dash, underscore and digit, get past the format check and fail
    // at the lookup.
    const std::vector<Case> cases{
        {"execute_action", {{"actionId", "fix"}, {"request", {{"prompt", too_large}}}}, "Input exceeds maximum allowed size."},
        {"execute_action", {{"actionId", "fix"}, {"request", {{"prompt", largest}, {"execution_mode", "clipboard"}}}},
         std::nullopt},
        {"execute_quick_prompt", {{"request", {{"prompt_text", too_large}}}}, "Input exceeds maximum allowed size."},
        {"execute_quick_prompt", {{"request", {{"prompt_text", "Shorten"}, {"user_text", too_large}}}},
         "Input exceeds maximum allowed size."},
        {"execute_quick_prompt", {{"request", {{"prompt_text", largest}, {"execution_mode", "clipboard"}}}},
         std::nullopt},
        {"execute_action", {{"actionId", "a.b"}, {"request", json::object()}}, "Invalid action ID format"},
        {"execute_action", {{"actionId", "a b"}, {"request", json::object()}}, "Invalid action ID format"},
        {"execute_action", {{"actionId", ""}, {"request", json::object()}}, "Action not found"},
        {"execute_action", {{"actionId", "ghost-id_2"}, {"request", json::object()}}, "Action not found"},
    };
    for (const auto& c : cases) {
        // The server keeps its requests across the loop, so each case is measured against the
        // count just before it: unchanged for a refusal, one more for a run.
        const std::size_t calls_before = server.requests().size();
        auto reply = call(c.command, c.args);
        if (c.refusal) {
            EXPECT_FALSE(reply.ok) << c.command;
            EXPECT_EQ(reply.value, json(*c.refusal)) << c.command << " " << c.args["actionId"];
            EXPECT_EQ(server.requests().size(), calls_before) << "no provider call";
        } else {
            EXPECT_TRUE(reply.ok) << c.command << ": " << reply.value.dump().substr(0, 200);
            EXPECT_EQ(server.requests().size(), calls_before + 1);
        }
    }
}

TEST_F(ActionExecution, RequestsAreReadStrictly) {
    open(json::array({stored_action("fix")}));
    // An explicit null is refused here, although leaving execution_mode out is accepted, as the
    // quick prompt test does.
    auto null_mode = run("fix", json{{"execution_mode", nullptr}});
    ASSERT_FALSE(null_mode.ok);
    // rfind with position 0 tests for a prefix, so the wording after the colon is left open.
    EXPECT_EQ(null_mode.value.get<std::string>().rfind("invalid args `request` for command `execute_action`: ", 0), 0u)
        << null_mode.value;
    // Five items are refused, while the two-item array further down runs.
    EXPECT_FALSE(run("fix", json::array({"a", "paste", nullptr, nullptr, "fifth"})).ok);
    auto missing = quick(json{{"label", "x"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing field `prompt_text`"), std::string::npos) << missing.value;

    // The array form: the prompt, then the execution mode.
    auto as_array = run("fix", json::array({"typed", "clipboard"}));
    ASSERT_TRUE(as_array.ok) << as_array.value;
    EXPECT_EQ(clipboard_text(), "The answer");
}

TEST_F(ActionExecution, OverlayModeSendsNoExecutingEventAndHidesEarlierResults) {
    open(json::array({stored_action("fix")}));
    auto reply = run("fix", json{{"prompt", "x"}, {"execution_mode", "overlay"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(executing_events().empty());
    // A lower bound, because the test asks that earlier results were hidden and not how often the
    // hook was called.
    EXPECT_GE(overlays->results_hidden, 1);
    EXPECT_EQ(clipboard_text(), "the user's clipboard") << "an overlay run leaves the clipboard alone";
}

TEST_F(ActionExecution, FailuresComeBackAsTheMessageOrWithTheirKind) {
    open(json::array({stored_action("fix")}));

    // A provider failure: the message alone, a failed history entry.
    server.script(ScriptedReply::json(R"({"error":{"message":"model overloaded"}})", 500));
    auto failed = run("fix", json{{"prompt", "x"}, {"execution_mode", "clipboard"}});
    ASSERT_FALSE(failed.ok);
    // The shape of the error is part of the contract: a provider failure is a bare string, whereas
    // the two cases below are objects with a message and a kind.
    ASSERT_TRUE(failed.value.is_string()) << failed.value;
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].status, domain::HistoryEntryStatus::Error);
    EXPECT_EQ(executing_events().back(), json(false));

    // A locked keyring: the message with kind keyring_locked, and no history entry.
    secrets->set_locked(true);
    auto locked = run("fix", json{{"prompt", "x"}, {"execution_mode", "clipboard"}});
    // Unlocked before the assertions, so nothing after this point depends on how they turn out.
    secrets->set_locked(false);
    ASSERT_FALSE(locked.ok);
    ASSERT_TRUE(locked.value.is_object()) << locked.value;
    EXPECT_EQ(locked.value["kind"], "keyring_locked");
    EXPECT_FALSE(locked.value["message"].get<std::string>().empty());
    // The one entry is still that of the provider failure above.
    EXPECT_EQ(history().size(), 1u) << "no entry for a locked keyring";

    // Another AI run holds the processing cancel: refused with kind dictation_running.
    auto hotkeys = application::delivery::hotkey_state_of(*state);
    // Sets the flag directly to stand for a run in progress, which avoids having to keep a real
    // one open.
    infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, true);
    // The runs above have already sent events, so the refusal is checked against this count and
    // not against zero.
    const std::size_t events_before = executing_events().size();
    auto refused = quick(json{{"prompt_text", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (json{{"message", "Wait until the running action has finished."},
                                   {"kind", "dictation_running"}}));
    EXPECT_EQ(executing_events().size(), events_before) << "a refused run sends no event";
    infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, false);
}

TEST_F(ActionExecution, CancelDuringThePipelineRestoresTheCaptureAndWritesNoHistory) {
    json action = stored_action("fix");
    // With no typed prompt in the request, this makes the run copy the selection for its input, so
    // there is a capture to undo when it is cancelled.
    action["auto_copy_before"] = true;
    open(json::array({action}));
    keys->set_selection("selected words");
    ScriptedReply slow = ScriptedReply::json(chat_reply("too late"));
    // Keeps the provider call open long enough for the cancel to arrive in the middle of it.
    slow.stall = std::chrono::seconds(30);
    server.script(slow);

    // run() blocks the test thread, so the cancel has to come from another one. It waits until the
    // server has seen the request, which places the cancel after the capture and during the
    // provider call. The deadline ends the loop even if no request arrives, so join() can return.
    std::thread canceller([this] {
        const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
        while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The processing cancel as its hotkey and the overlay's button give it.
        lib::cancel_running_processing(app);
    });
    // From the prompt-library overlay the selection is captured first.
    auto reply = run("fix", json{{"execution_mode", "paste"}}, "prompt-library-overlay");
    // Joined before the first ASSERT: returning from the test with a thread still joinable would
    // end the whole process.
    canceller.join();

    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, (json{{"message", "Processing cancelled."}, {"kind", "cancelled"}}));
    // Exactly one request also shows that the cancelled call was not tried again.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(last_user_content().find("selected words"), std::string::npos) << "the capture was the input";
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(clipboard_text(), "the user's clipboard");
    EXPECT_EQ(executing_events(), (std::vector<json>{true, false}));
    EXPECT_EQ(overlays->processing_shown, 1) << "a run from another window shows the processing overlay";

    // The next run is not cancelled by the earlier cancel.
    server.script(ScriptedReply::json(chat_reply("fresh")));
    EXPECT_EQ(run("fix", json{{"prompt", "x"}, {"execution_mode", "clipboard"}}).value, (json{{"result", "fresh"}}));
}

TEST_F(ActionExecution, UnsavableAndUnbuiltModesFailClearlyAndLeaveTheClipboard) {
    // "unsaved" has no save_file_config at all, while "saver" has one whose target folder does not
    // exist. Both give the same message, and they differ in the history: just "saver" leaves an
    // entry.
    json unsaved = stored_action("unsaved", "save_to_file");
    json saver = stored_action("saver", "save_to_file");
    saver["save_file_config"] = {{"save_mode", "auto_folder"}};
    json speaker = stored_action("speaker", "audio_generation");
    speaker["auto_copy_before"] = true;
    speaker["audio_gen_config"] = {{"generation_type", "text_to_speech"}};
    json changer = stored_action("changer", "audio_generation");
    changer["auto_copy_before"] = true;
    changer["audio_gen_config"] = {{"generation_type", "voice_changer"}};
    open(json::array({unsaved, saver, speaker, changer}));
    keys->set_selection("selected words");
    (*state->settings->lock())->app.default_save_folder = (dir.path() / "no-such-folder").string();

    const std::vector<std::pair<std::string, std::string>> cases{
        {"unsaved", "Save folder not configured"},
        {"saver", "Save folder not configured"},
        {"speaker", "Requires a voice processing connection. Add an ElevenLabs connection first."},
        {"changer", "Audio generation not supported by this provider"},
    };
    // The request is empty, so there is no typed input and auto_copy_before decides whether a
    // selection is fetched. The clipboard is checked after each case, so a run that failed to
    // restore it is named.
    for (const auto& [id, message] : cases) {
        auto reply = run(id, json::object(), "prompt-library-overlay");
        EXPECT_FALSE(reply.ok) << id;
        EXPECT_EQ(reply.value, json(message)) << id;
        EXPECT_EQ(clipboard_text(), "the user's clipboard") << id;
    }
    EXPECT_TRUE(server.requests().empty());
    // A failed save and a failed generation each leave a failed entry; a missing setting or input leaves none.
    std::vector<std::string> failed;
    for (const auto& entry : history()) {
        EXPECT_EQ(entry.status, domain::HistoryEntryStatus::Error) << entry.action_id;
        failed.push_back(entry.action_id);
    }
    // Sorted so that the comparison depends on which actions left an entry and not on the order of
    // the history.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"saver", "speaker"}));
    // Only the text-to-speech run captured the selection (and put the clipboard back).
    std::size_t copies = 0;
    // Each comparison adds 0 or 1. "changer" asks for auto_copy_before too, so a count of 1 also
    // shows that it was refused before its copy.
    for (const auto& sent : keys->sent()) copies += sent.chord == platform::KeyChord::CtrlC;
    EXPECT_EQ(copies, 1u);
}

// The user typed a search in the prompt library, so the overlay holds the keyboard: a run
// picked there gives it back to the program the overlay opened over before the copy, and
// works on that program's selection. With that program gone the run goes on without it.
TEST_F(ActionExecution, ALibraryRunGivesTheKeyboardBackToTheProgramBeneathBeforeTheCopy) {
    open(json::array());
    // The program holds the desktop through its platform interface; the cast reaches the fake's
    // own calls for placing windows and reading activations.
    auto desktop = std::dynamic_pointer_cast<platform::fake::FakeDesktop>(app->platform.desktop);
    ASSERT_TRUE(desktop);
    constexpr platform::WindowId kEditor = 0x4400001, kOverlay = 0x5500001;
    desktop->put_window({.id = kEditor, .pid = 4242, .executable = "editor", .mapped = true});
    // The overlay carries this process's own pid, which marks it as the program's window, while
    // the editor's 4242 stands for another program.
    desktop->put_window({.id = kOverlay, .pid = static_cast<std::int64_t>(::getpid()), .mapped = true});
    desktop->set_active(kEditor);
    // Order matters: the active window is remembered here, so the editor must be active now and
    // the overlay may take over only afterwards. Swapped, the overlay itself would be remembered.
    overlays::save_foreground_hwnd(*app, overlays::OverlayKind::PromptLibrary);
    desktop->set_active(kOverlay);
    keys->set_selection("the editor's words");

    auto reply = quick(json{{"prompt_text", "Shout it"}, {"label", "Shout"}, {"execution_mode", "clipboard"}},
                       "prompt-library-overlay");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(desktop->activations(), (std::vector<platform::WindowId>{kEditor}));
    EXPECT_EQ(desktop->active_window(), kEditor);
    EXPECT_NE(last_user_content().find("the editor's words"), std::string::npos) << last_user_content();

    // The remembered window now no longer exists, and the second run must still succeed.
    desktop->remove_window(kEditor);
    desktop->set_active(kOverlay);
    ASSERT_TRUE(quick(json{{"prompt_text", "Shout it"}, {"execution_mode", "clipboard"}}, "prompt-library-overlay").ok);
    // The activations add up over both runs, so a count of 1 means the second run added none.
    EXPECT_EQ(desktop->activations().size(), 1u) << "nothing to give the keyboard to";
}

TEST_F(ActionExecution, QuickPromptRunsAsAnActionMadeForTheRun) {
    open(json::array());
    // Three connections now exist with different models: "c1" as the general default, "text-only"
    // for the prompt bar, and "picked" to be named in a request. The model in each request body
    // tells which one won.
    add_connection("text-only", "text-model", {domain::Capability::Llm});
    add_connection("picked", "picked-model", {domain::Capability::Llm});
    (*state->settings->lock())->promptbar_llm_connection_id = "text-only";

    // Only a prompt text: it is the typed text, the result is pasted, the entry is "Quick Prompts".
    auto pasted = quick(json{{"prompt_text", "Tell me a joke"}});
    ASSERT_TRUE(pasted.ok) << pasted.value;
    EXPECT_EQ(pasted.value, (json{{"result", "The answer"}}));
    EXPECT_NE(last_user_content().find("Tell me a joke"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(server.last_request()->body)["model"], "text-model")
        << "the prompt bar's connection";
    // By now the clipboard is restored, so the pasted answer can be seen just in the record of
    // what was read from it. The emptiness check has to precede back().
    auto fetched = clipboard->fetched(Selection::Clipboard);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.back(), "The answer") << "the program in front pasted the result";
    EXPECT_EQ(clipboard_text(), "the user's clipboard");
    ASSERT_EQ(history().size(), 1u);
    // Quick prompts share this fixed id in the history. The name comes from the label, with "Quick
    // Prompts" when none is given.
    EXPECT_EQ(history()[0].action_id, "__quick_prompt__");
    EXPECT_EQ(history()[0].action_name, "Quick Prompts");

    // An instruction with a user text, on a chosen connection.
    auto chosen = quick(json{{"prompt_text", "Shorten this"},
                             {"user_text", "A long paragraph."},
                             {"label", "Shorten"},
                             {"execution_mode", "clipboard"},
                             {"connection_id", "picked"}});
    ASSERT_TRUE(chosen.ok) << chosen.value;
    auto body = nlohmann::json::parse(server.last_request()->body);
    EXPECT_EQ(body["model"], "picked-model");
    EXPECT_NE(body.dump().find("Shorten this"), std::string::npos) << "the instruction is the prompt";
    EXPECT_NE(last_user_content().find("A long paragraph."), std::string::npos) << "the user text is the input";
    // The newest entry is at the front, so this is the second run's, named by its label.
    EXPECT_EQ(history().front().action_name, "Shorten");
}

TEST_F(ActionExecution, AReadyFirstStepGoesStraightToItsChain) {
    json saver = stored_action("saver", "save_to_file");
    saver["save_file_config"] = {{"save_mode", "auto_folder"}};
    saver["chained_action_id"] = "fix";
    open(json::array({saver, stored_action("fix")}));
    domain::ActionDefinition first;
    {
        // The inner scope copies the action and releases the catalog lock before the run, which
        // has to find the follower "fix" in the same catalog.
        auto catalog = state->action_catalog->lock();
        first = *infrastructure::catalogs::find_action(**catalog, "saver");
    }
    application::action_orchestrator::ActionCommandOptions options;
    // Stands in for running "saver": its text becomes the input of the chained action, as the
    // check for "the saved text" shows.
    options.ready_result = application::action_orchestrator::ReadyStepResult{"the saved text", "/tmp/out.txt",
                                                                             std::nullopt, 0.5};
    // Called directly on the test thread without the command layer, because a ready result is
    // passed as an option and not in a request.
    auto result = application::action_orchestrator::run_action_command(first, std::move(options), state, std::nullopt,
                                                                       domain::HotkeyExecutionMode::Clipboard);
    ASSERT_TRUE(result) << result.error().message;
    // The chain returns the last step's result, not the ready text it started from.
    EXPECT_EQ(*result, "The answer");
    ASSERT_EQ(server.requests().size(), 1u) << "only the follower called the provider";
    EXPECT_NE(last_user_content().find("the saved text"), std::string::npos);
    EXPECT_EQ(clipboard_text(), "The answer");
}

TEST_F(ActionExecution, ACopiedDocumentIsSentAsItsText) {
    open(json::array({stored_action("fix")}));
    const auto folder = dir.path() / "copied";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(qvx::testing::write_docx(folder / "memo.docx", {{"Word paragraph"}}));
    ASSERT_TRUE(qvx::testing::write_xlsx(folder / "book.xlsx"));
    ASSERT_TRUE(qvx::testing::write_pptx(folder / "deck.pptx", {"Slide words"}));
    // The old .xls format is taken from a stored sample, while the other four documents are
    // written on the spot.
    std::filesystem::copy_file(qvx::testing::fixture_documents_dir() / "sample.xls", folder / "legacy.xls");
    qvx::testing::write_bytes(folder / "paper.pdf", qvx::testing::pdf_bytes("Portable words"));
    // For the two spreadsheets the expected text holds tabs, since the cells of a row are joined
    // by them, as in "north", tab, "3.5".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"memo.docx", "Word paragraph"}, {"book.xlsx", "north\t3.5"}, {"deck.pptx", "Slide words"},
        {"legacy.xls", "one\ttwo\t0.25"}, {"paper.pdf", "Portable words"}};
    for (const auto& [file, text] : cases) {
        platform::ClipboardContent copied;
        copied.files = {(folder / file).string()};
        copied.text = (folder / file).string();  // file managers put the paths beside the list
        // Written afresh for every file, because the previous run delivered its answer to this
        // same clipboard. With no prompt in the request, the clipboard is the input.
        clipboard->foreign_write(Selection::Clipboard, copied);
        auto reply = run("fix", json{{"execution_mode", "clipboard"}});
        ASSERT_TRUE(reply.ok) << file << ": " << reply.value.dump();
        // The clipboard text was just the path, so finding the document's words in the request
        // shows that the file itself was read.
        EXPECT_NE(last_user_content().find(text), std::string::npos) << file << ": " << last_user_content();
    }
}

}  // namespace
}  // namespace qvx::commands::actions
