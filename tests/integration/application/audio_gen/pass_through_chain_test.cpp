// Followers that consume the text: "rewrite, then speak" and "rewrite, then save", and a
// save-to-file run of its own, through execute_action and the hotkey path, with their
// history entries.
#include <atomic>
#include <future>
#include <thread>

#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "integration/application/audio_gen/audio_gen_harness.hpp"

namespace qvx::testing {
namespace {

namespace fs = std::filesystem;

// Polls from the test's thread while a run goes on in another, so the predicate has to be fit for
// that. The predicate is tried before the clock is read, so a condition that already holds returns
// without a sleep. After 60 seconds it gives false instead of hanging the test.
template <typename F>
bool eventually_true(F&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Builds a chat-completions answer as text. The extra braces around "message" make "choices" an
// array holding one object; with one pair fewer it would become a plain object. The usage numbers
// add up, 5 + 2 = 7.
std::string chat_reply(const std::string& content) {
    nlohmann::json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
                            {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
    return reply.dump();
}

// The follower is always set here, so a rewrite meant to end a chain has to be built by hand, as
// the hotkey test further down does.
json rewrite_action(const std::string& follower) {
    return json{{"id", "rewrite"},       {"kind", "user"},     {"mode", "ai_transform"},
                {"name", "Rewrite"},     {"description", ""}, {"enabled", true},
                {"prompt_text", "Rewrite it."}, {"chained_action_id", follower}};
}

// The template "{name}" is filled from the action's name, "Saved", and the tests then find the
// text in "Saved.txt". The folder and the mode vary per test; the default mode writes into the
// folder without a dialog.
json save_action(const std::string& id, const std::string& folder, const std::string& mode = "auto_folder") {
    json config{{"save_mode", mode}, {"folder_path", folder}, {"filename_template", "{name}"}};
    return json{{"id", id},           {"kind", "user"},     {"mode", "save_to_file"}, {"name", "Saved"},
                {"description", ""}, {"enabled", true},    {"save_file_config", config}};
}

// GoogleTest builds a new fixture for each test, so the history and event counts below start from
// a fresh harness.
struct PassThroughChains : ::testing::Test {
    AudioGenHarness h;
};

TEST_F(PassThroughChains, RewriteThenSpeakRunsToTheEnd) {
    h.open(json::array({rewrite_action("speak"), speech_action("speak", 1, false, h.out.path().string())}));
    h.llm.script(ScriptedReply::json(chat_reply("Rewritten words")));
    h.speech.script(speech_reply("spoken"));
    auto reply = h.run("rewrite", json{{"prompt", "raw words"}, {"execution_mode", "clipboard"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path spoken = h.out.path() / "take.mp3";
    // The chain answers with the text even though its last step produced a file. The file's path
    // shows up as the output of the follower's history entry instead.
    EXPECT_EQ(reply.value, (json{{"result", "Rewritten words"}})) << "the text passes through the speaking follower";
    EXPECT_EQ(read_file(spoken), "spoken");
    auto body = nlohmann::json::parse(h.speech.last_request()->body);
    EXPECT_EQ(body["text"], "Rewritten words") << "the follower speaks the rewritten text";
    auto entries = h.history();
    ASSERT_EQ(entries.size(), 2u);
    // Entries are looked up by action id, so the checks don't depend on the order in which the
    // history lists them. Indexing the map creates a blank entry for an absent id, so a missing
    // step shows up as wrong values below and not as a crash.
    std::map<std::string, domain::HistoryEntry> by_action;
    for (const auto& e : entries) by_action[e.action_id] = e;
    // A step that hands its result on is marked as a chain step, unlike a run of its own, which
    // ends as plain Success.
    EXPECT_EQ(by_action["rewrite"].status, domain::HistoryEntryStatus::SuccessChainStep);
    EXPECT_EQ(by_action["rewrite"].output_full, "Rewritten words");
    EXPECT_EQ(by_action["speak"].output_full, spoken.string());
    EXPECT_EQ(by_action["speak"].chain_id, by_action["rewrite"].chain_id);
    // Equal chain ids would also hold if both were empty, so this line is what proves that the two
    // entries are really linked.
    EXPECT_TRUE(by_action["speak"].chain_id);
}

// The same contract as for speech, with a file of text at the end: the saved content and the
// command's answer are both the rewritten text, while the follower's history entry records the
// path.
TEST_F(PassThroughChains, RewriteThenSaveRunsToTheEnd) {
    h.open(json::array({rewrite_action("save"), save_action("save", h.out.path().string())}));
    h.llm.script(ScriptedReply::json(chat_reply("Polished text")));
    auto reply = h.run("rewrite", json{{"prompt", "rough text"}, {"execution_mode", "clipboard"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path saved = h.out.path() / "Saved.txt";
    EXPECT_EQ(read_file(saved), "Polished text");
    EXPECT_EQ(reply.value, (json{{"result", "Polished text"}})) << "the text passes through the saving follower";
    auto entries = h.history();
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, domain::HistoryEntry> by_action;
    for (const auto& e : entries) by_action[e.action_id] = e;
    EXPECT_EQ(by_action["save"].output_full, saved.string());
    EXPECT_EQ(by_action["rewrite"].output_full, "Polished text");
}

// A speaking follower stopped while its take is on the way ends the run as cancelled and
// leaves its own entry in the history beside the step before it.
TEST_F(PassThroughChains, ASpeechFollowerCancelledInFlightIsInTheHistory) {
    h.open(json::array({rewrite_action("speak"), speech_action("speak", 1, false, h.out.path().string())}));
    h.llm.script(ScriptedReply::json(chat_reply("Rewritten words")));
    ScriptedReply slow = speech_reply("late");
    // The stall is twice as long as the 60 second wait further down, so a run that merely sat out
    // the reply could not pass as a cancelled one.
    slow.stall = std::chrono::seconds(120);
    h.speech.script(slow);
    // The run blocks until its chain ends, so it needs its own thread for this one to cancel it.
    // The future comes from std::async, so leaving the test early still waits in its destructor
    // for the run, which uses the harness by reference.
    auto running = std::async(std::launch::async, [&] {
        return h.run("rewrite", json{{"prompt", "raw words"}, {"execution_mode", "clipboard"}});
    });
    // The cancel must come after the speech request has gone out. Raised earlier, it could stop
    // the rewrite step, and there would be no follower entry to check.
    ASSERT_TRUE(eventually_true([&] { return h.speech.requests().size() == 1; }));
    application::action_orchestrator::raise_cancel_generation();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = running.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.dump().find("Processing cancelled."), std::string::npos) << reply.value.dump();
    EXPECT_TRUE(h.files_in(h.out.path()).empty()) << "the take never lands";

    auto entries = h.history();
    ASSERT_EQ(entries.size(), 2u);
    std::map<std::string, domain::HistoryEntry> by_action;
    for (const auto& e : entries) by_action[e.action_id] = e;
    EXPECT_EQ(by_action["rewrite"].status, domain::HistoryEntryStatus::SuccessChainStep);
    const domain::HistoryEntry& speak = by_action["speak"];
    EXPECT_EQ(speak.status, domain::HistoryEntryStatus::Error);
    // For a failed step the output field carries the error text, while the input field still keeps
    // what the step was given.
    EXPECT_EQ(speak.output_full, "Processing cancelled.");
    EXPECT_EQ(speak.input_full, "Rewritten words");
    EXPECT_TRUE(speak.chain_id);
    EXPECT_EQ(speak.chain_id, by_action["rewrite"].chain_id);
    // Steps count from zero, so the follower of a two-step chain has index 1.
    EXPECT_EQ(speak.chain_step_index, 1u);
}

TEST_F(PassThroughChains, ASaveRunAppearsInHistoryAndTakesTheOverride) {
    // The action is set to ask through a dialog and names a subfolder, so a file directly in the
    // output folder shows that the override replaced both the mode and the folder.
    h.open(json::array({save_action("save", (h.out.path() / "elsewhere").string(), "dialog")}));
    platform::ClipboardContent content;
    content.text = "Keep this";
    h.clipboard->foreign_write(platform::Selection::Clipboard, content);
    // "save_auto" saves without asking, into the default folder (the dialog's folder is forgotten).
    auto reply = h.run("save", json{{"save_mode_override", "save_auto"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path saved = h.out.path() / "Saved.txt";
    // A save run by itself answers with the path of its file, whereas a save at the end of a chain
    // passes the text through.
    EXPECT_EQ(reply.value, (json{{"result", saved.string()}}));
    EXPECT_EQ(read_file(saved), "Keep this");
    auto entries = h.history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_id, "save");
    EXPECT_EQ(entries[0].output_full, saved.string());
    EXPECT_EQ(entries[0].status, domain::HistoryEntryStatus::Success);
}

// Runs the same action twice through the hotkey path, first with nothing to save and then with
// text, to show that a failed run is recorded and doesn't hinder the next one.
TEST_F(PassThroughChains, AHotkeySaveOfAnEmptyClipboardLeavesTheMainWindowWhereItIs) {
    h.open(json::array({save_action("save", h.out.path().string())}));
    platform::ClipboardContent empty;
    empty.text = "";
    h.clipboard->foreign_write(platform::Selection::Clipboard, empty);
    application::action_orchestrator::handle_action_trigger(h.app, h.state, "save");
    auto errors = h.events("action-error");
    ASSERT_EQ(errors.size(), 1u);
    // The error event itself says whether the window should come forward, so the flag has to be an
    // explicit false here.
    EXPECT_EQ(errors[0].payload["bring_to_front"], false) << errors[0].payload.dump();
    auto entries = h.history();
    ASSERT_EQ(entries.size(), 1u) << "the failed save is in the history";
    EXPECT_EQ(entries[0].status, domain::HistoryEntryStatus::Error);

    // A save that works records its file.
    platform::ClipboardContent text;
    text.text = "From the hotkey";
    h.clipboard->foreign_write(platform::Selection::Clipboard, text);
    application::action_orchestrator::handle_action_trigger(h.app, h.state, "save");
    EXPECT_EQ(read_file(h.out.path() / "Saved.txt"), "From the hotkey");
    // One entry from the failed save and one from this save make two; the later run adds to the
    // history and doesn't replace the failure.
    EXPECT_EQ(h.history().size(), 2u);
}

// A hotkey run whose first step saves or speaks and whose follower asks the model is
// announced once: one "action-executing" true, one false, one processing display.
TEST(PassThroughHotkeyChains, ASaveOrSpeechBeforeAnAiFollowerIsAnnouncedOnce) {
    // Built by hand because this rewrite ends the chain and so must not name a follower.
    json rewrite{{"id", "rewrite"},     {"kind", "user"},           {"mode", "ai_transform"},
                 {"name", "Rewrite"},   {"description", ""},        {"enabled", true},
                 {"prompt_text", "Rewrite it."}, {"hotkey_execution_mode", "clipboard"}};
    for (const bool speaks : {true, false}) {
        SCOPED_TRACE(speaks ? "speech first" : "save first");
        // Each pass gets its own harness; otherwise the second would count the events and model
        // requests of the first.
        AudioGenHarness run;
        json first = speaks ? speech_action("first", 1, false, run.out.path().string())
                            : save_action("first", run.out.path().string());
        first["chained_action_id"] = "rewrite";
        run.open(json::array({first, rewrite}));
        run.llm.script(ScriptedReply::json(chat_reply("Rewritten")));
        // Scripted in both passes for simplicity; the save pass sends no speech request and leaves
        // it unused.
        run.speech.script(speech_reply("spoken"));
        // Shared ownership keeps the counter alive for as long as a copy of the hook exists, and
        // the atomic lets the hook be called from whichever thread shows the display.
        auto shows = std::make_shared<std::atomic<int>>(0);
        const application::delivery::OverlayHooks installed = application::delivery::overlay_hooks();
        application::delivery::OverlayHooks hooks = installed;
        // The capture copies the installed hook before the assignment replaces it, so the wrapper
        // counts and then calls the real one, not itself. The real hook may be unset, hence the
        // check before the call.
        hooks.show_processing = [shows, real = hooks.show_processing](const state::AppHandlePtr& app, double x,
                                                                     double y) {
            ++*shows;
            if (real) real(app, x, y);
        };
        application::delivery::set_overlay_hooks(hooks);
        platform::ClipboardContent text;
        text.text = "Some words";
        run.clipboard->foreign_write(platform::Selection::Clipboard, text);

        application::action_orchestrator::handle_action_trigger(run.app, run.state, "first");

        ASSERT_EQ(run.llm.requests().size(), 1u) << "the follower asked the model";
        std::vector<json> executing;
        for (const auto& e : run.events("action-executing")) executing.push_back(e.payload);
        // Compares the whole sequence, so a second announcement, a missing end or a swapped order
        // would each fail. The payloads are bare booleans.
        EXPECT_EQ(executing, (std::vector<json>{true, false}));
        EXPECT_EQ(shows->load(), 1);
        EXPECT_TRUE(run.events("action-error").empty());
        // Puts the installed hooks back, so that the next pass wraps them and not this pass's
        // counter.
        application::delivery::set_overlay_hooks(installed);
    }
}

}  // namespace
}  // namespace qvx::testing
