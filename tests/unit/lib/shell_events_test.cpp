// Notices, native listeners, the exit and restart paths and the window events,
// on a hand-built application handle with the fake window system.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "lib/exit.hpp"
#include "lib/notices.hpp"
#include "lib/tray_menu.hpp"
#include "lib/window_events.hpp"
#include "lib/windows.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/stepped_clock.hpp"

namespace qvx::lib {
namespace {

using json = nlohmann::ordered_json;
using platform::RunEvent;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::fake::FakeWindowSystem;

// Plays the program's shell without a real desktop: events go straight into the handlers, and the
// fake window system records what was emitted, shown, hidden or requested. Much of the state under
// test sits in process-wide flags, so SetUp and TearDown have to bring these back to known values.
class ShellEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // These flags and the queue of notices outlive a single test, so a quit or a ready signal
        // from an earlier one would change how this one behaves.
        reset_exit_flags();
        reset_startup_notices();
        reset_window_focus_flags();
        // These tests play a program whose splash has already gone.
        splash_closed() = true;
        main_show_pending() = false;
        windows = std::make_shared<FakeWindowSystem>();
        app = std::make_shared<state::AppHandle>();
        app->platform.windows = windows;
        app->platform.tray = tray;
        app->managed.manage(std::make_shared<state::WindowModeState>());
        app->managed.manage(std::make_shared<state::CloseOnXState>());
        ASSERT_TRUE(create_configured_windows(*windows));
        // The fake's run returns at once and leaves the event handler in place, so later exit
        // requests pass through on_run_event.
        windows->run(nullptr, [this](RunEvent& event) { on_run_event(*app, event); });
    }
    // Leaves the splash flag as not closed, the opposite of what SetUp chose for these tests.
    void TearDown() override {
        reset_exit_flags();
        splash_closed() = false;
    }

    std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();

    // Returns copies in the order of emission, counted from the start of the test. Counts
    // therefore add up over a test and are not reset by reading them.
    std::vector<platform::fake::EmittedEvent> emitted(const std::string& name) {
        std::vector<platform::fake::EmittedEvent> out;
        for (auto& e : windows->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    // Returns the event after handling, because the handler answers through it: a vetoed close
    // shows as prevent_close on the same object.
    WindowEvent send(WindowEventKind kind, const std::string& label) {
        WindowEvent event;
        event.kind = kind;
        event.label = label;
        handle_window_event(app, event);
        return event;
    }

    std::shared_ptr<FakeWindowSystem> windows;
    state::AppHandlePtr app;
};

TEST_F(ShellEvents, StartupNoticesWaitForReadyAndAreEmittedOnceInOrder) {
    // Nothing has reported ready yet, so both notices are held back, and the request to bring the
    // window forward waits with them.
    emit_or_queue_action_error(*app, make_startup_notice("first"));
    emit_or_queue_action_error(*app, make_startup_notice("second"));
    EXPECT_TRUE(emitted("action-error").empty());
    EXPECT_FALSE(windows->window_state("main")->visible);

    startup_notices_ready(*app);
    auto sent = emitted("action-error");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "*");
    // The dump pins the full payload a startup notice gets, including the empty action id and the
    // key order.
    EXPECT_EQ(sent[0].payload.dump(),
              R"({"message":"first","action_id":"","bring_to_front":true,"level":"warning"})");
    EXPECT_EQ(sent[1].payload["message"], "second");
    EXPECT_TRUE(windows->window_state("main")->visible);  // bring_to_front

    // A second ready signal finds an empty queue, so the count stays at 2.
    startup_notices_ready(*app);
    EXPECT_EQ(emitted("action-error").size(), 2u);

    // Once ready, a notice skips the queue and goes out at once: 2 + 1 = 3.
    emit_or_queue_action_error(*app, make_startup_notice("later"));
    ASSERT_EQ(emitted("action-error").size(), 3u);
    EXPECT_EQ(emitted("action-error")[2].payload["message"], "later");
}

TEST_F(ShellEvents, ActionErrorBringsTheMainWindowForwardUnlessBringToFrontIsFalse) {
    struct Case {
        json payload;
        bool shown;
    };
    // Only the boolean false keeps the window hidden. A missing key, the text "false" and payloads
    // that are no object at all count as true, so a malformed error is still shown.
    const std::vector<Case> cases{
        {json{{"message", "x"}, {"bring_to_front", false}}, false},
        {json{{"message", "x"}, {"bring_to_front", true}}, true},
        {json{{"message", "x"}}, true},
        {json{{"bring_to_front", "false"}}, true},
        {json("not json {"), true},
        {json::array(), true},
    };
    for (const auto& c : cases) {
        (void)windows->get_window("main")->hide();
        handle_native_event(*app, "action-error", c.payload);
        EXPECT_EQ(windows->window_state("main")->visible, c.shown) << c.payload.dump();
    }
    (void)windows->get_window("main")->hide();
    // This event needs no payload, so null has to be accepted.
    handle_native_event(*app, "show-window", nullptr);
    EXPECT_TRUE(windows->window_state("main")->visible);
}

TEST_F(ShellEvents, TheRegexHelperChatAndTheMainWindowReachEachOtherOnly) {
    platform::WindowConfig config;
    config.label = "chat-overlay";
    ASSERT_TRUE(windows->create_window(config));
    // The two payloads differ, so a mix-up of the events or their targets would show below.
    const json apply{{"conversationId", "k1"}, {"pattern", "(\\d+)"}, {"replacement", "#$1"}};
    const json applied{{"conversationId", "k1"}, {"applied", true}};
    handle_native_event(*app, "regex-helper-apply", apply);
    handle_native_event(*app, "regex-helper-applied", applied);
    handle_native_event(*app, "some-other-page-event", apply);
    // Three events went in and two came out: the unlisted name is dropped, and neither listed
    // event is echoed to a second target.
    auto sent = windows->emitted();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "main");
    EXPECT_EQ(sent[0].event, "regex-helper-apply");
    EXPECT_EQ(sent[0].payload, apply);
    EXPECT_EQ(sent[1].target, "chat-overlay");
    EXPECT_EQ(sent[1].event, "regex-helper-applied");
    EXPECT_EQ(sent[1].payload, applied);
}

