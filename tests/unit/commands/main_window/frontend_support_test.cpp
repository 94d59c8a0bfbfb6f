/*
 * Pins helpers for the log display and the main window's width: trimming a log to its last lines,
 * shortening a path, computing a minimum width and planning a resize. The tests pass plain values
 * and compare results, so no window is opened. Only plan_widen carries state between calls, in a
 * MainWindowWidthMemory that the caller keeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/main_window/frontend_support_commands.hpp"
#include "commands/main_window/main_window_width.hpp"

namespace qvx::commands::main_window {
namespace {

std::string numbered_lines(int count, bool final_newline) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i);
        if (i < count || final_newline) text += "\r\n";
    }
    return text;
}

TEST(RecentLogLines, KeepsAShortLogAsReadAndCutsALongOneToItsLastLines) {
    std::string exact = numbered_lines(500, true);
    // 500 lines ending in a line break count as 500, not 501, so the text comes back untouched,
    // carriage returns included.
    EXPECT_EQ(recent_log_lines(exact, 500), exact);
    std::string cut = recent_log_lines(numbered_lines(501, true), 500);
    EXPECT_EQ(cut.substr(0, 7), "line 2\n");
    EXPECT_EQ(cut.substr(cut.size() - 8), "line 501");  // no carriage return, no final line feed
    EXPECT_EQ(recent_log_lines("", 500), "");
}

TEST(DisplayLogPath, HidesTheHomeFolderOnly) {
    EXPECT_EQ(display_log_path("/home/ann/.quorvalentix/app.log", "/home/ann"), "~/.quorvalentix/app.log");
    EXPECT_EQ(display_log_path("/srv/data/app.log", "/home/ann"), "/srv/data/app.log");
    // The match must end at a folder boundary: /home/ann is a textual prefix of /home/anna, yet
    // that path stays whole.
    EXPECT_EQ(display_log_path("/home/anna/app.log", "/home/ann"), "/home/anna/app.log");
    EXPECT_EQ(display_log_path("/srv/app.log", ""), "/srv/app.log");
}

TEST(MainWindowMinWidth, ScalesTheViewsBaseWidthWithinItsLimits) {
    EXPECT_DOUBLE_EQ(main_window_min_width(WindowView::Panel, 0.8, 0), 400);
    EXPECT_DOUBLE_EQ(main_window_min_width(WindowView::Settings, 1.5, 1280), 817.5);
    // 545 x 4 would be 2180, but the factor stops at 3, giving 1635. The last argument caps the
    // result, and 0 means no cap.
    EXPECT_DOUBLE_EQ(main_window_min_width(WindowView::Settings, 4, 0), 1635);
    EXPECT_DOUBLE_EQ(main_window_min_width(WindowView::Settings, 4, 1280), 1280);
    EXPECT_FALSE(parse_window_view("Settings"));
    EXPECT_FALSE(parse_window_fit("widen "));
}

TEST(MainWindowWiden, WidensForTheSettingsAndReturnsToTheWidthItCameFrom) {
    MainWindowWidthMemory memory;
    auto wider = plan_widen(memory, 817.5, 545);
    ASSERT_TRUE(wider);
    EXPECT_DOUBLE_EQ(*wider, 817.5);
    EXPECT_EQ(memory.mode, MainWindowWidthMemory::Mode::Widened);
    EXPECT_DOUBLE_EQ(memory.base_width, 545);

    auto back = plan_widen(memory, 545, 817.5);
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(*back, 545);
    EXPECT_EQ(memory.mode, MainWindowWidthMemory::Mode::None);
}

TEST(MainWindowWiden, AWindowTheUserDraggedWiderStaysAsItIs) {
    MainWindowWidthMemory memory;
    // Leaves the memory widened with base 545, so the checks below show that the second call
    // replaces both.
    ASSERT_TRUE(plan_widen(memory, 817.5, 545));
    // Dragged to 900 in between: that width is the one to keep.
    EXPECT_FALSE(plan_widen(memory, 817.5, 900));
    EXPECT_DOUBLE_EQ(memory.base_width, 900);
    EXPECT_EQ(memory.mode, MainWindowWidthMemory::Mode::None);
}

}  // namespace
}  // namespace qvx::commands::main_window
