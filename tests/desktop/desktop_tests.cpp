// The real program under Xvfb, driven through WebKitWebDriver.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

#ifndef QVX_DESKTOP_VERSION
#error "QVX_DESKTOP_VERSION must give the program's version"
#endif
#ifndef QVX_DESKTOP_BUILD_KIND
#error "QVX_DESKTOP_BUILD_KIND must give the build kind (debug or release)"
#endif

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;

std::string expected_build_kind() {
    // Set when QVX_DESKTOP_PROGRAM points at a build of another kind.
    if (const char* kind = std::getenv("QVX_DESKTOP_BUILD_KIND")) return kind;
    return QVX_DESKTOP_BUILD_KIND;
}

// "YYYY-MM-DDTHH:MM:SS.mmm LEVEL " with LEVEL one of TRACE, DEBUG, " INFO", " WARN", ERROR.
bool has_log_layout(std::string_view line) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd ";
    if (line.size() < shape.size() + 6) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    std::string_view level = line.substr(shape.size(), 6);
    return level == "TRACE " || level == "DEBUG " || level == " INFO " || level == " WARN " || level == "ERROR ";
}

// The page has run its start-up sequence (texts, settings, window records handed over).
bool page_started(DesktopHarness& harness) {
    return wait_until(
        [&] {
            return harness.execute("var w = document.querySelector('.window');"
                                   "return !!w && w.dataset.ready === 'true';") == true;
        },
        kStartupTimeout);
}

bool log_has(DesktopHarness& harness, const std::string& needle) {
    return harness.log_text().find(needle) != std::string::npos;
}

TEST_F(DesktopTest, MainPageComesFromTheAssetSchemeAndAnswersHealth) {
    EXPECT_EQ(harness_.current_url().rfind("qvx://localhost/", 0), 0u) << harness_.current_url();

    InvokeResult health = harness_.invoke("get_health");
    ASSERT_TRUE(health.ok) << health.value.dump();
    EXPECT_EQ(health.value, json({{"status", "ok"}, {"version", QVX_DESKTOP_VERSION}}));
}

TEST_F(DesktopTest, UnknownCommandRejects) {
    InvokeResult result = harness_.invoke("get_healthx");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.value, "command get_healthx not found");
}

