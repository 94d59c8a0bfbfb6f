// Hotkey runs from admission to delivery on the program's own state: chains,
// failures and their reports, cancellation, and delivery by execution mode.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "application/action_orchestrator/dictation_trigger.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "application/delivery/post_pipeline.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "integration/application/action_orchestrator/hotkey_road_harness.hpp"
#include "support/log_capture.hpp"

namespace qvx::testing {
namespace {

using namespace std::chrono_literals;
using domain::HotkeyExecutionMode;
using domain::PasteTriggerMode;
using platform::KeyChord;
using platform::Selection;

// Tests the condition before the deadline, so one that already holds returns at once. Returns
// false on timeout, so the caller has to assert the result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- chains ----

TEST(HotkeyChains, EachStepIsAnnouncedRecordedAndTheLastTextDelivered) {
    // All three steps are regex transforms, so the chain needs no connection and makes no request.
    HotkeyRoad road({then(suffix_action("a", "-A"), "b"), then(suffix_action("b", "-B"), "c"), suffix_action("c", "-C")});
    road.clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    road.trigger("a");

    auto steps = road.events("chain-step");
    ASSERT_EQ(steps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Steps are announced from 1, while chain_step_index in the history counts from 0.
        // "abc"[i] picks the letter of the id, so i = 1 expects step 2 and "Action b".
        EXPECT_EQ(steps[i].payload["step"], i + 1);
        EXPECT_EQ(steps[i].payload["action_name"], std::string("Action ") + "abc"[i]);
    }
    ASSERT_FALSE(road.pasted().empty());
    // The text grows from step to step: "x", "x-A", "x-A-B", "x-A-B-C". The last one is what gets
    // pasted.
    EXPECT_EQ(road.pasted().back(), "x-A-B-C");

    auto history = road.history();  // newest first
    ASSERT_EQ(history.size(), 3u);
    // With the newest entry first, index 2 is the first step of the chain and index 0 the last.
    EXPECT_EQ(history[2].action_id, "a");
    EXPECT_EQ(history[2].chain_step_index, 0u);
    EXPECT_EQ(history[2].status, domain::HistoryEntryStatus::SuccessChainStep);
    EXPECT_EQ(history[1].action_id, "b");
    EXPECT_EQ(history[1].chain_step_index, 1u);
    EXPECT_EQ(history[0].action_id, "c");
    EXPECT_EQ(history[0].output_full, "x-A-B-C");
    // Checked before the comparison, because two missing chain ids would also compare equal.
    ASSERT_TRUE(history[0].chain_id);
    EXPECT_EQ(history[0].chain_id, history[2].chain_id);
    // The user's clipboard is back after the paste.
    EXPECT_EQ(road.clipboard_text(), "x");
}

TEST(HotkeyChains, TwentyFollowersAtMostAndDisabledOnesAreSkipped) {
    // The first action adds nothing to the text, so the number of dots in the result is the number
    // of followers that ran.
    std::vector<domain::ActionDefinition> actions{then(suffix_action("a", ""), "f1")};
    for (int i = 1; i <= 25; ++i) {
        auto f = suffix_action("f" + std::to_string(i), ".");
        // f25 has no follower, so without the limit the chain would end by itself after 24 dots.
        // f2 keeps its link to f3, which lets the chain pass through it.
        if (i < 25) f = then(f, "f" + std::to_string(i + 1));
        if (i == 2) f.enabled = false;  // skipped: adds no dot, no depth, no event
        actions.push_back(f);
    }
    LogCapture log;
    HotkeyRoad road(actions);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    road.trigger("a");

    EXPECT_TRUE(log.contains("Chain depth exceeded 20 for action a"));
    EXPECT_TRUE(log.contains("Skipping disabled chain action: f2"));
    ASSERT_FALSE(road.pasted().empty());
    // The 20 followers that ran are f1 and f3 to f21. f2 does not count towards the limit, and the
    // chain stops before f22.
    EXPECT_EQ(road.pasted().back(), "x" + std::string(20, '.'));
    // One event for "a" itself plus one for each of the 20 followers.
    EXPECT_EQ(road.events("chain-step").size(), 21u);
}

TEST(HotkeyChains, AFailureAfterAClipboardWriteRestoresTheUsersClipboardAndBooksEachCall) {
    // a (AI, c1) → b (AI, c2) → c (AI, its connection is gone): c fails after b wrote the clipboard.
    auto a = then(ai_action("a"), "b");
    a.llm_connection_id = "c1";
    auto b = then(ai_action("b"), "c");
    b.llm_connection_id = "c2";
    auto c = ai_action("c");
    // No connection with this id is added, so the third step fails after two successful calls.
    c.llm_connection_id = "deleted";
    HotkeyRoad road({a, b, c});
    road.add_connection("c1");
    // Passing false leaves c1 as the default. If the third step fell back to the default, c1 would
    // show two calls below, not one.
    road.add_connection("c2", false);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    road.trigger("a");

    // By the time c failed, the clipboard held b's "The answer". The user's own text has to
    // replace it, and nothing may have been pasted.
    EXPECT_EQ(road.clipboard_text(), "user text");
    EXPECT_TRUE(road.pasted().empty());
    auto errors = road.events("action-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["category"], "chain");
    EXPECT_EQ(errors[0].payload["bring_to_front"], true);
    // Each call is booked against the connection that made it.
    EXPECT_EQ(road.usage("c1").action_count, 1u);
    // 15 is the total in the scripted reply. A sum of 30 on either connection would mean that both
    // calls were booked to it.
    EXPECT_EQ(road.usage("c1").total_tokens, 15u);
    EXPECT_EQ(road.usage("c2").action_count, 1u);
    EXPECT_EQ(road.usage("c2").total_tokens, 15u);
    // The chain's intermediate text was kept out of clipboard managers' history.
    bool excluded = false;
    // The loop does not stop at a match, so the last write of the intermediate text decides. If
    // that text was never written, the flag stays false and the check fails.
    for (const auto& w : road.clipboard->write_log(Selection::Clipboard))
        if (w.text && *w.text == "The answer") excluded = w.exclude_from_history;
    EXPECT_TRUE(excluded);
}

// ---- the orchestrator ----

TEST(HotkeyOrchestrator, ASecondTriggerWhileOneRunsIsIgnored) {
    HotkeyRoad road({ai_action("a")});
    road.add_connection("c1");
    ScriptedReply slow = ScriptedReply::json(openai_reply("slow answer"));
    // Keeps the first run inside its provider call while the second trigger comes and is turned
    // away.
    slow.stall = 1500ms;
    road.server.script(slow);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    LogCapture log;
    std::thread first([&] { application::action_orchestrator::handle_action_trigger(road.app, road.state, "a"); });
    // Waits until the first run has sent its request, so the second trigger is sure to meet a run
    // in progress.
    ASSERT_TRUE(wait_until([&] { return !road.server.requests().empty(); }));
    road.trigger("a");
    EXPECT_TRUE(log.contains("Hotkey action already in progress, ignoring trigger for a"));
    first.join();
    // Read after the first run has ended, so a request from the ignored trigger would show up as a
    // second one.
    EXPECT_EQ(road.server.requests().size(), 1u);
    EXPECT_EQ(road.pasted().back(), "slow answer");
}

TEST(HotkeyOrchestrator, APressWhileTheDictationIsProcessingIsItsStopNotARefusal) {
    domain::ActionDefinition dictate = ai_action("d");
    dictate.mode = domain::ActionMode::LocalTransform;
    // The speech requirement on a local transform is what describes a dictation in this test, so
    // no LLM connection is needed.
    dictate.capability_requirements = {domain::CapabilityRequirement{domain::Capability::Stt, 0}};
    HotkeyRoad road({dictate});
    auto hotkeys = application::delivery::hotkey_state_of(*road.state);
    ASSERT_TRUE(hotkeys);
    // The page records: recording_start made its recording the cancel target, its recording cancel is armed.
    infrastructure::hotkeys::set_cancel_target_id(*hotkeys, "rec-1", std::string("d"));
    // The target is set before the cancel is armed, so an armed cancel already knows which
    // recording and action it belongs to.
    infrastructure::hotkeys::set_recording_cancel_active(*hotkeys, true);
    road.trigger("d");  // the stop press hands the cancel over to the processing
    // The event has the same name for a start and a stop. The page is already recording, so it
    // takes this one as a stop.
    ASSERT_EQ(road.events("start-recording").size(), 1u);
    // From here the recording cancel is off, and it is the processing cancel armed by the first
    // stop that still marks the dictation as active.
    infrastructure::hotkeys::set_recording_cancel_active(*hotkeys, false);  // the page stops the recording

    LogCapture log;
    road.trigger("d");  // pressed while the transcription runs
    // One more event than before: the second press was passed to the page as well. The two log
    // checks below make sure it was neither refused nor prepared as a new recording.
    EXPECT_EQ(road.events("start-recording").size(), 2u);
    EXPECT_FALSE(log.contains("refused"));
    EXPECT_FALSE(log.contains("[recording] prearm action=d"));

    // Once the processing has ended the press is a start again.
    infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, false);
    // Both the recording cancel and the processing cancel are off now, so nothing marks the
    // dictation as active.
    EXPECT_FALSE(application::action_orchestrator::is_hotkey_dictation_active(*road.state));
}

TEST(HotkeyOrchestrator, AFailedCaptureRestoresTheClipboardAndCallsNoProvider) {
    auto a = ai_action("a");
    // The run copies the selection first and takes that as its input, not what is already on the
    // clipboard.
    a.auto_copy_before = true;
    HotkeyRoad road({a});
    road.add_connection("c1");
    road.clipboard->foreign_write(Selection::Clipboard, text_content("earlier copy"));
    road.keys->set_selection(std::nullopt);  // nothing selected: the copy changes nothing
    road.trigger("a");

    // The older clipboard text must not stand in for the missing selection, so no request may go
    // out.
    EXPECT_TRUE(road.server.requests().empty());
    EXPECT_EQ(road.clipboard_text(), "earlier copy");
    auto errors = road.events("action-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["category"], "auto_copy");
    // An empty selection is reported as a warning, and no history entry is written because the
    // action had no input to work on.
    EXPECT_EQ(errors[0].payload["level"], "warning");
    EXPECT_TRUE(road.history().empty());
}

TEST(HotkeyOrchestrator, ALockedKeyringIsReportedWithItsKindAndLeavesNoHistory) {
    HotkeyRoad road({ai_action("a")});
    road.add_connection("c1");
    // Locked after add_connection has stored the key, so the failure comes from the lock and not
    // from a missing key.
    road.secrets->set_locked(true);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    road.trigger("a");

    auto errors = road.events("action-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["kind"], "keyring_locked");
    EXPECT_EQ(errors[0].payload["category"], "keyring_locked");
    EXPECT_EQ(errors[0].payload["bring_to_front"], true);
    EXPECT_TRUE(road.history().empty());
    // The key is needed for the request, so a run that cannot read it ends before it reaches the
    // provider.
    EXPECT_TRUE(road.server.requests().empty());
}

TEST(HotkeyOrchestrator, ACancelEndsTheRunQuietly) {
    HotkeyRoad road({ai_action("a")});
    road.add_connection("c1");
    ScriptedReply slow = ScriptedReply::json(openai_reply("too late"));
    // Much longer than the cancel needs, so the run ends through the cancel and not because its
    // reply arrived.
    slow.stall = 5000ms;
    road.server.script(slow);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    std::thread run([&] { application::action_orchestrator::handle_action_trigger(road.app, road.state, "a"); });
    ASSERT_TRUE(wait_until([&] { return !road.server.requests().empty(); }));
    // The call names no action, so it has to come after the request is seen, when the run it
    // should end has surely begun.
    application::action_orchestrator::raise_cancel_generation();
    run.join();

    auto executing = road.events("action-executing");
    // The pair true and false shows that a cancelled run still reports its end, so the page does
    // not stay in its busy state.
    ASSERT_EQ(executing.size(), 2u);
    EXPECT_EQ(executing[0].payload, true);
    EXPECT_EQ(executing[1].payload, false);
    EXPECT_TRUE(road.events("action-error").empty());
    // pasted() waits a moment before it looks, so a paste sent late would be noticed too.
    EXPECT_TRUE(road.pasted().empty());
    EXPECT_EQ(road.clipboard_text(), "x");
    EXPECT_TRUE(road.history().empty());
}

// ---- delivery ----

struct DeliveryCase {
    const char* name;
    HotkeyExecutionMode mode;
    PasteTriggerMode trigger;
    bool pasted;           // the paste chord went out at once
    const char* clipboard;  // what the clipboard holds afterwards
    bool held;             // a pending paste waits for its trigger
    bool overlay;          // the result pop-up was asked for
};

class HotkeyDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(HotkeyDelivery, DeliversByExecutionModeAndTrigger) {
    const DeliveryCase& c = GetParam();
    auto a = ai_action("a");
    a.hotkey_execution_mode = c.mode;
    a.paste_trigger_mode = c.trigger;
    a.direct_hotkey = "<ctrl>+<alt>+k";
    HotkeyRoad road({a});
    road.add_connection("c1");
    // The hooks are called from the trigger's thread while the counters belong to the test's
    // thread, hence atomics.
    std::atomic<int> overlays{0};
    std::atomic<int> trigger_overlays{0};
    application::delivery::OverlayHooks hooks;
    hooks.show_result = [&](const state::AppHandlePtr&, const application::delivery::ResultOverlayRequest& r) -> Result<void> {
        EXPECT_EQ(r.result_text, "The answer");
        ++overlays;
        return {};
    };
    hooks.show_paste_trigger = [&](const state::AppHandlePtr&, const std::string&, std::uint32_t countdown,
                                   std::uint64_t) {
        // The test sets no countdown, so 30 is the value an action has by default.
        EXPECT_EQ(countdown, 30u);
        ++trigger_overlays;
    };
    application::delivery::set_overlay_hooks(hooks);
    road.clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    road.trigger("a");

    const auto chords = road.chords();
    // Looks for the paste chord among all the keys sent, since other chords may be in the list.
    const bool pasted = std::find(chords.begin(), chords.end(), KeyChord::CtrlV) != chords.end();
    EXPECT_EQ(pasted, c.pasted) << c.name;
    if (c.pasted) {
        ASSERT_FALSE(road.pasted().empty());
        EXPECT_EQ(road.pasted().back(), "The answer");
    }
    EXPECT_EQ(road.clipboard_text(), c.clipboard) << c.name;
    EXPECT_EQ(road.state->pending_paste->pending.has_value(), c.held) << c.name;
    EXPECT_EQ(trigger_overlays.load(), c.held ? 1 : 0) << c.name;
    EXPECT_EQ(overlays.load(), c.overlay ? 1 : 0) << c.name;
    ASSERT_EQ(road.history().size(), 1u);
    EXPECT_EQ(road.history()[0].output_full, "The answer");

    // Second half for the held rows. Until now the clipboard held the result. After the paste,
    // Paste mode has to bring back "user text", so the earlier content must have been kept with
    // the pending paste, while PasteClipboard leaves "The answer" there.
    if (c.held) {
        // The trigger comes: the held result is pasted, and in paste mode the clipboard comes back.
        application::delivery::paste_pending_result(road.app, *road.state);
        ASSERT_FALSE(road.pasted().empty());
        EXPECT_EQ(road.pasted().back(), "The answer");
        EXPECT_EQ(road.clipboard_text(), c.mode == HotkeyExecutionMode::Paste ? "user text" : "The answer");
    }
}

// Paste gives the user's clipboard back and PasteClipboard leaves the result on it. Clipboard
// sends no paste chord and ignores the trigger, and Overlay leaves the clipboard as it was. The
// row name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyDelivery,
    ::testing::Values(
        DeliveryCase{"paste", HotkeyExecutionMode::Paste, PasteTriggerMode::Immediate, true, "user text", false, false},
        DeliveryCase{"paste_clipboard", HotkeyExecutionMode::PasteClipboard, PasteTriggerMode::Immediate, true,
                     "The answer", false, false},
        DeliveryCase{"clipboard", HotkeyExecutionMode::Clipboard, PasteTriggerMode::Immediate, false, "The answer",
                     false, false},
        DeliveryCase{"clipboard_ignores_trigger", HotkeyExecutionMode::Clipboard, PasteTriggerMode::WaitForEnter,
                     false, "The answer", false, false},
        DeliveryCase{"overlay", HotkeyExecutionMode::Overlay, PasteTriggerMode::Immediate, false, "user text", false,
                     true},
        DeliveryCase{"paste_waits_for_enter", HotkeyExecutionMode::Paste, PasteTriggerMode::WaitForEnter, false,
                     "The answer", true, false},
        DeliveryCase{"paste_clipboard_waits_for_click", HotkeyExecutionMode::PasteClipboard,
                     PasteTriggerMode::WaitForClick, false, "The answer", true, false},
        DeliveryCase{"paste_waits_for_hotkey", HotkeyExecutionMode::Paste, PasteTriggerMode::WaitForHotkey, false,
                     "The answer", true, false}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

TEST(HotkeyDeliveryRules, OverlayDecisionTable) {
    using application::delivery::decide_overlay;
    using domain::OverlayMode;
    // "own" is the mode stored in the action and "effective" the mode of this run. They can
    // differ, and the decision looks at both.
    struct Row {
        OverlayMode overlay_mode;
        HotkeyExecutionMode effective;
        HotkeyExecutionMode own;
        bool from_hotkey;
        bool shown;
    };
    // Always shows the pop-up, and so does an effective mode of Overlay, even without a hotkey.
    // HotkeyOnly depends on from_hotkey. With Button and an effective mode of Paste, the action's
    // own Overlay mode counts for a hotkey run but not for another one, as the fifth and last rows
    // show.
    const Row rows[] = {
        {OverlayMode::Always, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Paste, false, true},
        {OverlayMode::Button, HotkeyExecutionMode::Overlay, HotkeyExecutionMode::Paste, false, true},
        {OverlayMode::HotkeyOnly, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Paste, true, true},
        {OverlayMode::HotkeyOnly, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Paste, false, false},
        {OverlayMode::Button, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Overlay, true, true},
        {OverlayMode::Button, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Paste, true, false},
        {OverlayMode::Button, HotkeyExecutionMode::Paste, HotkeyExecutionMode::Overlay, false, false},
    };
    for (const Row& row : rows) {
        // A new request for each row, so the four fields set below are the only difference between
        // rows and nothing carries over.
        application::action_orchestrator::ActionRunRequest r;
        r.action.overlay_mode = row.overlay_mode;
        r.action.hotkey_execution_mode = row.own;
        r.execution_mode = row.effective;
        r.from_hotkey = row.from_hotkey;
        EXPECT_EQ(decide_overlay(r).show(), row.shown)
            << static_cast<int>(row.overlay_mode) << " " << static_cast<int>(row.effective) << " " << row.from_hotkey;
    }
}

}  // namespace
}  // namespace qvx::testing