TEST_F(ShellEvents, PromptLibraryHotkeyFallsBackThroughShowWindow) {
    testing::LogCapture log;
    // With creation refused, the opening takes its fallback path through the main window.
    windows->fail_creation_of(std::string("prompt-library-overlay"));  // the overlay cannot be built
    open_prompt_library_from_hotkey(app, 10, 20);
    std::vector<std::string> names;
    for (const auto& e : windows->emitted()) names.push_back(e.event);
    // The order matters: the main window is asked to show itself first and then told to open the
    // library. Comparing the whole list also rules out further events.
    EXPECT_EQ(names, (std::vector<std::string>{"show-window", "prompt-library-open"}));
    EXPECT_TRUE(windows->window_state("main")->visible);  // through the show-window listener
    EXPECT_TRUE(log.contains(" WARN PL overlay failed, falling back to main window: "));
}

TEST_F(ShellEvents, ExitRequestsAreVetoedUntilAQuitAndARestartCodePasses) {
    RunEvent request;
    request.kind = RunEvent::Kind::ExitRequested;
    // The handler answers by writing prevent_exit into the event passed by reference.
    request.exit_code = 0;
    on_run_event(*app, request);
    EXPECT_TRUE(request.prevent_exit);

    RunEvent restart;
    restart.kind = RunEvent::Kind::ExitRequested;
    // The restart code passes although no quit was asked for, so a restart does not depend on the
    // quit flag.
    restart.exit_code = kRestartExitCode;
    on_run_event(*app, restart);
    EXPECT_FALSE(restart.prevent_exit);

    // The last window closing does not end the program.
    windows->request_exit(0);
    // An empty exit code means the loop was not ended, because the handler set in SetUp vetoed the
    // request.
    EXPECT_FALSE(windows->exit_code());
}

TEST_F(ShellEvents, ASecondQuitDoesNothing) {
    testing::LogCapture log;
    exit_application(*app);
    exit_application(*app);
    // Both the list of requests and the log line are checked, so the second call must neither ask
    // again nor repeat the exit steps.
    EXPECT_EQ(windows->exit_requests(), std::vector<int>{0});
    EXPECT_EQ(windows->exit_code(), 0);
    EXPECT_EQ(log.count("[app] exiting"), 1u);
}

TEST_F(ShellEvents, RestartStartsTheProgramAgainWithItsArgumentsAndEndsTheLoop) {
    testing::LogCapture log;
    std::vector<std::vector<std::string>> starts;
    app->args = {"--minimized", "--lang=de"};
    // Replaces the real start, so the test process is not replaced. It reports failure to cover
    // the path on which the call returns.
    app->platform.relaunch = [&](const std::vector<std::string>& args) -> Result<void> {
        starts.push_back(args);
        return fail("exec refused");
    };
    splash_closed() = true;
    restart_application(*app);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (std::vector<std::string>{"--minimized", "--lang=de"}));
    // The flag set just above must be cleared, since a restarted program begins with its splash
    // again.
    EXPECT_FALSE(splash_closed());
    // The loop still ends with code 0 although the new start was refused, so the old program does
    // not linger.
    EXPECT_EQ(windows->exit_code(), 0);
    EXPECT_TRUE(log.contains("[app] restart failed: exec refused"));
    EXPECT_FALSE(log.contains("[app] exiting"));  // the exit steps ran before the new start
    EXPECT_FALSE(quit_requested());
}