// Raw messages on the wire, below the page's bridge module: a spy in front of
// window.__qvxNative records what the native side sends back.
TEST_F(DesktopTest, BridgeAnswersRawInvokesAndSurvivesGarbage) {
    json replies = harness_.execute_async(R"JS(
const done = arguments[arguments.length - 1];
const seen = {};
const forward = window.__qvxNative;
window.__qvxNative = (m) => { if (m && m.kind === 'reply' && m.id >= 9000) seen[m.id] = m; else forward(m); };
const ipc = window.webkit.messageHandlers.ipc;
ipc.postMessage('not json at all');
ipc.postMessage(JSON.stringify({ kind: 'teleport' }));
ipc.postMessage(JSON.stringify({ kind: 'invoke', id: 9001, cmd: 'get_health' }));
ipc.postMessage(JSON.stringify({ kind: 'invoke', id: 9002, args: {} }));
ipc.postMessage({ kind: 'invoke', id: 9003, cmd: 'get_health', args: {} });
ipc.postMessage(JSON.stringify({ kind: 'invoke', id: 9004, cmd: 'no_such_command', args: {} }));
const started = Date.now();
(function check() {
  if (Object.keys(seen).length >= 4 || Date.now() - started > 10000) { window.__qvxNative = forward; done(seen); }
  else setTimeout(check, 20);
})();
)JS");
    const json health = {{"status", "ok"}, {"version", QVX_DESKTOP_VERSION}};
    struct Case {
        const char* id;
        bool ok;
        json value;
    };
    const Case cases[] = {
        {"9001", true, health},  // no args: the command gets {}
        {"9002", false, "invalid invoke message: `cmd` must be a non-empty string"},
        {"9003", true, health},  // an object posted as is, not as JSON text
        {"9004", false, "command no_such_command not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(replies.contains(c.id)) << replies.dump();
        const json& reply = replies[c.id];
        EXPECT_EQ(reply.value("ok", !c.ok), c.ok);
        EXPECT_EQ(reply["value"], c.value);
    }
    // Garbage is logged and dropped; the bridge keeps answering.
    EXPECT_TRUE(harness_.invoke("get_health").ok);
    EXPECT_TRUE(log_has(harness_, "[ipc] ignored a message from 'main': not JSON"));
}

TEST_F(DesktopTest, AssetsCarryThePolicyAndItHoldsInThePage) {
    const std::string policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: qvx://localhost; connect-src 'self' ipc:; font-src 'self'; "
        "media-src 'self' data: blob: qvx://localhost; object-src 'none'; base-uri 'self'; form-action 'self'";
    json answer = harness_.execute_async(R"JS(
const done = arguments[arguments.length - 1];
const probe = (path) => fetch(path).then(
  (r) => ({ status: r.status, csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') }),
  (e) => ({ error: String(e) }));
Promise.all([probe('/'), probe('/no-such-file.js')]).then(done);
)JS");
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_EQ(answer[0].value("status", 0), 200) << answer.dump();
    EXPECT_EQ(answer[0].value("csp", ""), policy);
    EXPECT_EQ(answer[0].value("type", "").rfind("text/html", 0), 0u) << answer.dump();
    EXPECT_EQ(answer[1].value("status", 0), 404) << answer.dump();

    // The policy is in force: an inline script the page adds does not run.
    json inline_ran = harness_.execute(
        "const s = document.createElement('script'); s.textContent = 'window.__qvxInlineRan = true';"
        "document.head.appendChild(s); return window.__qvxInlineRan === true;");
    EXPECT_EQ(inline_ran, false);
}

TEST_F(DesktopTest, NavigationGuardBlocksRemotePagesAndAllowsBlank) {
    harness_.navigate("https://example.com/");
    const std::string blocked = " WARN [nav-guard] blocked navigation of 'main' to scheme 'https'";
    EXPECT_TRUE(wait_until([&] { return log_has(harness_, blocked); }, 10s)) << harness_.log_text();
    EXPECT_EQ(harness_.current_url().rfind("qvx://localhost/", 0), 0u) << harness_.current_url();

    harness_.navigate("about:blank");
    EXPECT_TRUE(wait_until([&] { return harness_.current_url() == "about:blank"; }, 10s)) << harness_.current_url();
}

TEST_F(DesktopTest, LogLinesHaveTheLayoutAndTheStartBanner) {
    const std::string banner =
        "=== Quorvalentix " QVX_DESKTOP_VERSION " (" + expected_build_kind() + " build) starting ===";
    ASSERT_TRUE(wait_until([&] { return log_has(harness_, banner); }, 10s)) << harness_.log_text();

    std::istringstream lines(harness_.log_text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(has_log_layout(line)) << "line " << count << ": " << line;
    }
}

std::string describe(const std::optional<WindowGeometry>& g) {
    if (!g) return "(none)";
    return std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
           std::to_string(g->y);
}

// With the set-up wizard dismissed, so nothing else changes the window while the
// test handles it.
class QuietMainWindowTest : public DesktopTest {
protected:
    static HarnessOptions quiet() {
        HarnessOptions options;
        options.prepare_home = [](const std::filesystem::path& home) {
            std::filesystem::create_directories(home / ".quorvalentix");
            std::ofstream(home / ".quorvalentix" / "settings.json") << R"({"setup_wizard_dismissed": true})";
        };
        return options;
    }
    QuietMainWindowTest() : DesktopTest(quiet()) {}
};

// The panel's window is fitted to its content: nothing of the panel is hidden below, or the
// window reaches the bottom of the screen (1280 x 800, a margin of 8) and the rest scrolls; read
// once the page has been laid out at the window's size.
bool panel_fitted(DesktopHarness& harness, const std::string& id, std::optional<WindowGeometry>& g, json& panel) {
    g = harness.window_geometry(id);
    panel = harness.execute(
        "const p = document.getElementById('panel');"
        "return {scroll: p.scrollHeight, client: p.clientHeight, badge: !!document.getElementById('pause-badge'),"
        "        width: window.innerWidth, height: window.innerHeight};");
    if (!g || !panel.is_object()) return false;
    if (panel["width"] != g->width || panel["height"] != g->height) return false;
    const bool all_shown = panel["scroll"].get<int>() <= panel["client"].get<int>() + 1;
    const bool fills_room = g->y + g->height >= 800 - 8 - 1;
    return all_shown || fills_room;
}

// The page's own title bar drives the frameless main window: a real mouse drag
// moves it, a double click maximises and restores it, its button minimises it.
TEST_F(QuietMainWindowTest, FramelessTitleBarMovesMaximizesAndMinimizes) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
    ASSERT_TRUE(page_started(harness_));
    auto ids = harness_.visible_windows("^Quorvalentix$");
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    std::optional<WindowGeometry> start;
    json panel;
    // Room to travel (200, 100) on the 1280 x 800 screen, the panel's whole height included: a window
    // whose content would reach below the screen is fitted to the room below its top edge. Start once
    // the window stands there at that width with its height fitted to the panel.
    harness_.run_tool({"xdotool", "windowsize", id, "820", "300"});
    harness_.run_tool({"xdotool", "windowmove", id, "100", "0"});
    ASSERT_TRUE(wait_until(
        [&] {
            return panel_fitted(harness_, id, start, panel) && start->x == 100 && start->y == 0 &&
                   start->width == 820;
        },
        20s))
        << describe(start) << " " << panel.dump();

    // A point inside an element of the page (40 px in, or its centre), on the screen.
    auto on_screen = [&](const char* element_id) {
        json rect = harness_.execute(
            "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
            // Inside the zoomed page (the interface scale) rectangles may come unzoomed.
            "const s = document.querySelector('.scaled');"
            "const k = s ? window.innerWidth / s.getBoundingClientRect().width : 1;"
            "return [Math.round((r.left + Math.min(40, r.width / 2)) * k), Math.round((r.top + r.height / 2) * k)];",
            json::array({element_id}));
        auto g = harness_.window_geometry(id);
        return std::pair<int, int>{g->x + rect[0].get<int>(), g->y + rect[1].get<int>()};
    };
    // Press on the title bar; once the page has taken the press, the program's answer to a later
    // call comes after it began the window manager's move from that point (messages from the page
    // are handled in order). Then travel (200, 100): the window follows the pointer from there.
    auto [grab_x, grab_y] = on_screen("titlebar-drag");
    harness_.execute("window.__titlePresses = 0; document.getElementById('titlebar-drag')"
                     ".addEventListener('mousedown', () => window.__titlePresses++, {capture: true}); return true;");
    harness_.run_tool({"xdotool", "mousemove", std::to_string(grab_x), std::to_string(grab_y), "mousedown", "1"});
    ASSERT_TRUE(wait_until([&] { return harness_.execute("return window.__titlePresses;") == 1; }, 20s));
    ASSERT_TRUE(harness_.invoke("get_trigger_pause_state").ok);
    for (int step = 1; step <= 10; ++step) {
        harness_.run_tool(
            {"xdotool", "mousemove", std::to_string(grab_x + 20 * step), std::to_string(grab_y + 10 * step)});
    }
    const WindowGeometry target{start->x + 200, start->y + 100, start->width, start->height};
    std::optional<WindowGeometry> moved;
    // The window manager follows the pointer it holds from the move's start; a motion that came
    // before it took hold of the pointer is made again (the last one is always at the end point).
    const bool followed = wait_until(
        [&] {
            moved = harness_.window_geometry(id);
            if (moved == target) return true;
            harness_.run_tool({"xdotool", "mousemove", std::to_string(grab_x + 199), std::to_string(grab_y + 99)});
            harness_.run_tool({"xdotool", "mousemove", std::to_string(grab_x + 200), std::to_string(grab_y + 100)});
            return false;
        },
        20s);
    harness_.run_tool({"xdotool", "mouseup", "1"});
    ASSERT_TRUE(followed) << "window at " << describe(moved) << ", expected " << describe(target);

    auto double_click_title = [&] {
        harness_.execute("document.getElementById('titlebar-drag')"
                         ".dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;");
    };
    double_click_title();
    WindowGeometry screen{0, 0, 1280, 800};
    EXPECT_TRUE(wait_until([&] { return harness_.window_geometry(id) == screen; }, 20s));
    double_click_title();
    EXPECT_TRUE(wait_until([&] { return harness_.window_geometry(id) == target; }, 20s))
        << "restored to " << describe(harness_.window_geometry(id)) << ", was " << describe(target);

    // The minimise button, clicked once the page has it under the pointer (the restored window
    // may still be settling when the pointer first gets there).
    ASSERT_TRUE(wait_until(
        [&] {
            auto [minimize_x, minimize_y] = on_screen("titlebar-minimize");
            harness_.run_tool({"xdotool", "mousemove", std::to_string(minimize_x), std::to_string(minimize_y)});
            return harness_.execute("return document.getElementById('titlebar-minimize').matches(':hover');") == true;
        },
        20s));
    harness_.run_tool({"xdotool", "click", "1"});
    EXPECT_TRUE(wait_until([&] { return harness_.page_visibility() == "hidden"; }, 20s));
    EXPECT_TRUE(harness_.visible_windows("^Quorvalentix$").empty());
}

// The window opens at 545 x 200; the page fits its height to the panel's content, within the room below
// the window's top edge, and follows the content when a banner comes.
TEST_F(QuietMainWindowTest, ThePanelOpensFittedToItsContentAndFollowsIt) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
    ASSERT_TRUE(page_started(harness_));
    auto ids = harness_.visible_windows("^Quorvalentix$");
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    auto fitted = [&](std::optional<WindowGeometry>& g, json& panel) { return panel_fitted(harness_, id, g, panel); };
    std::optional<WindowGeometry> g;
    json panel;
    ASSERT_TRUE(wait_until([&] { return fitted(g, panel) && g->height > 200; }, 10s))
        << describe(g) << " " << panel.dump();
    const int first_height = g->height;
    EXPECT_LE(g->y + g->height, 800);

    // A banner comes and goes: the window follows (or stays at the bottom of the screen).
    ASSERT_TRUE(harness_.invoke("set_triggers_paused", {{"paused", true}}).ok);
    EXPECT_TRUE(wait_until([&] { return fitted(g, panel) && panel["badge"] == true; }, 10s))
        << describe(g) << " " << panel.dump();
    EXPECT_GE(g->height, first_height);
    ASSERT_TRUE(harness_.invoke("set_triggers_paused", {{"paused", false}}).ok);
    EXPECT_TRUE(wait_until([&] { return fitted(g, panel) && panel["badge"] == false; }, 10s))
        << describe(g) << " " << panel.dump();
    std::printf("[ fit ] opened %d px tall, with the pause banner and without: %s\n", first_height, describe(g).c_str());
}

TEST_F(DesktopTest, ClosingMainWithCloseOnXEndsTheProgram) {
    pid_t program = harness_.program_pid();
    ASSERT_NE(program, 0);
    // The start-up sequence hands the saved (false) value over first.
    ASSERT_TRUE(page_started(harness_));
    ASSERT_TRUE(harness_.invoke("set_close_on_x", {{"close", true}}).ok);
    try {
        harness_.execute("window.qvx.close(); return true;");
    } catch (const WebDriverError&) {
        // the program may be gone before the script's answer
    }
    EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 15s));
}

