// The whole program on the fakes with scripted keyboard input: the hotkey
// service in the settings' mode, restarts and re-grabs on settings changes,
// suspension, the pause commands and the tray's pause item.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_input_hooks.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_tray.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using platform::GrabChord;
using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;
// The rewrite action on "k" and the main window trigger on "v" both use this mask.
constexpr platform::ModifierMask kCtrlAltShift = kModCtrl | kModAlt | kModShift;

// The fakes are shared between test and program, so a test can press keys or click the tray and
// then read what the program did. A test hands its steps to set_while_running before start(), and
// ends them with request_exit(0), after which start() is expected to return 0.
class HotkeyProgram : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Tests write settings.json before the program starts, and an ofstream does not create
        // missing folders.
        std::filesystem::create_directories(data_dir());
    }
    void complete_platform(platform::Platform& platform) override {
        platform.tray = tray;
        platform.input_hooks = hooks;
        // keys is null unless a test sets it before start(); otherwise clipboard and key sender
        // are left as they were. The two go together because the fake key sender is built on the
        // clipboard.
        if (keys) {
            platform.clipboard = clipboard;
            platform.keys = keys;
        }
    }
    // Polls in real time for effects that arrive after the triggering call has returned. A
    // time-out only yields false, so callers wrap it in EXPECT_TRUE.
    bool wait_for(const std::function<bool()>& pred) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool log_has(const std::string& needle) { return app_log().find(needle) != std::string::npos; }
    // Payloads come in the order of emission, so tests can check both the count and a given
    // position.
    std::vector<json> pause_events() {
        std::vector<json> out;
        for (const auto& e : windows->emitted())
            if (e.event == "pause-state-changed") out.push_back(e.payload);
        return out;
    }
    bool grabbed(const GrabChord& chord) {
        auto g = hooks->grabbed();
        return std::find(g.begin(), g.end(), chord) != g.end();
    }
    json invoke(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args));
        // A failed command marks the test as failed but does not stop it. Commands that are meant
        // to fail must therefore go through windows->invoke directly.
        EXPECT_TRUE(reply && reply->ok) << command << (reply ? reply->value.dump() : " no reply");
        return reply ? reply->value : json();
    }

    std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();
    std::shared_ptr<platform::fake::FakeInputHooks> hooks = std::make_shared<platform::fake::FakeInputHooks>();
    // The keyboard's modifier state as the program reads it; only the tests that hold keys set it.
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::shared_ptr<platform::fake::FakeKeySender> keys;
};

