// Which of the program's windows holds the cursor, on the fake window system and
// desktop: the edges, the parked and hidden windows, and the main window's state.
#include <gtest/gtest.h>

#include <utility>

#include "commands/overlays/own_windows_at_cursor.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_window_system.hpp"

namespace qvx::commands::overlays {
namespace {

// Places labelled fake windows and a fake cursor, then checks which flags the lookup sets. The
// constructor hangs both fakes on one app handle, which the lookup gets as its only argument. A
// test first puts its windows, then asks about points; the handles it keeps let it move, hide or
// minimise a window between questions.
struct OwnWindowsScene {
    state::AppHandlePtr app = std::make_shared<state::AppHandle>();
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();

    OwnWindowsScene() {
        app->platform.windows = windows;
        app->platform.desktop = desktop;
    }
    std::shared_ptr<platform::WebWindow> put(const std::string& label, platform::Position at, platform::Size size,
                                             bool visible = true) {
        platform::WindowConfig config;
        config.label = label;
        auto window = *windows->create_window(config);
        (void)window->set_position(at);
        (void)window->set_size(size);
        if (visible) (void)window->show();
        return window;
    }
    application::delivery::OwnWindowsAtCursor at(int x, int y) {
        // The cursor has to be set first, because the lookup takes no point of its own.
        desktop->set_cursor(std::make_pair(x, y));
        return own_windows_at_cursor(*app);
    }
};

TEST(OwnWindowsAtCursor, TheOuterRectangleCountsLeftAndTopInRightAndBottomOut) {
    OwnWindowsScene scene;
    scene.put("paste-trigger-overlay", {100, 100}, {320, 60});
    struct Point {
        int x, y;
        bool inside;
    };
    // From 100, a width of 320 covers x 100 to 419 and a height of 60 covers y 100 to 159, so 420
    // and 160 are the first values outside.
    for (const Point p : {Point{100, 100, true}, Point{419, 159, true}, Point{420, 120, false},
                          Point{200, 160, false}, Point{99, 120, false}}) {
        const auto at = scene.at(p.x, p.y);
        EXPECT_EQ(at.paste_trigger, p.inside) << p.x << "," << p.y;
        EXPECT_FALSE(at.result_or_preview || at.chat || at.main || at.prompt_library);
    }
}

TEST(OwnWindowsAtCursor, HiddenParkedAndMinimisedWindowsHoldNoPoint) {
    OwnWindowsScene scene;
    auto result = scene.put("result-overlay", {0, 0}, {400, 300});
    // Shares its flag with the result window and stays shown at x 500 to 899, so the later false
    // checks use points outside it.
    scene.put("audio-preview", {500, 0}, {400, 300});
    auto main = scene.put("main", {0, 400}, {800, 300});
    EXPECT_TRUE(scene.at(10, 10).result_or_preview);
    EXPECT_TRUE(scene.at(510, 10).result_or_preview);
    EXPECT_TRUE(scene.at(10, 410).main);

    (void)result->set_position({-10000, -10000});  // parked, still mapped
    // This point is inside the parked rectangle, 10 pixels from its corner, so bounds alone would
    // report a hit.
    EXPECT_FALSE(scene.at(-9990, -9990).result_or_preview);
    (void)result->set_position({0, 0});
    (void)result->hide();
    // The window is back over this point, so only hiding it explains the miss.
    EXPECT_FALSE(scene.at(10, 10).result_or_preview);
    (void)main->minimize();
    EXPECT_FALSE(scene.at(10, 410).main);
    EXPECT_TRUE(own_windows_focus(*scene.app).main_minimized_or_hidden);
    EXPECT_TRUE(own_windows_focus(*scene.app).chat_hidden);  // no chat window at all
}

}  // namespace
}  // namespace qvx::commands::overlays