// The frameless main window moves by its title bar while the button is held, and
// only then: a click leaves it where it is however the pointer moves afterwards.
TEST_F(DesktopTest, TheTitleBarMovesTheWindowWhileTheButtonIsHeldAndAClickMovesNothing) {
    ASSERT_TRUE(page_started(harness_));
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
    auto main_window = harness_.wait_for_window("^Quorvalentix$");
    ASSERT_TRUE(main_window);
    // Another window the window manager moves on request: once its move is done, the
    // window manager has handled every pointer motion sent before it.
    harness_.spawn({"xterm", "-geometry", "20x2+600+600", "-T", "qvx-drag-probe"}, "probe.log");
    auto probe = harness_.wait_for_window("^qvx-drag-probe$");
    ASSERT_TRUE(probe);
    int probe_x = 600;
    auto settle = [&] {
        probe_x = probe_x == 600 ? 620 : 600;
        harness_.run_tool({"xdotool", "windowmove", "--sync", *probe, std::to_string(probe_x), "600"});
    };
    auto pointer = [&](int x, int y) { harness_.run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); };
    ASSERT_TRUE(harness_.activate_window(*main_window));
    auto start = harness_.window_geometry(*main_window);
    ASSERT_TRUE(start);
    json bar = harness_.execute(
        "var r = document.querySelector('#titlebar-drag').getBoundingClientRect();"
        "return {x: Math.round(r.left + 30), y: Math.round(r.top + r.height / 2)};");
    const int grab_x = start->x + bar["x"].get<int>();
    const int grab_y = start->y + bar["y"].get<int>();

    // A click, then the pointer moves away: the window stays.
    pointer(grab_x, grab_y);
    harness_.run_tool({"xdotool", "click", "1"});
    pointer(grab_x + 160, grab_y + 90);
    pointer(grab_x + 170, grab_y + 100);
    settle();
    EXPECT_EQ(harness_.window_geometry(*main_window), start);

    // Press, move, release: the window follows while the button is held.
    ASSERT_TRUE(harness_.activate_window(*main_window));
    start = harness_.window_geometry(*main_window);
    ASSERT_TRUE(start);
    pointer(grab_x, grab_y);
    harness_.run_tool({"xdotool", "mousedown", "1"});
    int nudge = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            // The move starts once the page's request arrives; nudge until it has.
            pointer(grab_x + 20 + (nudge++ % 2), grab_y + 10);
            settle();
            auto g = harness_.window_geometry(*main_window);
            return g && g->x != start->x;
        },
        10s));
    pointer(grab_x + 120, grab_y + 70);
    settle();
    harness_.run_tool({"xdotool", "mouseup", "1"});
    settle();
    auto moved = harness_.window_geometry(*main_window);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x - start->x, 120);
    EXPECT_EQ(moved->y - start->y, 70);

    // Released: moving the pointer on moves nothing.
    pointer(grab_x + 300, grab_y + 250);
    pointer(grab_x + 310, grab_y + 260);
    settle();
    EXPECT_EQ(harness_.window_geometry(*main_window), moved);
}

// A second start hands over to the running copy, by the session bus or, with
// no bus, by the lock socket, and the running copy shows its main window.
class SecondStartTest : public DesktopTest, public ::testing::WithParamInterface<bool> {
protected:
    SecondStartTest() : DesktopTest(HarnessOptions{GetParam()}) {}
};

TEST_P(SecondStartTest, ShowsTheRunningMainWindow) {
    // The splash page closes the splash and shows the main window.
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));

    // Closing the main window keeps the program running with the window hidden.
    harness_.execute("window.qvx.close(); return true;");
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "hidden"; }, 10s));
    EXPECT_TRUE(harness_.visible_windows("^Quorvalentix$").empty());

    EXPECT_EQ(harness_.run_second_instance({"--minimized"}), 0);
    EXPECT_TRUE(wait_until(
        [&] { return log_has(harness_, "[single-instance] another start handed over 1 argument(s)"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, 10s));
    EXPECT_FALSE(harness_.visible_windows("^Quorvalentix$").empty());
}

INSTANTIATE_TEST_SUITE_P(Handover, SecondStartTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SessionBus") : std::string("LockSocket");
                         });

}  // namespace
}  // namespace qvx::desktop_test
