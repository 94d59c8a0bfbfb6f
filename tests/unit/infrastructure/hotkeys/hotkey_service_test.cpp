// The hotkey service on scripted input: bindings from the settings and the
// catalog, matching, the rate limit, double taps, the pause gate, Escape and
// the grabbing form's swallowing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "infrastructure/hotkeys/hotkey_service.hpp"
#include "infrastructure/clipboard/own_injection.hpp"
#include "platform/fake/fake_input_hooks.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qvx::infrastructure::hotkeys {
namespace {

using namespace std::chrono_literals;
using platform::kModAlt;
using platform::kModCmd;
using platform::kModCtrl;
using platform::kModShift;

constexpr ModifierMask kCtrlAltShift = kModCtrl | kModAlt | kModShift;

// The ids the callback was called with, in arrival order ("main" for none).
class Recorder {
public:
    TriggerCallback callback() {
        return [this](const std::optional<std::string>& id) {
            std::lock_guard lock(mutex_);
            ids_.push_back(id ? *id : "main");
            cv_.notify_all();
        };
    }
    // Waits (generously) until n calls arrived; gives them sorted.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20s, [&] { return ids_.size() >= n; });
        auto sorted = ids_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> ids_;
};

domain::ActionDefinition action(std::string id, std::optional<std::string> hotkey, bool double_tap = false) {
    domain::ActionDefinition a;
    a.id = std::move(id);
    a.enabled = true;
    a.direct_hotkey = std::move(hotkey);
    a.direct_hotkey_double_tap = double_tap;
    return a;
}

class HotkeyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        clipboard::reset_own_injection_for_tests();
        settings.actions.main_trigger.hotkey = "<ctrl>+<shift>+<alt>+v";
        settings.prompt_library_hotkey.reset();
        settings.prompt_library_mouse_trigger.reset();
        settings.repaste_hotkey.reset();
        settings.repaste_mouse_trigger.reset();
        state = make_hotkey_state(settings.actions.main_trigger.hotkey, std::nullopt, false, 500);
        service = std::make_unique<HotkeyService>(state, pause, hooks, clock);
        service->set_trigger_callback(recorder.callback());
    }
    void start(config::HotkeyMode mode = config::HotkeyMode::Passive) {
        service->update_actions(actions);
        service->apply_hotkey_settings(settings);
        service->start(mode);
    }
    // Moves the clock past the rate limit.
    void later(std::chrono::milliseconds by = 1s) { clock->sleep_for(by); }

    testing::LogCapture log;
    config::SettingsSchema settings;
    std::vector<domain::ActionDefinition> actions;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<TriggerPauseState> pause = std::make_shared<TriggerPauseState>(nullptr);
    std::shared_ptr<platform::fake::FakeInputHooks> hooks = std::make_shared<platform::fake::FakeInputHooks>();
    HotkeyStatePtr state;
    std::unique_ptr<HotkeyService> service;
    Recorder recorder;
};

TEST_F(HotkeyServiceTest, RateLimitDropsPressesWithin300Ms) {
    actions = {action("a1", "<ctrl>+k")};
    start();
    hooks->press_and_release("k", kModCtrl);
    later(250ms);
    hooks->press_and_release("k", kModCtrl);  // dropped
    later(100ms);                             // 350 ms after the first accepted one
    hooks->press_and_release("k", kModCtrl);
    later(100ms);
    hooks->press_and_release("v", kCtrlAltShift);  // another trigger 100 ms later: dropped too
    later(350ms);
    hooks->press_and_release("v", kCtrlAltShift);
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{"a1", "a1", "main"}));
    EXPECT_EQ(log.count("Trigger suppressed (hard rate limit"), 2u);
}

TEST_F(HotkeyServiceTest, ChordMatchingPrefersTheFirstAndTheExactModifiers) {
    settings.prompt_library_hotkey = "<ctrl>+j";
    actions = {action("first", "<ctrl>+j"), action("second", "<ctrl>+j"), action("off", "<ctrl>+m")};
    actions[2].enabled = false;
    start();
    hooks->press_and_release("j", kModCtrl);
    later();
    hooks->press_and_release("m", kModCtrl);  // disabled: no binding
    later();
    hooks->press_and_release("v", kCtrlAltShift | kModCmd);  // one modifier too many
    later();
    hooks->press_and_release("v", kModCtrl | kModShift);  // one too few
    later();
    hooks->press_and_release("v", kCtrlAltShift);
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"first", "main"}));
}

