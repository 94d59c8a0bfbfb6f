/*
 * Runs commands the way a page would: a test invokes a name with JSON arguments on a window of the
 * fake window system, whose handler passes the invocation, an application handle and a command
 * table to dispatch_command, and the reply is compared. The handle carries the shared state: the
 * platform fakes, the runtime and the managed objects that commands look up by type. Two tests
 * register blocking commands of their own to show what the runtime still answers meanwhile. A
 * runtime is shut down before the objects its commands use go away, and blocked commands are
 * released before that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "infrastructure/desktop/navigation_guard.hpp"
#include "infrastructure/maintenance/update_source.hpp"
#include "lib/dispatcher.hpp"
#include "lib/window_events.hpp"
#include "lib/windows.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace qvx::lib {
namespace {

using commands::CommandContext;
using commands::CommandError;
using commands::CommandErrorKind;
using commands::CommandResult;
using json = nlohmann::ordered_json;
using platform::fake::FakeWindowSystem;

// Gives each test a fresh handle, table and set of fakes. A test may change the tray or add
// managed state midway, because the handler reads the members again on every call.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<FakeWindowSystem>();
        app = std::make_shared<state::AppHandle>();
        app->platform.windows = windows;
        app->platform.tray = tray;
        app->platform.clock = shared_default_clock();
        app->runtime = std::make_shared<AsyncRuntime>(4);
        // Commands find these objects by their type, so one that needs a type not registered here
        // would get the "state not managed" reply instead of running.
        app->managed.manage(std::make_shared<state::WindowModeState>());
        app->managed.manage(std::make_shared<state::CloseOnXState>());
        app->managed.manage(std::make_shared<state::AppState>());
        table = build_command_table();
        // The handler captures only this and no shared pointer, so the window system, which the
        // handle owns a share of, does not own the handle in return.
        windows->set_command_handler(
            [this](platform::CommandInvocation inv) { return dispatch_command(app, table, std::move(inv)); });
        ASSERT_TRUE(create_configured_windows(*windows));
    }
    // Ends the runtime while the table and the handle still exist; both are destroyed only after
    // TearDown, with the fixture.
    void TearDown() override { app->runtime->shutdown(); }

    // The temporary guard from lock() lives until the end of the return expression, so the flag is
    // copied out while it is still locked.
    bool close_on_x() {
        auto record = app->managed.try_get<state::CloseOnXState>();
        return **record->close.lock();
    }

    std::shared_ptr<FakeWindowSystem> windows;
    std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();
    state::AppHandlePtr app;
    commands::CommandTable table;
};

TEST_F(Dispatcher, HealthAnswersStatusAndVersion) {
    auto reply = windows->invoke("main", "get_health");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    // Comparing the dumped text pins the key order as well as the values, which comparing single
    // members would not.
    EXPECT_EQ(reply->value.dump(), R"({"status":"ok","version":"1.0.5"})");
}

TEST_F(Dispatcher, NamesMatchExactlyOrAreNotHandled) {
    // The near misses are an extra letter, another case, a trailing space, a missing end and no
    // name at all, so matching by prefix, trimming or folding case would fail here.
    for (const char* name : {"get_healthx", "Get_health", "get_health ", "get_heal", ""}) {
        auto reply = windows->invoke("main", name);
        ASSERT_TRUE(reply) << name;
        EXPECT_FALSE(reply->ok) << name;
        // The name is echoed as it was sent: "get_health " leaves two spaces before "not found",
        // and so does the empty name after "command".
        EXPECT_EQ(reply->value, json(std::string("command ") + name + " not found"));
    }
}

TEST_F(Dispatcher, ArgumentRulesRejectBeforeTheBodyRuns) {
    struct Case {
        json args;
        const char* expected;
    };
    // An absent key and an explicit null give the same "missing required key" text, while a value
    // of the wrong type is quoted in the message.
    const Case cases[] = {
        {json::object(), "invalid args `close` for command `set_close_on_x`: command set_close_on_x missing required "
                         "key close"},
        {json{{"close", nullptr}}, "invalid args `close` for command `set_close_on_x`: command set_close_on_x "
                                   "missing required key close"},
        {json{{"close", "yes"}}, "invalid args `close` for command `set_close_on_x`: invalid type: string \"yes\", "
                                 "expected a boolean"},
    };
    for (const auto& c : cases) {
        auto reply = windows->invoke("main", "set_close_on_x", c.args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, json(c.expected));
        // The reply alone would not show that the body was skipped; the unchanged flag does.
        EXPECT_FALSE(close_on_x());
    }
    // A valid call must flip the flag, otherwise the checks for false above would pass even if the
    // command never stored anything.
    auto reply = windows->invoke("main", "set_close_on_x", json{{"close", true}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(reply->value.is_null());
    EXPECT_TRUE(close_on_x());
}

TEST_F(Dispatcher, MissingManagedStateIsReported) {
    // This handle has windows but no managed objects, so the lookup for the command's state finds
    // nothing.
    auto bare = std::make_shared<state::AppHandle>();
    bare->platform.windows = windows;
    // The handle owns a share of the window system, which stores the handler. Capturing the handle
    // strongly would close a cycle and keep both alive; the local bare keeps it alive for the
    // call.
    std::weak_ptr<state::AppHandle> weak = bare;
    windows->set_command_handler([this, weak](platform::CommandInvocation inv) {
        return dispatch_command(weak.lock(), table, std::move(inv));
    });
    auto reply = windows->invoke("main", "get_health");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_NE(reply->value.get<std::string>().find("state not managed for field `state` on command `get_health`"),
              std::string::npos);
}

TEST_F(Dispatcher, WindowModeSetsTheTaskbarButton) {
    // skip_taskbar is the value expected while a tray host exists; the loop below combines it with
    // the host flag.
    struct Case {
        const char* mode;
        bool skip_taskbar;
        state::WindowMode stored;
    };
    // A text that names no mode, here "sideways" or the empty one, is accepted and stored as
    // AlwaysTray instead of being refused.
    const Case cases[] = {{"usually_tray", false, state::WindowMode::UsuallyTray},
                          {"always_taskbar", false, state::WindowMode::AlwaysTaskbar},
                          {"always_tray", true, state::WindowMode::AlwaysTray},
                          {"sideways", true, state::WindowMode::AlwaysTray},
                          {"", true, state::WindowMode::AlwaysTray}};
    // The pass with a host ends with the button removed, so the second pass also shows that it
    // comes back. For "always_tray" the expectation is true && true with a host and true && false
    // without.
    for (bool host : {true, false}) {
        tray->set_host_available(host);
        for (const auto& c : cases) {
            auto reply = windows->invoke("main", "set_window_mode", json{{"mode", c.mode}});
            ASSERT_TRUE(reply && reply->ok) << c.mode;
            // Without a tray host the taskbar button stays in every mode: it is the only way back.
            EXPECT_EQ(windows->window_state("main")->skip_taskbar, c.skip_taskbar && host) << c.mode << " " << host;
            // The stored mode does not depend on the host: "always_tray" is kept as AlwaysTray
            // even while the taskbar button stays.
            EXPECT_EQ(**app->managed.try_get<state::WindowModeState>()->mode.lock(), c.stored);
        }
    }
}

TEST_F(Dispatcher, CapabilitiesKeepTheirOrder) {
    auto reply = windows->invoke("main", "get_platform_capabilities");
    ASSERT_TRUE(reply && reply->ok);
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so the positions checked below are those in which
    // the command added its keys.
    for (auto it = reply->value.begin(); it != reply->value.end(); ++it) keys.push_back(it.key());
    // This has to be an assertion that stops the test, since keys[7] and keys[12] would read past
    // the end of a shorter list.
    ASSERT_EQ(keys.size(), 15u);
    EXPECT_EQ(keys.front(), "wayland_session");
    EXPECT_EQ(keys[7], "tray_available");
    EXPECT_EQ(keys[12], "wayland_hotkeys_kept_by_desktop");
    EXPECT_EQ(reply->value["tray_available"], true);
    EXPECT_EQ(reply->value["wayland_gnome_hotkey_bridge"], "unsupported");
    // The test build names neither an update server nor a sharing address.
    EXPECT_EQ(reply->value["update_server_available"], false);
    EXPECT_EQ(reply->value["phrase_sharing_available"], false);
    // Registered after the first call, the server shows up in the next reply, so the value is
    // worked out per call and not kept from an earlier one.
    app->managed.manage(std::make_shared<infrastructure::maintenance::UpdateServer>(
        infrastructure::maintenance::UpdateServer{"127.0.0.1:9", "", std::nullopt}));
    reply = windows->invoke("main", "get_platform_capabilities");
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value["update_server_available"], true);

    tray->set_host_available(false);
    reply = windows->invoke("main", "get_platform_capabilities");
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value["tray_available"], false);
    // A missing tray object has to read the same as a tray without a host, and must not be
    // dereferenced.
    app->platform.tray = nullptr;
    reply = windows->invoke("main", "get_platform_capabilities");
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->value["tray_available"], false);
}

// The session type decides "wayland_session"; WAYLAND_DISPLAY counts only when the type names no graphical session.
TEST_F(Dispatcher, CapabilitiesTellAWaylandSession) {
    // A null pointer stands for an unset variable and "" for one that is set but empty. The last
    // two rows expect the same answer for both.
    struct Case {
        const char* session_type;
        const char* wayland_display;
        bool wayland;
    };
    const Case cases[] = {{"wayland", nullptr, true}, {"x11", nullptr, false},      {"x11", "wayland-0", false},
                          {nullptr, "wayland-0", true}, {"tty", "wayland-0", true}, {nullptr, nullptr, false},
                          {nullptr, "", false}};
    // Copies the text, because the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // An empty optional removes the variable, so restoring a value that was absent leaves it
    // absent and not set to "".
    auto put = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    };
    // The environment belongs to the whole process, so the old values are taken before the first
    // row and put back after the last for the tests that follow.
    const auto type_before = saved("XDG_SESSION_TYPE"), display_before = saved("WAYLAND_DISPLAY");
    for (const auto& c : cases) {
        put("XDG_SESSION_TYPE", c.session_type ? std::optional<std::string>(c.session_type) : std::nullopt);
        put("WAYLAND_DISPLAY", c.wayland_display ? std::optional<std::string>(c.wayland_display) : std::nullopt);
        auto reply = windows->invoke("main", "get_platform_capabilities");
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->value["wayland_session"], c.wayland)
            << (c.session_type ? c.session_type : "-") << " / " << (c.wayland_display ? c.wayland_display : "-");
    }
    put("XDG_SESSION_TYPE", type_before);
    put("WAYLAND_DISPLAY", display_before);
}

TEST_F(Dispatcher, ClampKeepsTheSizeWhileMinimised) {
    auto main = windows->get_window("main");
    ASSERT_TRUE(main->minimize());
    auto reply = windows->invoke("main", "clamp_main_window_to_screen", json{{"logicalW", 700}, {"logicalH", 500}});
    ASSERT_TRUE(reply && reply->ok);
    // 545 by 200 is the size the window had before the call; the asked 700 by 500 is only
    // remembered.
    EXPECT_EQ(windows->window_state("main")->size, (platform::Size{545, 200}));
    EXPECT_TRUE((**pending_main_window_size().lock()).pending);
    // Restored, the window reports its size: the kept one is applied then, once.
    ASSERT_TRUE(main->unminimize());
    // The event is built by hand and given straight to the handler, so the test decides when the
    // restored window reports itself.
    platform::WindowEvent restored;
    restored.kind = platform::WindowEventKind::Resized;
    restored.label = "main";
    handle_window_event(app, restored);
    EXPECT_EQ(windows->window_state("main")->size, (platform::Size{700, 500}));
    EXPECT_FALSE((**pending_main_window_size().lock()).pending);
}

// The work area of the window's monitor bounds the size, and a window that sticks out is
// moved back inside, 150 pixels short of the far edge.
TEST_F(Dispatcher, MainWindowSizeIsFittedToTheWorkAreaOfItsMonitor) {
    // The first work area ends at x 1280 and y 760. The second starts at 1280, 30 and ends at
    // 3200, 1080, so its top edge is not that of the monitor.
    windows->set_monitors({platform::MonitorInfo{{0, 0}, {1280, 800}, {0, 0}, {1280, 760}, 1.0},
                           platform::MonitorInfo{{1280, 0}, {1920, 1080}, {1280, 30}, {1920, 1050}, 1.0}});
    auto main = windows->get_window("main");
    struct Case {
        platform::Position at;
        platform::Size asked, size;
        platform::Position now;
    };
    // For the second row 1000 + 600 passes 1280, so x becomes 1280 - 600 - 150 = 530, and y
    // becomes 760 - 400 - 150 = 210. Overruns at the near edge move the other way: y 20 lies above
    // 30 and becomes 30 + 150 = 180, and x -300 becomes 0 + 150. A window cut down to the full
    // work area has no room for the 150 and lands on its corner.
    for (const Case& c : std::initializer_list<Case>{
             {{100, 100}, {600, 400}, {600, 400}, {100, 100}},    // inside: left alone
             {{1000, 600}, {600, 400}, {600, 400}, {530, 210}},   // out at the right and bottom
             {{50, 50}, {2000, 900}, {1280, 760}, {0, 0}},        // larger than the work area
             {{2900, 20}, {700, 500}, {700, 500}, {2350, 180}},   // on the second monitor, above its work area
             {{-300, 100}, {600, 400}, {600, 400}, {150, 100}},   // on no monitor: brought onto the first
         }) {
        ASSERT_TRUE(main->set_position(c.at));
        ASSERT_TRUE(windows->invoke("main", "clamp_main_window_to_screen",
                                    json{{"logicalW", c.asked.width}, {"logicalH", c.asked.height}}));
        EXPECT_EQ(windows->window_state("main")->size, c.size) << c.at.x << "," << c.at.y;
        EXPECT_EQ(windows->window_state("main")->position, c.now) << c.at.x << "," << c.at.y;
    }
}

// Widened for the settings near the screen's right edge, the main window stays inside the work area.
TEST_F(Dispatcher, TheWidenedMainWindowStaysInsideTheWorkArea) {
    // The width memory cleared next is shared by the whole process, so a width remembered in an
    // earlier test could otherwise change the result.
    windows->set_monitors({platform::MonitorInfo{{0, 0}, {1280, 800}, {0, 0}, {1280, 760}, 1.0}});
    **commands::main_window::main_window_width_memory().lock() = {};
    auto main = windows->get_window("main");
    ASSERT_TRUE(main->set_size({545, 400}));
    ASSERT_TRUE(main->set_position({1000, 200}));
    ASSERT_TRUE(windows->invoke("main", "set_main_window_min_width",
                                json{{"uiScale", 1.5}, {"view", "settings"}, {"fit", "widen"}}));
    // 545 * 1.5 is 817.5, which is expected as 818; the height is not touched.
    EXPECT_EQ(windows->window_state("main")->size, (platform::Size{818, 400}));
    // 1000 + 818 passes the right edge at 1280, so x becomes 1280 - 818 - 150 = 312. Vertically
    // 200 + 400 fits within 760, so y stays.
    EXPECT_EQ(windows->window_state("main")->position, (platform::Position{312, 200}));
}

// A page can tell the two forms apart by type: without a kind it gets the bare message, with one
// an object whose kind is a lower-case word.
TEST(CommandErrors, KindMakesAnObjectOtherwiseAString) {
    EXPECT_EQ(commands::command_error_to_invoke_error(CommandError{"no", std::nullopt}).dump(), R"("no")");
    EXPECT_EQ(commands::command_error_to_invoke_error(CommandError{"stop", CommandErrorKind::Cancelled}).dump(),
              R"({"message":"stop","kind":"cancelled"})");
    EXPECT_EQ(commands::serialize_result_text_response("hi").dump(), R"({"result":"hi"})");
}

TEST(CommandTableAsync, TwoCallsBothReplyAndHealthIsNotDelayed) {
    auto windows = std::make_shared<FakeWindowSystem>();
    auto app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;
    app->runtime = std::make_shared<AsyncRuntime>(4);
    app->managed.manage(std::make_shared<state::AppState>());
    commands::CommandTable table = build_command_table();
    // One promise opens the gate for both calls; a shared_future is used because a plain future
    // can be waited on through one owner only.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    // The handler counts itself in before it blocks, so a count of 2 proves that both calls are
    // running at the same time.
    table.add_async("slow", [gate, &started](CommandContext& ctx) -> CommandResult {
        ++started;
        gate.wait();
        return json(ctx.args()["n"]);
    });
    windows->set_command_handler(
        [&](platform::CommandInvocation inv) { return dispatch_command(app, table, std::move(inv)); });
    platform::WindowConfig config;
    config.label = "main";
    ASSERT_TRUE(windows->create_window(config));

    // invoke hands back the reply itself, so each slow call needs a thread of its own or the first
    // would block the test before the second began.
    auto first = std::async(std::launch::async, [&] { return windows->invoke("main", "slow", json{{"n", 1}}); });
    auto second = std::async(std::launch::async, [&] { return windows->invoke("main", "slow", json{{"n", 2}}); });
    while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both slow calls are held at the gate here. The health check has to come before
    // release.set_value(), or it would prove nothing about delay.
    auto health = windows->invoke("main", "get_health");
    ASSERT_TRUE(health && health->ok);
    release.set_value();
    // The different values of n show that each caller gets the reply to its own call.
    EXPECT_EQ(first.get()->value, 1);
    EXPECT_EQ(second.get()->value, 2);
    app->runtime->shutdown();
}

// Commands that wait for minutes run on threads of their own: with more of them waiting than
// the pool has workers, a pool command still replies, and the runtime's end waits for them.
TEST(CommandTableWaiting, LongWaitsLeaveThePoolFree) {
    auto windows = std::make_shared<FakeWindowSystem>();
    auto app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;
    // Two workers against three waiting calls: if the waits took pool threads, the third could not
    // start.
    app->runtime = std::make_shared<AsyncRuntime>(2);
    commands::CommandTable table;
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0;
    // The count changes under the mutex that the test's wait also holds, so a change cannot slip
    // in between its check and its sleep.
    table.add_waiting("wait", [&](CommandContext& ctx) -> CommandResult {
        {
            std::lock_guard lock(mutex);
            ++waiting;
        }
        cv.notify_all();
        // Blocks until the ending signal is set or five minutes pass; the test sets it, so the
        // long limit is not reached.
        ctx.app().ending->wait_for(std::chrono::minutes(5));
        return json("ended");
    });
    table.add_async("quick", [](CommandContext&) -> CommandResult { return json("quick"); });
    windows->set_command_handler(
        [&](platform::CommandInvocation inv) { return dispatch_command(app, table, std::move(inv)); });
    platform::WindowConfig config;
    config.label = "main";
    ASSERT_TRUE(windows->create_window(config));

    std::vector<std::future<std::optional<platform::fake::Reply>>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::async(std::launch::async, [&] { return windows->invoke("main", "wait"); }));
    bool all_waiting = false;
    {
        std::unique_lock lock(mutex);
        // The limit turns a third wait that never starts into a failed check, where a wait without
        // one would hang the test.
        all_waiting = cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == 3; });
    }
    EXPECT_TRUE(all_waiting) << "the three waits run at once";
    // Skipped when the waits did not all start, since the quick call might then find no free
    // worker and block.
    if (all_waiting) {
        auto quick = windows->invoke("main", "quick");
        EXPECT_TRUE(quick && quick->ok && quick->value == "quick") << "a pool command replies meanwhile";
    }
    // The signal must come before shutdown, which waits for the waiting commands; in the other
    // order it would sit out their five minutes.
    app->ending->set();
    app->runtime->shutdown();
    for (auto& w : waits) EXPECT_EQ(w.get()->value, "ended");
}

TEST(RequireWebviewWindow, FailsWithoutAWindow) {
    auto windows = std::make_shared<FakeWindowSystem>();
    auto app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;
    platform::CommandInvocation inv;
    // Only the command is filled in and no window was created, so there is nothing for the context
    // to resolve.
    inv.command = "set_own_window_frame";
    CommandContext ctx(app, inv);
    auto window = ctx.require_webview_window();
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), json("current webview is not a WebviewWindow"));
}

}  // namespace
}  // namespace qvx::lib