TEST_F(HotkeyProgram, StartsInTheSettingsModeRestartsOnAChangeAndRegrabsChangedBindings) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // start() reads it.
    std::ofstream(data_dir() / "settings.json") << R"({"hotkey_mode": "consume_grab"})";
    windows->set_while_running([&] {
        EXPECT_EQ(hooks->form(), platform::CaptureForm::Grab);
        EXPECT_TRUE(grabbed({"k", kCtrlAltShift}));  // the built-in rewrite action
        EXPECT_TRUE(hooks->press("k", kCtrlAltShift));
        EXPECT_TRUE(wait_for([&] { return log_has("[trigger_diag] action=default_rewrite"); }));
        hooks->release("k", kCtrlAltShift);
        // No connection is set up: the run ends with its failure.
        EXPECT_TRUE(wait_for([&] { return log_has("Action default_rewrite failed"); }));

        invoke("patch_settings", json{{"patch", {{"pause_hotkey", "<ctrl>+<alt>+p"}}}});
        // There is no wait here: the new binding has to be grabbed by the time the command
        // replies.
        EXPECT_TRUE(grabbed({"p", kModCtrl | kModAlt}));
        EXPECT_EQ(hooks->starts(), 1);  // re-grabbed without a restart

        invoke("set_hotkeys_suspended", json{{"suspended", true}});
        // The chord grabbed a moment ago must go unanswered while hotkeys are suspended.
        EXPECT_FALSE(hooks->press_and_release("p", kModCtrl | kModAlt));
        invoke("set_hotkeys_suspended", json{{"suspended", false}});

        invoke("patch_settings", json{{"patch", {{"hotkey_mode", "passive"}}}});
        EXPECT_EQ(hooks->form(), platform::CaptureForm::Listen);
        // Unlike a changed binding, a changed mode needs a new capture, so the count goes from 1
        // to 2.
        EXPECT_EQ(hooks->starts(), 2);
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
    EXPECT_FALSE(hooks->running());  // stopped at exit
    auto log = app_log();
    EXPECT_NE(log.find("HotkeyService started (consume_grab mode)"), std::string::npos);
    EXPECT_NE(log.find("HotkeyService started (passive mode)"), std::string::npos);
    EXPECT_NE(log.find("HotkeyService stopped"), std::string::npos);
}

TEST_F(HotkeyProgram, PauseByCommandHotkeyAndTray) {
    std::ofstream(data_dir() / "settings.json") << R"({"pause_hotkey": "<ctrl>+<alt>+p"})";
    windows->set_while_running([&] {
        // The comparison is on the exact text, so the order of the fields matters as well as their
        // values.
        EXPECT_EQ(invoke("get_trigger_pause_state").dump(),
                  R"({"manual":false,"reason":null,"app":null,"text_key":null})");

        invoke("set_triggers_paused", json{{"paused", true}});
        EXPECT_EQ(invoke("get_trigger_pause_state").dump(),
                  R"({"manual":true,"reason":"manual","app":null,"text_key":"label.trigger_pause_reason_manual"})");
        invoke("set_triggers_paused", json{{"paused", true}});  // no change: nothing published
        ASSERT_EQ(pause_events().size(), 1u);
        // The tray's check mark follows through the main queue, so the queue is drained before the
        // item is read, here and after each click.
        windows->drain_main_queue();
        EXPECT_TRUE(tray->item("pause")->checked);

        // While paused the action hotkey is blocked, the pause hotkey un-pauses.
        hooks->press_and_release("k", kCtrlAltShift);
        hooks->press_and_release("p", kModCtrl | kModAlt);
        // The hotkey is handled after the key press returns, hence the wait; the tray click below
        // is counted at once.
        EXPECT_TRUE(wait_for([&] { return pause_events().size() == 2; }));
        EXPECT_EQ(pause_events()[1]["manual"], false);

        tray->click("pause");
        EXPECT_EQ(pause_events().size(), 3u);
        windows->drain_main_queue();
        EXPECT_TRUE(tray->item("pause")->checked);
        // A pause from the tray gives the same reason as one from the command.
        EXPECT_EQ(invoke("get_trigger_pause_state")["reason"], "manual");
        tray->click("pause");
        windows->drain_main_queue();
        EXPECT_FALSE(tray->item("pause")->checked);
        // One event for each real change: paused by command, resumed by hotkey, paused and resumed
        // by tray.
        EXPECT_EQ(pause_events().size(), 4u);

        // Without its "paused" argument the command must answer with an error, not with silence.
        auto missing = windows->invoke("main", "set_triggers_paused");
        EXPECT_TRUE(missing && !missing->ok);
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
    auto log = app_log();
    // The action chord was pressed only during the pause, so its trigger line must be absent from
    // the whole run's log.
    EXPECT_EQ(log.find("[trigger_diag] action=default_rewrite"), std::string::npos);
    EXPECT_NE(log.find("[trigger_pause] state manual=true reason=Some(Manual) app=None"), std::string::npos);
}


TEST_F(HotkeyProgram, ReservedTriggersReachTheirHandlers) {
    windows->set_while_running([&] {
        // Matches on the name alone among everything emitted so far, so it suits only events that
        // have not occurred earlier in the run.
        auto emitted = [&](const std::string& event) {
            return wait_for([&] {
                for (const auto& e : windows->emitted())
                    if (e.event == event) return true;
                return false;
            });
        };
        // The main chord brings the hidden main window forward.
        hooks->press_and_release("v", kCtrlAltShift);
        EXPECT_TRUE(emitted("show-window"));
        // The needle ends at "minimized=", leaving that value open; only visible=false is
        // required.
        EXPECT_TRUE(wait_for([&] { return log_has("Main trigger toggle: visible=false, minimized="); }));

        // Escape cancels the recording the front end armed; then it is the page's again.
        invoke("set_recording_cancel_active", json{{"active", true}});
        hooks->press_and_release("esc");
        EXPECT_TRUE(emitted("recording-cancel"));
        EXPECT_EQ(invoke("set_recording_cancel_active", json{{"active", false}}), nullptr);
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

// The tray's prompt library, when its overlay cannot be made, shows the main window and
// tells its page to open the prompts there.
TEST_F(HotkeyProgram, TheTraysPromptLibraryFallsBackToTheMainWindowWhenTheOverlayCannotBeMade) {
    // Arranged before start(), so it already applies whenever the program tries to make the
    // overlay.
    windows->fail_creation_of("prompt-library-overlay");
    windows->set_while_running([&] {
        // Past the start, with the main window in the tray.
        invoke("close_splash");
        // Work queued by close_splash is finished first, so it cannot alter the window after the
        // hide below.
        windows->drain_main_queue();
        ASSERT_TRUE(windows->get_window("main")->hide());
        // Without this the final visibility check would also pass for a window that had never been
        // hidden.
        ASSERT_FALSE(windows->window_state("main")->visible);
        tray->click("prompt_library");
        EXPECT_TRUE(wait_for([&] {
            for (const auto& e : windows->emitted())
                if (e.event == "prompt-library-open" && e.target == "*") return true;
            return false;
        }));
        windows->drain_main_queue();
        auto main = windows->window_state("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->visible);
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(HotkeyProgram, TheMainChordShowsTheMainWindowOnlyOnceItsModifiersAreUp) {
    // Both must exist before start(), since complete_platform looks at keys only while the
    // platform is put together.
    clipboard = std::make_shared<platform::fake::FakeClipboard>(shared_default_clock());
    keys = std::make_shared<platform::fake::FakeKeySender>(shared_default_clock(), clipboard);
    std::mutex mutex;
    std::optional<bool> held_at_show;
    // The modifiers are sampled at the moment of the event; a check made after the wait could find
    // them released even if the window had come too early. Only the first show-window counts, and
    // the mutex guards the value against the polling below.
    windows->set_emit_observer([&](const platform::fake::EmittedEvent& e) {
        if (e.event != "show-window") return;
        std::lock_guard lock(mutex);
        if (!held_at_show) held_at_show = keys->modifiers_held();
    });
    windows->set_while_running([&] {
        // The user is still on Ctrl+Shift+Alt when the chord fires.
        keys->hold_modifiers_until(shared_default_clock()->monotonic_now() + 400ms);
        // The chord fires with about 400 ms of the hold left, so a window shown straight away
        // would be recorded as held.
        hooks->press_and_release("v", kCtrlAltShift);
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard lock(mutex);
            return held_at_show.has_value();
        }));
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
    // The observer refers to local variables of this test, so it is removed before they go out of
    // scope.
    windows->set_emit_observer(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(held_at_show);
    EXPECT_FALSE(*held_at_show) << "the main window came forward while the chord's modifiers were down";
}

}  // namespace
}  // namespace qvx::lib