TEST_F(HotkeyServiceTest, DoubleTapFiresOnlyWithinItsWindow) {
    settings.actions.main_trigger.second_v_timeout_ms = 500;
    actions = {action("tap", "<ctrl>+d", true)};
    start();
    EXPECT_FALSE(hooks->press_and_release("d", kModCtrl));  // passive: never swallowed
    later(600ms);
    hooks->press_and_release("d", kModCtrl);  // too late: starts over
    later(500ms);
    hooks->press_and_release("d", kModCtrl);  // 500 ms: within
    later(400ms);
    hooks->press_and_release("d", kModCtrl);  // a third press arms again
    later(700ms);
    hooks->press_and_release("d", kModCtrl);  // too late
    later(450ms);
    hooks->press_and_release("d", kModCtrl);  // fires
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"tap", "tap"}));
    EXPECT_EQ(log.count("Trigger suppressed"), 0u);
}

TEST_F(HotkeyServiceTest, WhilePausedOnlyThePauseAndTheExemptTriggersPass) {
    settings.pause_hotkey = "<ctrl>+p";
    settings.pause_mouse_trigger = "ctrl+middle";
    settings.repaste_hotkey = "<ctrl>+r";
    auto dictation = action("dict", "<ctrl>+y");
    dictation.capability_requirements.push_back({domain::Capability::Stt, 0});
    actions = {action("a1", "<ctrl>+k"), dictation};
    start();
    pause->manual = true;
    set_recording_cancel_active(*state, true);

    hooks->press_and_release("v", kCtrlAltShift);  // main: blocked
    later();
    hooks->press_and_release("k", kModCtrl);  // an action: blocked
    later();
    hooks->press_and_release("r", kModCtrl);  // repaste: blocked
    later();
    hooks->press_and_release("y", kModCtrl);  // the dictation during its recording: passes
    later();
    hooks->press_and_release("esc");  // cancels the recording
    later();
    hooks->press_and_release("p", kModCtrl);  // the pause toggle
    later();
    hooks->click(platform::MouseButton::Middle, kModCtrl);  // the pause mouse trigger
    EXPECT_EQ(recorder.wait_for(4),
              (std::vector<std::string>{"__pause__", "__pause__", "__recording_cancel__", "dict"}));

    // A trigger accepted while the gate was open is still blocked by its thread's check.
    pause->manual = false;
    set_paste_trigger_active(*state, domain::PasteTriggerMode::WaitForEnter, std::nullopt);
    pause->manual = true;
    later();
    hooks->press_and_release("enter");  // a waiting paste does not work while paused
    EXPECT_TRUE(state->lock().value()->wait_for_enter);
}

TEST_F(HotkeyServiceTest, EscapeCancelsTheWaitingPasteBeforeTheRecording) {
    start();
    set_recording_cancel_active(*state, true);
    set_paste_trigger_active(*state, domain::PasteTriggerMode::WaitForClick, std::nullopt);
    EXPECT_TRUE(hooks->press_and_release("esc"));  // a cancel is armed: Escape is taken
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"__paste_trigger_cancel__"});
    hooks->press_and_release("esc");  // no rate limit on Escape
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"__paste_trigger_cancel__", "__recording_cancel__"}));
    hooks->press_and_release("esc");  // nothing armed: Escape is not the program's
    set_processing_cancel_active(*state, true);
    hooks->press_and_release("esc");
    EXPECT_EQ(recorder.wait_for(3).size(), 3u);
    EXPECT_TRUE(log.contains("[cancel_diag] Escape pressed → firing PROCESSING_CANCEL_SENTINEL"));
}

