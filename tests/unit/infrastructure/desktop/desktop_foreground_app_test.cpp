// The program in front and the window list, read from a desktop the test lays out.
#include <gtest/gtest.h>

#include <algorithm>

#include "infrastructure/desktop/desktop_foreground_app.hpp"
#include "platform/fake/fake_desktop.hpp"

namespace qvx::infrastructure::desktop {
namespace {

using platform::DesktopWindow;
using platform::ScreenRect;

constexpr std::int64_t kOwnPid = 4242;

// Builds a window that passes the listing filters: mapped, titled, top-level and with a program
// name. A test can then spoil one property and know what excluded the window.
DesktopWindow app_window(platform::WindowId id, std::int64_t pid, std::string exe, ScreenRect rect = {10, 10, 800, 600}) {
    DesktopWindow w;
    w.id = id;
    w.pid = pid;
    w.executable = std::move(exe);
    w.title = "window " + std::to_string(id);
    w.rect = rect;
    w.mapped = true;
    return w;
}

class DesktopForegroundAppTest : public ::testing::Test {
protected:
    // Declared before provider, whose initialiser uses it. The test keeps this handle so that it
    // can change windows after the provider is made.
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
    std::shared_ptr<ForegroundAppProvider> provider = make_desktop_foreground_app(desktop, kOwnPid);
};

TEST_F(DesktopForegroundAppTest, ReportsTheActiveWindowsProgramAndWhetherItIsOurs) {
    EXPECT_FALSE(provider->detect_foreground_app()) << "no active window";
    desktop->put_window(app_window(1, 100, "gedit"));
    desktop->put_window(app_window(2, kOwnPid, "quorvalentix"));
    // With process 0 and no program name, this window must give no result when active, not an
    // entry with an empty name.
    desktop->put_window(app_window(3, 0, ""));
    desktop->set_active(1);
    auto info = provider->detect_foreground_app();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->app_name, "gedit");
    EXPECT_FALSE(info->is_fullscreen);
    EXPECT_FALSE(info->is_own_process);
    desktop->set_active(2);
    EXPECT_TRUE(provider->detect_foreground_app()->is_own_process);
    desktop->set_active(3);
    EXPECT_FALSE(provider->detect_foreground_app()) << "a window without a process";
}

// A window in the full-screen state counts at any size, here 100 by 100. Otherwise it must cover
// its own monitor without being maximised, and the desktop is excluded even with the full-screen
// state set.
TEST(WindowIsFullscreen, JudgesEachWindowAgainstTheMonitorItIsOn) {
    // The second monitor starts at x = 1920, right of the first. A 1280 by 1024 window fills it
    // there, but at x = 0 it falls short of 1920 by 1080.
    const std::vector<ScreenRect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* what;
        DesktopWindow window;
        bool fullscreen;
    };
    auto with = [](ScreenRect rect, auto change) {
        DesktopWindow w = app_window(1, 1, "x", rect);
        change(w);
        return w;
    };
    auto none = [](DesktopWindow&) {};
    const Case cases[] = {
        {"borderless window sized to the monitor", with({0, 0, 1920, 1080}, none), true},
        {"window on the second monitor covering it", with({1920, 0, 1280, 1024}, none), true},
        {"second-monitor-sized window on the first", with({0, 0, 1280, 1024}, none), false},
        {"ordinary window", with({100, 100, 800, 600}, none), false},
        {"maximised window covering the monitor", with({0, 0, 1920, 1080}, [](DesktopWindow& w) { w.maximized = true; }), false},
        {"the desktop", with({0, 0, 3200, 1080}, [](DesktopWindow& w) { w.desktop = true; w.fullscreen = true; }), false},
        {"window in the full-screen state", with({5, 5, 100, 100}, [](DesktopWindow& w) { w.fullscreen = true; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(window_is_fullscreen(c.window, monitors), c.fullscreen) << c.what;
}

// Windows are merged by process, not by name: process 100 has two windows and gives one gedit,
// process 101 gives the other.
TEST_F(DesktopForegroundAppTest, ListsOneNamePerProcessWithVisibleTitledTopLevelWindows) {
    desktop->put_window(app_window(1, 100, "gedit"));
    desktop->put_window(app_window(2, 100, "gedit"));
    desktop->put_window(app_window(3, 101, "gedit"));
    desktop->put_window(app_window(4, 200, "firefox-esr"));
    // This window and the next four each break one condition under a process id of their own, so a
    // filter that stops working adds a name that shows which one.
    auto hidden = app_window(5, 300, "hidden");
    hidden.mapped = false;
    auto untitled = app_window(6, 301, "untitled");
    untitled.title.clear();
    auto dialog = app_window(7, 302, "dialog");
    dialog.owned = true;
    auto tool = app_window(8, 303, "tool");
    tool.tool = true;
    auto unreadable = app_window(9, 304, "");
    for (auto& w : {hidden, untitled, dialog, tool, unreadable}) desktop->put_window(w);
    desktop->put_window(app_window(10, kOwnPid, "quorvalentix"));
    auto names = provider->list_visible_window_apps();
    // Sorting frees the check from the provider's order and still keeps the second gedit.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"firefox-esr", "gedit", "gedit"}));
}

}  // namespace
}  // namespace qvx::infrastructure::desktop
