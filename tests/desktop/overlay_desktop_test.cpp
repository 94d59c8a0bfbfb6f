// The overlay windows of the real program under Xvfb and openbox: the result
// pop-up beside the window the user types in, on top, while that window keeps
// the keyboard focus; the recording overlay at the cursor in its processing
// state; and that the overlays share the main window's web process, each window made once.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;

struct Target {
    std::string id;
    WindowGeometry geometry;
};

// An xterm in the top-left corner that has the keyboard focus, the pointer inside it.
Target start_focused_terminal(DesktopHarness& h) {
    h.spawn({"xterm", "-T", "typing-target", "-geometry", "40x8+0+0"}, "tools.log");
    std::vector<std::string> ids;
    EXPECT_TRUE(wait_until([&] { return !(ids = h.visible_windows("^typing-target$")).empty(); }, 20s));
    if (ids.empty()) return {};
    Target t{ids[0], {}};
    h.run_tool({"xdotool", "windowactivate", "--sync", t.id});
    EXPECT_TRUE(wait_until([&] { return h.active_window() == t.id; }, 10s));
    t.geometry = h.window_geometry(t.id).value_or(WindowGeometry{});
    h.run_tool({"xdotool", "mousemove", std::to_string(t.geometry.x + 40), std::to_string(t.geometry.y + 30)});
    return t;
}

bool has_state(DesktopHarness& h, const std::string& id, const std::string& state) {
    return h.run_tool({"xprop", "-id", id, "_NET_WM_STATE"}).output.find(state) != std::string::npos;
}

TEST_F(DesktopTest, ResultPopupOpensBesideTheTargetOnTopWhileTheTargetKeepsTheFocus) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout))
        << harness_.diagnostics();
    Target target = start_focused_terminal(harness_);
    ASSERT_FALSE(target.id.empty());

    auto shown = harness_.invoke("show_result_overlay",
                                 {{"text", "An answer in a pop-up"}, {"position", "cursor"}, {"durationSecs", 0}});
    ASSERT_TRUE(shown.ok) << shown.value.dump() << harness_.diagnostics();

    std::vector<std::string> overlays;
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 20s))
        << harness_.diagnostics();
    const std::string popup = overlays[0];
    // Right of the window the user works in, 20 px clear of it, at the pointer's height; the
    // window manager may still be placing it when it maps.
    const int want_x = target.geometry.x + target.geometry.width + 20;
    const int want_y = std::max(20, target.geometry.y + 30);
    WindowGeometry g;
    EXPECT_TRUE(wait_until(
        [&] {
            g = harness_.window_geometry(popup).value_or(WindowGeometry{});
            return std::abs(g.x - want_x) <= 2 && std::abs(g.y - want_y) <= 2;
        },
        20s))
        << "at " << g.x << "," << g.y << ", expected " << want_x << "," << want_y;
    EXPECT_EQ(g.width, 296);  // 21 characters: 7.5 x 21 + 54 logical px at the pop-up scale 1.4

    EXPECT_TRUE(has_state(harness_, popup, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_state(harness_, popup, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(harness_.active_window(), target.id);

    // Its page shows the answer.
    json shown_text;
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                shown_text = harness_.execute_in_page(
                    "result-overlay",
                    "const e = document.querySelector('[data-testid=\"result-text\"]'); return e ? e.textContent : null;");
            } catch (const WebDriverError&) {
                return false;
            }
            return shown_text == "An answer in a pop-up";
        },
        20s))
        << shown_text.dump() << harness_.diagnostics();

    // Closing it parks it; the target still types.
    ASSERT_TRUE(harness_.invoke("close_result_overlay").ok);
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 10s));
    EXPECT_EQ(harness_.active_window(), target.id);
}

TEST_F(DesktopTest, ProcessingStateShowsAtTheCursorAndGoesWhenItEnds) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout))
        << harness_.diagnostics();
    Target target = start_focused_terminal(harness_);
    ASSERT_FALSE(target.id.empty());

    ASSERT_TRUE(harness_.invoke("show_recording_overlay", {{"cursorX", 700}, {"cursorY", 400}}).ok)
        << harness_.diagnostics();
    ASSERT_TRUE(harness_.invoke("set_overlay_processing").ok);
    std::vector<std::string> overlays;
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 20s));
    WindowGeometry g;
    // The processing box is 140 x 60 logical px at scale 1.4, at the point (moved by the box change).
    EXPECT_TRUE(wait_until(
        [&] {
            g = harness_.window_geometry(overlays[0]).value_or(WindowGeometry{});
            return g.width == 196 && g.height == 84 && std::abs(g.x - (700 + 42)) <= 2 && std::abs(g.y - 400) <= 2;
        },
        20s))
        << g.width << "x" << g.height << " at " << g.x << "," << g.y;
    EXPECT_EQ(harness_.active_window(), target.id);

    ASSERT_TRUE(harness_.invoke("hide_recording_overlay").ok);
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 10s));
    EXPECT_EQ(harness_.active_window(), target.id);
}

