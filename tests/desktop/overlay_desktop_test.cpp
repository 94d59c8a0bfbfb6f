// The overlay windows of the real program under Xvfb and openbox: the result
// pop-up beside the window the user types in, on top, while that window keeps
// the keyboard focus; the recording overlay at the cursor in its processing
// state; and what the overlays cost in memory and web processes.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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
    auto g = harness_.window_geometry(popup);
    ASSERT_TRUE(g);
    // Right of the window the user works in, 20 px clear of it, at the pointer's height.
    EXPECT_NEAR(g->x, target.geometry.x + target.geometry.width + 20, 2);
    EXPECT_NEAR(g->y, std::max(20, target.geometry.y + 30), 2);
    EXPECT_EQ(g->width, 296);  // 21 characters: 7.5 x 21 + 54 logical px at the pop-up scale 1.4

    EXPECT_TRUE(has_state(harness_, popup, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_state(harness_, popup, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(harness_.active_window(), target.id);

    const std::string log = harness_.log_text();
    EXPECT_NE(log.find("Result overlay shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("soft retry"), std::string::npos) << log;  // the page answered the first send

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
    ASSERT_TRUE(wait_until(
        [&] {
            g = harness_.window_geometry(overlays[0]).value_or(WindowGeometry{});
            return g.width == 196;
        },
        10s));
    EXPECT_EQ(g.height, 84);
    EXPECT_NEAR(g.x, 700 + 42, 2);
    EXPECT_NEAR(g.y, 400, 2);
    EXPECT_EQ(harness_.active_window(), target.id);

    ASSERT_TRUE(harness_.invoke("hide_recording_overlay").ok);
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 10s));
    EXPECT_EQ(harness_.active_window(), target.id);
}

// ---------------------------------------------------------------- footprint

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

struct Footprint {
    long pss_kib = 0;
    int web_processes = 0;
};

Footprint measure(int root) {
    Footprint f;
    for (int pid : tree_of(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value = 0;
        std::string unit;
        std::string line;
        while (std::getline(rollup, line)) {
            std::istringstream in(line);
            if (in >> key >> value >> unit && key == "Pss:") f.pss_kib += value;
        }
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("WebKitWebProces", 0) == 0) ++f.web_processes;
    }
    return f;
}

// Shows the result and the recording overlays once, so their pages have rendered.
void show_each_overlay(DesktopHarness& h) {
    ASSERT_TRUE(h.invoke("show_result_overlay", {{"text", "x"}, {"position", "cursor"}, {"durationSecs", 0}}).ok);
    ASSERT_TRUE(h.invoke("hide_result_overlay").ok);
    ASSERT_TRUE(h.invoke("show_recording_overlay", {{"cursorX", 300}, {"cursorY", 300}}).ok);
    ASSERT_TRUE(h.invoke("hide_recording_overlay").ok);
}

TEST(OverlayFootprint, EveryOverlayCostsLittleAndSharesTheMainWebProcess) {
    Footprint main_only, with_overlays;
    {
        HarnessOptions options;
        options.extra_env = {"QVX_OVERLAY_PREWARM=0"};
        DesktopHarness h(options);
        h.start();
        ASSERT_TRUE(wait_until([&] { return h.page_visibility() == "visible"; }, kStartupTimeout)) << h.diagnostics();
        ASSERT_TRUE(wait_until([&] { return h.log_text().find("Overlay pre-warm switched off") != std::string::npos; },
                               kStartupTimeout));
        main_only = measure(h.program_pid());
        h.stop();
    }
    {
        DesktopHarness h;
        h.start();
        ASSERT_TRUE(wait_until([&] { return h.page_visibility() == "visible"; }, kStartupTimeout)) << h.diagnostics();
        ASSERT_TRUE(wait_until([&] { return h.log_text().find("Overlay windows pre-warmed") != std::string::npos; },
                               kStartupTimeout))
            << h.diagnostics();
        show_each_overlay(h);
        EXPECT_NE(h.log_text().find("[prewarm] paste-trigger overlay created"), std::string::npos);
        with_overlays = measure(h.program_pid());
        h.stop();
    }
    const double ratio = double(with_overlays.pss_kib) / double(std::max(1L, main_only.pss_kib));
    std::printf("[footprint] main window only: PSS %.1f MiB, %d web processes\n", main_only.pss_kib / 1024.0,
                main_only.web_processes);
    std::printf("[footprint] with the recording, result and paste-trigger overlays: PSS %.1f MiB, %d web processes "
                "(%.2fx)\n",
                with_overlays.pss_kib / 1024.0, with_overlays.web_processes, ratio);
    EXPECT_LE(ratio, 1.5);
    EXPECT_LE(with_overlays.web_processes, main_only.web_processes);
    EXPECT_GE(main_only.web_processes, 1);
}

}  // namespace
}  // namespace qvx::desktop_test