TEST(RelaunchSelf, StartsThisProgramAgainWithTheArguments) {
    // The child becomes a new start of this test program that runs no test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A successful relaunch does not come back, so status 3 can only mean that it failed. _exit is
    // used because exit would run handlers and flush buffers copied from the parent.
    if (child == 0) {
        (void)relaunch_self({"--gtest_filter=NoSuchSuite.NoSuchTest", "--gtest_brief=1"});
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status can be read only from a child that ended normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ShellEvents, MainCloseFollowsTheWindowModeAndOverlaysAreOnlyHidden) {
    auto mode = app->managed.try_get<state::WindowModeState>();
    for (auto [value, minimized, visible] : {std::tuple{state::WindowMode::AlwaysTaskbar, true, true},
                                             std::tuple{state::WindowMode::AlwaysTray, false, false},
                                             std::tuple{state::WindowMode::UsuallyTray, false, false}}) {
        **mode->mode.lock() = value;
        // Undoes the minimising or hiding of the previous row, so each mode is judged from a
        // visible window.
        show_main_window(*app);
        auto event = send(WindowEventKind::CloseRequested, "main");
        EXPECT_TRUE(event.prevent_close);
        // AlwaysTaskbar minimises and keeps the window visible; both tray modes hide it without
        // minimising, as the tray icon brings it back.
        EXPECT_EQ(windows->window_state("main")->minimized, minimized) << state::window_mode_text(value);
        EXPECT_EQ(windows->window_state("main")->visible, visible) << state::window_mode_text(value);
    }
    // No tray host, so no icon to come back through: every mode leaves the window
    // minimised with its taskbar button, also "always_tray", which had none.
    tray->set_host_available(false);
    for (auto value : {state::WindowMode::AlwaysTaskbar, state::WindowMode::AlwaysTray, state::WindowMode::UsuallyTray}) {
        **mode->mode.lock() = value;
        // Gives the AlwaysTray row a window without a taskbar button, so the check below proves
        // that closing restores it.
        ASSERT_TRUE(windows->get_window("main")->set_skip_taskbar(value == state::WindowMode::AlwaysTray));
        show_main_window(*app);
        EXPECT_TRUE(send(WindowEventKind::CloseRequested, "main").prevent_close);
        auto main = windows->window_state("main");
        EXPECT_TRUE(main->minimized) << state::window_mode_text(value);
        EXPECT_TRUE(main->visible) << state::window_mode_text(value);
        EXPECT_FALSE(main->skip_taskbar) << state::window_mode_text(value);
    }
    EXPECT_FALSE(windows->exit_code());

    // Overlays are hidden and stay open, so the same window can be shown again later.
    for (const char* label : {"chat-overlay", "prompt-library-overlay"}) {
        platform::WindowConfig config;
        config.label = label;
        config.visible = true;
        ASSERT_TRUE(windows->create_window(config));
        EXPECT_TRUE(send(WindowEventKind::CloseRequested, label).prevent_close);
        EXPECT_FALSE(windows->window_state(label)->visible);
        EXPECT_FALSE(windows->window_state(label)->closed);
    }
    // The splash is the exception: its close request goes through.
    EXPECT_FALSE(send(WindowEventKind::CloseRequested, "splashscreen").prevent_close);
}

// A drag is a stream of move events: the position is written once the window has stood
// still, not once per event, and never for a hidden or minimised window.
TEST_F(ShellEvents, TheMainWindowPositionIsSavedOnceTheMoveHasSettled) {
    testing::TempDir dir;
    // Time on this clock moves only when the test advances it, so the settling wait is stepped
    // through exactly and costs no real time.
    auto clock = std::make_shared<testing::SteppedClock>();
    app->platform.clock = clock;
    auto app_state = std::make_shared<state::AppState>();
    app_state->settings_path = dir / "settings.json";
    app->managed.manage(app_state);
    // Only reports a move; the window's own position in the fake stays as it was, so what gets
    // stored must come from the event.
    auto move = [&](int x, int y) {
        WindowEvent event;
        event.kind = WindowEventKind::Moved;
        event.label = "main";
        event.position = {x, y};
        handle_window_event(app, event);
    };
    // The guard is named so that the lock is held until both numbers are copied.
    auto stored = [&] {
        auto guard = state::lock_settings(*app_state);
        return std::pair((*guard)->app.window_x, (*guard)->app.window_y);
    };
    auto written = [&] { return std::filesystem::exists(app_state->settings_path); };
    // Bounded waits for the saving thread: until it has begun its n-th sleep, or has finished.
    auto until = [](const std::function<bool()>& done) {
        // Measured on the real clock, because the stepped one stands still while the test waits.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        return done();
    };
    // Each advance has to follow a sleep that has begun, or the saving thread would start its wait
    // from the later time and the steps would no longer line up.
    auto sleeping = [&](long n) { return until([&] { return clock->sleeps_started() >= n; }); };
    auto saved = [&] { return until([] { return !main_position_waiting(); }); };
    const auto no_position = std::pair(std::optional<std::int32_t>(), std::optional<std::int32_t>());

    // The window starts hidden, so this move must leave no trace; the next one is dropped because
    // the window is minimised.
    move(10, 20);  // hidden
    show_main_window(*app);
    (void)windows->get_window("main")->minimize();
    move(10, 20);
    (void)windows->get_window("main")->unminimize();
    EXPECT_FALSE(main_position_waiting()) << "a hidden or minimised window's moves are not kept";
    EXPECT_EQ(stored(), no_position);

    // Forty-one moves, ending at 50, 40, which all fall at the same moment on the stepped clock.
    for (int step = 0; step <= 40; ++step) move(10 + step, 20 + step / 2);
    ASSERT_TRUE(sleeping(1));
    clock->advance(kMoveSettle / 2);
    move(55, 44);  // still moving: the wait runs on from here
    // The first sleep now ends, but the last move is only half a settling time old, so the thread
    // starts a second sleep instead of writing.
    clock->advance(kMoveSettle / 2);
    ASSERT_TRUE(sleeping(2));
    EXPECT_FALSE(written()) << "written while the window was still moving";
    EXPECT_EQ(stored(), no_position);
    // A full settling time more than covers the half that was left, and 55, 44 is saved.
    clock->advance(kMoveSettle);
    ASSERT_TRUE(saved());
    EXPECT_EQ(clock->sleeps_started(), 2) << "one wait for the whole drag, not one per event";
    EXPECT_EQ(stored(), std::pair(std::optional<std::int32_t>(55), std::optional<std::int32_t>(44)));
    EXPECT_NE(testing::read_file(app_state->settings_path).find("\"window_x\": 55"), std::string::npos);

    // A drag that ends where the window was saved writes nothing; a new place writes again.
    std::filesystem::remove(app_state->settings_path);
    // The clock stands still between these two moves, so one wait covers both and only the final
    // place counts.
    move(90, 90);
    move(55, 44);
    ASSERT_TRUE(sleeping(3));
    clock->advance(kMoveSettle);
    ASSERT_TRUE(saved());
    EXPECT_FALSE(written());
    // A negative coordinate is a valid place and has to be stored as it is.
    move(-5, 20);
    ASSERT_TRUE(sleeping(4));
    clock->advance(kMoveSettle);
    ASSERT_TRUE(saved());
    EXPECT_TRUE(written());
    EXPECT_EQ(stored().first, -5);

    // A quit right after a move keeps the new place: the exit saves what has not settled yet.
    move(70, 80);
    ASSERT_TRUE(sleeping(5));
    // The clock has not moved since the last event, so the saving thread is still asleep; the new
    // place can only have been written by the exit itself.
    run_exit_tasks(*app);
    EXPECT_EQ(stored(), std::pair(std::optional<std::int32_t>(70), std::optional<std::int32_t>(80)));
    EXPECT_NE(testing::read_file(app_state->settings_path).find("\"window_x\": 70"), std::string::npos);
    // Lets the sleeping thread finish before the test ends and its temporary directory goes away.
    clock->advance(kMoveSettle);
    ASSERT_TRUE(saved());
}

TEST_F(ShellEvents, FocusEventsSetTheFlagsOfTheirWindows) {
    send(WindowEventKind::Focused, "main");
    send(WindowEventKind::Focused, "chat-overlay");
    send(WindowEventKind::Focused, "splashscreen");
    // Held as a reference, so the check after the unfocus event reads the current flags.
    auto& flags = window_focus_flags();
    // Focus on one window does not clear the flag of another; here only the Unfocused event does.
    // The splash has no flag and sets none.
    EXPECT_TRUE(flags.main_focused);
    EXPECT_TRUE(flags.chat_overlay_focused);
    EXPECT_FALSE(flags.prompt_library_overlay_focused);
    send(WindowEventKind::Unfocused, "main");
    EXPECT_FALSE(flags.main_focused);
}

}  // namespace
}  // namespace qvx::lib