// Escape is grabbed from the program in front only while it cancels a recording or its
// processing (in every form), and given back as soon as nothing is armed.
TEST_F(HotkeyServiceTest, EscapeIsTakenOnlyWhileACancelIsArmed) {
    for (auto mode : {config::HotkeyMode::Passive, config::HotkeyMode::ConsumeGrab}) {
        SCOPED_TRACE(std::string(config::kHotkeyModeNames[static_cast<std::size_t>(mode)]));
        SetUp();
        Recorder fired;
        service->set_trigger_callback(fired.callback());
        start(mode);
        auto holds_escape = [&] {
            auto g = hooks->grabbed();
            return std::find(g.begin(), g.end(), platform::GrabChord{"esc", 0}) != g.end();
        };
        EXPECT_FALSE(holds_escape());
        EXPECT_FALSE(hooks->press_and_release("esc"));

        // Recording, then its processing, then done: the grab follows each step.
        set_recording_cancel_active(*state, true);
        EXPECT_TRUE(holds_escape());
        hand_recording_cancel_to_processing(*state);
        EXPECT_TRUE(holds_escape());
        set_processing_cancel_active(*state, false);
        EXPECT_FALSE(holds_escape());

        // The front end disarms the recording cancel before it arms the processing one.
        set_recording_cancel_active(*state, true);
        set_recording_cancel_active(*state, false);
        EXPECT_FALSE(holds_escape());
        set_processing_cancel_active(*state, true);
        EXPECT_TRUE(holds_escape());

        // A dialog of the focused main window owns Escape: the press goes on to it.
        service->set_focus_source([] {
            WindowFocus focus;
            focus.main = true;
            focus.main_owns_escape = true;
            return focus;
        });
        EXPECT_FALSE(hooks->press_and_release("esc"));
        service->set_focus_source(nullptr);
        // Otherwise the press cancels, is swallowed, and Escape is let go at once.
        EXPECT_TRUE(hooks->press_and_release("esc"));
        EXPECT_EQ(fired.wait_for(1), std::vector<std::string>{"__processing_cancel__"});
        EXPECT_FALSE(holds_escape());
        EXPECT_FALSE(hooks->press_and_release("esc"));

        set_recording_cancel_active(*state, true);
        EXPECT_TRUE(hooks->press_and_release("esc"));
        EXPECT_EQ(fired.wait_for(2), (std::vector<std::string>{"__processing_cancel__", "__recording_cancel__"}));
        EXPECT_FALSE(holds_escape());

        // Suspended (a window records a hotkey), nothing is held, Escape neither.
        set_recording_cancel_active(*state, true);
        service->set_suspended(true);
        EXPECT_FALSE(holds_escape());
        service->set_suspended(false);
        EXPECT_TRUE(holds_escape());
        service.reset();
    }
}

TEST_F(HotkeyServiceTest, EscapeIsLeftToAFocusedWindowThatOwnsIt) {
    start();
    service->set_focus_source([] {
        WindowFocus focus;
        focus.prompt_library = true;
        focus.prompt_library_owns_escape = true;
        return focus;
    });
    set_pl_dismiss_active(*state, true);
    hooks->press_and_release("esc");
    EXPECT_TRUE(state->lock().value()->pl_dismiss_active);
    service->set_focus_source(nullptr);
    hooks->press_and_release("esc");
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"__pl_dismiss__"});
}