// ---------------------------------------------------------------- footprint
// What the overlays cost in memory is a figure: startup_bench prints it beside the main
// window's alone. Here: they add no web process and each window is made once.

std::vector<int> tree_of(int root) {
    std::vector<int> pids{root};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        // Children from /proc/PID/task/*/children.
        std::string task_dir = "/proc/" + std::to_string(pids[i]) + "/task";
        if (DIR* d = ::opendir(task_dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(task_dir + "/" + e->d_name + "/children");
                int child = 0;
                while (in >> child) {
                    if (std::find(pids.begin(), pids.end(), child) == pids.end()) pids.push_back(child);
                }
            }
            ::closedir(d);
        }
    }
    return pids;
}

int web_processes_of(int root) {
    int count = 0;
    for (int pid : tree_of(root)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("WebKitWebProces", 0) == 0) ++count;
    }
    return count;
}

// Shows the result and the recording overlays once; each show returns once its page has
// taken the payload.
void show_each_overlay(DesktopHarness& h) {
    auto result = h.invoke("show_result_overlay", {{"text", "x"}, {"position", "cursor"}, {"durationSecs", 0}});
    ASSERT_TRUE(result.ok) << result.value.dump() << h.diagnostics();
    ASSERT_TRUE(h.invoke("hide_result_overlay").ok);
    auto recording = h.invoke("show_recording_overlay", {{"cursorX", 300}, {"cursorY", 300}});
    ASSERT_TRUE(recording.ok) << recording.value.dump() << h.diagnostics();
    ASSERT_TRUE(h.invoke("hide_recording_overlay").ok);
}

std::vector<std::string> routes_of(const std::vector<std::pair<std::string, std::string>>& pages) {
    std::vector<std::string> routes;
    for (const auto& page : pages) routes.push_back(page.second);
    std::sort(routes.begin(), routes.end());
    return routes;
}

TEST(OverlayFootprint, EveryOverlayCostsLittleAndSharesTheMainWebProcess) {
    int main_only_web_processes = 0;
    {
        HarnessOptions options;
        options.extra_env = {"QVX_OVERLAY_PREWARM=0"};
        DesktopHarness h(options);
        h.start();
        ASSERT_TRUE(wait_until([&] { return h.page_visibility() == "visible"; }, kStartupTimeout)) << h.diagnostics();
        ASSERT_TRUE(wait_until([&] { return h.log_text().find("Overlay pre-warm switched off") != std::string::npos; },
                               kStartupTimeout));
        EXPECT_TRUE(h.other_pages().empty()) << "no overlay before its first use";
        main_only_web_processes = web_processes_of(h.program_pid());
        h.stop();
    }
    EXPECT_GE(main_only_web_processes, 1);

    DesktopHarness h;
    h.start();
    ASSERT_TRUE(wait_until([&] { return h.page_visibility() == "visible"; }, kStartupTimeout)) << h.diagnostics();
    ASSERT_TRUE(wait_until([&] { return h.log_text().find("Overlay windows pre-warmed") != std::string::npos; },
                           kStartupTimeout))
        << h.diagnostics();
    // Each overlay has its one window, made ahead of its first use (its route is known once its
    // page has committed).
    const std::vector<std::string> every_overlay{"audio-preview",     "chat-overlay",      "paste-trigger-overlay",
                                                 "prompt-overlay",    "recording-overlay", "result-overlay"};
    std::vector<std::pair<std::string, std::string>> prewarmed;
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                prewarmed = h.other_pages();
            } catch (const WebDriverError&) {
                return false;
            }
            return routes_of(prewarmed) == every_overlay;
        },
        kStartupTimeout))
        << ::testing::PrintToString(prewarmed);
    show_each_overlay(h);
    // Showing them made no window anew: the same pages, in the same web process as the main window's.
    EXPECT_EQ(h.other_pages(), prewarmed);
    EXPECT_EQ(web_processes_of(h.program_pid()), main_only_web_processes);
    h.stop();
}

}  // namespace
}  // namespace qvx::desktop_test