TEST_F(HotkeyServiceTest, GrabModeSwallowsConsumedPressesTheirRepeatsAndNothingElse) {
    actions = {action("a1", "<ctrl>+k")};
    start(config::HotkeyMode::ConsumeGrab);
    EXPECT_EQ(hooks->form(), platform::CaptureForm::Grab);
    auto grabbed = hooks->grabbed();
    EXPECT_NE(std::find(grabbed.begin(), grabbed.end(), platform::GrabChord{"k", kModCtrl}), grabbed.end());
    EXPECT_NE(std::find(grabbed.begin(), grabbed.end(), platform::GrabChord{"v", kCtrlAltShift}), grabbed.end());

    EXPECT_TRUE(hooks->press("k", kModCtrl));
    EXPECT_TRUE(hooks->press("k", kModCtrl));  // auto-repeat: swallowed, fires nothing more
    EXPECT_FALSE(hooks->release("k", kModCtrl));
    EXPECT_FALSE(hooks->press_and_release("x", kModCtrl));  // unbound
    EXPECT_FALSE(hooks->press_and_release("esc"));
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"a1"});

    // Return is taken only while a paste waits for it; its release goes with it.
    auto has_enter = [&] {
        auto g = hooks->grabbed();
        return std::find(g.begin(), g.end(), platform::GrabChord{"enter", 0}) != g.end();
    };
    EXPECT_FALSE(has_enter());
    set_paste_trigger_active(*state, domain::PasteTriggerMode::WaitForEnter, std::nullopt);
    EXPECT_TRUE(has_enter());
    EXPECT_TRUE(hooks->press("enter"));
    EXPECT_TRUE(hooks->release("enter"));
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"__paste_trigger__", "a1"}));
    EXPECT_FALSE(has_enter());

    // Suspended: everything passes and no chord stays grabbed; resuming grabs them again.
    service->set_suspended(true);
    later();
    EXPECT_TRUE(hooks->grabbed().empty());
    EXPECT_FALSE(hooks->press_and_release("k", kModCtrl));
    service->set_suspended(false);
    later();
    EXPECT_EQ(hooks->grabbed(), grabbed);
    EXPECT_TRUE(hooks->press_and_release("k", kModCtrl));
    EXPECT_EQ(recorder.wait_for(3).size(), 3u);
}

// Listening, nothing is grabbed but the Enter of a waiting paste: that one press is the
// program's, so the target sees the paste and no line break; then Enter is let go at once.
TEST_F(HotkeyServiceTest, ListeningTakesOnlyTheEnterOfAWaitingPaste) {
    actions = {action("a1", "<ctrl>+k")};
    start(config::HotkeyMode::Passive);
    EXPECT_EQ(hooks->form(), platform::CaptureForm::Listen);
    EXPECT_TRUE(hooks->grabbed().empty());
    set_paste_trigger_active(*state, domain::PasteTriggerMode::WaitForEnter, std::nullopt);
    EXPECT_EQ(hooks->grabbed(), (std::vector<platform::GrabChord>{{"enter", 0}}));
    EXPECT_TRUE(hooks->press("enter"));  // (its release goes to the grab with it)
    hooks->release("enter");
    EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"__paste_trigger__"});
    EXPECT_TRUE(hooks->grabbed().empty());
    later();
    EXPECT_FALSE(hooks->press_and_release("enter"));  // no paste waits: Enter is the program's again
}

// Both exclusive modes: while the program sends its own keys only those keys pass; a
// chord another sender simulates just then (a remote desktop, xdotool) is the user's.
class OwnInjectionTest : public HotkeyServiceTest, public ::testing::WithParamInterface<config::HotkeyMode> {};

TEST_P(OwnInjectionTest, OwnSimulatedKeysPassAndOtherSendersKeysCount) {
    actions = {action("cv", "<ctrl>+v"), action("cx", "<ctrl>+x"), action("dictate", "<ctrl>+<alt>+<shift>+m")};
    start(GetParam());
    clipboard::mark_own_injection_in_progress();
    EXPECT_FALSE(hooks->press("v", kModCtrl, /*simulated=*/true));  // our own Ctrl+V
    hooks->release("v", kModCtrl, true);
    EXPECT_FALSE(hooks->press("insert", kModShift, true));  // our own Shift+Insert (xterm's paste)
    hooks->release("insert", kModShift, true);
    later();
    EXPECT_TRUE(hooks->press("x", kModCtrl, true));  // not a key the program sends: matched
    hooks->release("x", kModCtrl, true);
    clipboard::mark_own_injection_finished(std::chrono::steady_clock::now());
    later();
    // Right after the paste, inside the window: a bound chord of another sender is taken.
    EXPECT_TRUE(hooks->press("m", kCtrlAltShift, true));
    hooks->release("m", kCtrlAltShift, true);
    clipboard::mark_own_injection_finished(std::chrono::steady_clock::now() - 1s);
    later();
    EXPECT_TRUE(hooks->press("v", kModCtrl, true));  // outside the window: another program's
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{"cv", "cx", "dictate"}));
}

INSTANTIATE_TEST_SUITE_P(ExclusiveModes, OwnInjectionTest,
                         ::testing::Values(config::HotkeyMode::ConsumeGrab, config::HotkeyMode::ConsumeNative),
                         [](const ::testing::TestParamInfo<config::HotkeyMode>& info) {
                             return info.param == config::HotkeyMode::ConsumeGrab ? std::string("Grab")
                                                                                   : std::string("Native");
                         });

TEST_F(HotkeyServiceTest, ATakenChordIsReportedAndTheModeRestartsCleanly) {
    settings.chat_hotkey = "<ctrl>+<alt>+j";
    hooks->hold_elsewhere({"j", kModCtrl | kModAlt});
    start(config::HotkeyMode::ConsumeGrab);
    EXPECT_EQ(service->taken_hotkeys(), std::vector<std::string>{"<ctrl>+<alt>+j"});
    EXPECT_TRUE(log.contains("[hotkeys] hotkey <ctrl>+<alt>+j is taken by another program"));
    service->start(config::HotkeyMode::ConsumeGrab);  // already running: nothing
    EXPECT_EQ(hooks->starts(), 1);
    service->stop();
    EXPECT_FALSE(hooks->running());
    service->start(config::HotkeyMode::Passive);
    EXPECT_EQ(hooks->form(), platform::CaptureForm::Listen);
    EXPECT_EQ(log.count("HotkeyService started (consume_grab mode)"), 1u);
    EXPECT_EQ(log.count("HotkeyService started (passive mode)"), 1u);
    EXPECT_EQ(log.count("HotkeyService stopped"), 1u);
}

TEST_F(HotkeyServiceTest, MouseTriggersAndTheClickPaste) {
    settings.prompt_library_mouse_trigger = "Shift+Ctrl+X2";
    actions = {action("m1", std::nullopt)};
    actions[0].mouse_trigger = "ctrl+left";
    start();
    hooks->click(platform::MouseButton::Right, kModCtrl);
    hooks->click(platform::MouseButton::Left);  // a plain left click is no trigger
    hooks->click(platform::MouseButton::X2, kModCtrl | kModShift);
    later();
    set_paste_trigger_active(*state, domain::PasteTriggerMode::WaitForClick, std::nullopt);
    hooks->click(platform::MouseButton::Left, kModCtrl);  // a configured trigger wins over the click paste
    EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"__prompt_library__", "m1"}));
    hooks->click(platform::MouseButton::Left);
    EXPECT_EQ(recorder.wait_for(3), (std::vector<std::string>{"__paste_trigger_click__", "__prompt_library__", "m1"}));
}

TEST(HotkeyStateBindings, MainTriggerFallbacksAndMouseTexts) {
    testing::LogCapture log;
    auto state = make_hotkey_state("garbage+", std::nullopt, false, 500);
    EXPECT_EQ(state->lock().value()->main_key, "v");
    EXPECT_TRUE(log.contains("Invalid main trigger hotkey garbage+; falling back to the default"));
    config::SettingsSchema settings;
    settings.actions.main_trigger.hotkey = "ctrl+q";
    apply_hotkey_settings(*state, settings);
    settings.actions.main_trigger.hotkey = "still garbage+";
    apply_hotkey_settings(*state, settings);  // keeps the previous main trigger
    EXPECT_EQ(state->lock().value()->main_key, "q");
    EXPECT_TRUE(log.contains("Invalid main trigger hotkey still garbage+; ignoring update"));
    settings.actions.main_trigger.hotkey = "";
    apply_hotkey_settings(*state, settings);
    EXPECT_EQ(state->lock().value()->main_key, "");

    EXPECT_EQ(parse_mouse_trigger("Shift + Ctrl + X2", "t")->text, "ctrl+shift+x2");
    EXPECT_FALSE(parse_mouse_trigger("ctrl+right", "t"));
    EXPECT_EQ(parse_mouse_trigger("cmd+middle", "t")->text, "middle");
}

}  // namespace
}  // namespace qvx::infrastructure::hotkeys
