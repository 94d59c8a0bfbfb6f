// Where an overlay lands: next to the cursor by the candidate order, beside an
// anchor window, at a point, in a corner, on a second monitor with its own scale,
// and how big a text pop-up is estimated.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "commands/overlays/overlay_placement.hpp"

namespace qvx::commands::overlays {
namespace {

using platform::MonitorInfo;
using Anchor = OverlayPlacement::Anchor;

// A monitor given in physical pixels, as the window system reports it (logical = physical / scale).
MonitorInfo monitor(int x, int y, int w, int h, double scale, int work_h_cut = 0) {
    // Positions and sizes are divided by the scale and truncated, so the second screen at x 1920
    // with scale 2 starts at logical 960 and measures 1920 x 1080. work_h_cut is already logical
    // and comes off the bottom only.
    MonitorInfo m;
    m.scale = scale;
    m.position = {static_cast<int>(x / scale), static_cast<int>(y / scale)};
    m.size = {static_cast<int>(w / scale), static_cast<int>(h / scale)};
    m.work_position = m.position;
    m.work_size = {m.size.width, m.size.height - work_h_cut};
    return m;
}

// 1920 x 1080 at scale 1 with a 40 px panel below; a 3840 x 2160 monitor at scale 2 to its right.
const std::vector<MonitorInfo> kScreens{monitor(0, 0, 1920, 1080, 1.0, 40), monitor(1920, 0, 3840, 2160, 2.0)};

// Cursor input is physical while sizes and expected corners are logical: cursor 2500,400 at scale
// 2 is logical 1250,200, and the box is expected at 1300,300.
struct Case {
    const char* name;
    OverlayPlacement placement;
    double cursor_x, cursor_y;  // physical
    double width, height;       // logical
    double x, y;                // expected logical top-left
    double used_w, used_h;      // expected size
    double scale;
};

OverlayPlacement at(OverlayPosition position, double margin = 20) {
    OverlayPlacement p;
    p.position = position;
    p.margin = margin;
    return p;
}
// Coordinates are physical: 5000,2100 on the scale 2 monitor is logical 2500,1050, and a box 100
// high is pushed up to 980 to end at 1080. No margin is kept around a point.
OverlayPlacement point(double x, double y) {
    OverlayPlacement p;
    p.anchor = Anchor::Point;
    p.point_x = x;
    p.point_y = y;
    return p;
}
// Starts from a cursor placement because that rule takes over when the anchor is ignored: in the
// maximised row, cursor 500,500 gives 550,600 again.
OverlayPlacement beside(double l, double t, double r, double b) {
    OverlayPlacement p = at(OverlayPosition::Cursor);
    p.anchor = Anchor::Rect;
    p.rect = {l, t, r, b};
    return p;
}

TEST(OverlayPlacement, CursorCornersPointsAnchorsAndMonitorsFollowTheRules) {
    using P = OverlayPosition;
    // In the cursor rows the box goes 50 right of and 100 below the cursor. Without room on the
    // right it goes left, ending 200 before the cursor: 1800 - 200 - 300 = 1300. Without room
    // below it takes the bottom row: 1040 - 20 - 100 = 920. The box 1700 wide fits on neither
    // side, so it ends 100 above the cursor, 900 - 100 - 100 = 700, with x held to 1920 - 20 -
    // 1700 = 200.
    const Case cases[] = {
        // Work area of the first monitor: 0,0 .. 1920,1040; margin 20.
        {"cursor in the middle: right of and below it", at(P::Cursor), 500, 500, 300, 100, 550, 600, 300, 100, 1},
        {"cursor near the right edge: left of it", at(P::Cursor), 1800, 500, 300, 100, 1300, 600, 300, 100, 1},
        {"cursor near the bottom: bottom row beside it", at(P::Cursor), 500, 1000, 300, 100, 550, 920, 300, 100, 1},
        {"cursor in the bottom-right corner", at(P::Cursor), 1850, 1000, 300, 100, 1350, 920, 300, 100, 1},
        {"cursor in the top-left corner", at(P::Cursor), 5, 5, 300, 100, 55, 105, 300, 100, 1},
        {"cursor in the top-right corner", at(P::Cursor), 1915, 5, 300, 100, 1415, 105, 300, 100, 1},
        {"cursor in the bottom-left corner", at(P::Cursor), 5, 1035, 300, 100, 55, 920, 300, 100, 1},
        {"neither side fits: above the cursor", at(P::Cursor), 960, 900, 1700, 100, 200, 700, 1700, 100, 1},
        {"upper_left", at(P::UpperLeft), 500, 500, 300, 100, 20, 20, 300, 100, 1},
        {"upper_right", at(P::UpperRight), 500, 500, 300, 100, 1600, 20, 300, 100, 1},
        {"lower_left", at(P::LowerLeft), 500, 500, 300, 100, 20, 920, 300, 100, 1},
        {"lower_right", at(P::LowerRight), 500, 500, 300, 100, 1600, 920, 300, 100, 1},
        {"lower_right wider than the area: left column", at(P::LowerRight), 500, 500, 1900, 100, 20, 920, 1900, 100, 1},
        {"larger than the area, cursor: shrunk, at the margin", at(P::Cursor), 500, 500, 3000, 2000, 20, 20, 1920,
         1040, 1},
        {"larger than the area, point: shrunk, at the corner", point(500, 500), 0, 0, 3000, 2000, 0, 0, 1920, 1040, 1},
        {"anchor window: right of it", beside(100, 100, 700, 600), 400, 300, 300, 100, 720, 300, 300, 100, 1},
        {"anchor window at the right edge: left of it", beside(1300, 100, 1900, 600), 1500, 300, 300, 100, 980, 300,
         300, 100, 1},
        {"maximised anchor is ignored", beside(0, 0, 1920, 1040), 500, 500, 300, 100, 550, 600, 300, 100, 1},
        // The second monitor: logical 960,0 .. 2880,1080 at scale 2.
        {"cursor on the second monitor", at(P::Cursor), 2500, 400, 300, 100, 1300, 300, 300, 100, 2},
        {"upper_right on the second monitor", at(P::UpperRight), 2500, 400, 300, 100, 2560, 20, 300, 100, 2},
        {"lower_left on the second monitor", at(P::LowerLeft), 2500, 400, 300, 100, 980, 960, 300, 100, 2},
        {"point on the second monitor, clamped inside", point(5000, 2100), 0, 0, 300, 100, 2500, 980, 300, 100, 2},
        {"cursor outside every monitor: the first one", at(P::UpperLeft), -50, -50, 300, 100, 20, 20, 300, 100, 1},
    };
    for (const auto& c : cases) {
        auto r = compute_overlay_placement(kScreens, std::pair{c.cursor_x, c.cursor_y}, c.placement, c.width, c.height);
        EXPECT_DOUBLE_EQ(r.x, c.x) << c.name;
        EXPECT_DOUBLE_EQ(r.y, c.y) << c.name;
        EXPECT_DOUBLE_EQ(r.width, c.used_w) << c.name;
        EXPECT_DOUBLE_EQ(r.height, c.used_h) << c.name;
        EXPECT_DOUBLE_EQ(r.scale, c.scale) << c.name;
        // The expected physical corner comes from the table, not from r: upper_right on the second
        // monitor must give 2560 x 2 = 5120.
        EXPECT_EQ(r.physical, (platform::Position{to_physical_coordinate(c.x * c.scale),
                                                  to_physical_coordinate(c.y * c.scale)}))
            << c.name;
    }
}

TEST(OverlayPlacement, NoMonitorsMeansAFullHdAreaAndCoordinatesClampTo32Bits) {
    auto area = monitor_work_area_at({}, 10, 10);
    EXPECT_EQ(area.right, 1920);
    EXPECT_EQ(area.bottom, 1080);
    EXPECT_EQ(area.scale, 1.0);
    // Converting an out-of-range double or NaN to int is undefined in C++, so these inputs need
    // fixed results of their own. Expecting 3 for 2.5 rules out truncation and rounding half to
    // even.
    EXPECT_EQ(to_physical_coordinate(1e12), INT_MAX);
    EXPECT_EQ(to_physical_coordinate(-1e12), INT_MIN);
    EXPECT_EQ(to_physical_coordinate(std::nan("")), 0);
    EXPECT_EQ(to_physical_coordinate(2.5), 3);
}

TEST(OverlayPlacement, TextEstimateCountsWideCharactersAndLines) {
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xE4\xB8\x80";  // U+4E00, two columns each
    // 200 characters x 2 columns x 7.5 = 3000 px, which needs 7 lines of 446, so the height is 48
    // + 7 x 20 = 188. Counting the 600 bytes instead would give 11 lines.
    EXPECT_EQ(estimate_overlay_size_for_text(wide, 500, 400, 446, 7.5, 20, 48), (std::pair{500.0, 188.0}));
    // Five columns need just 37.5 px, yet the width does not go below 200; one line gives 48 + 20
    // = 68.
    EXPECT_EQ(estimate_overlay_size_for_text("hello", 500, 400, 446, 7.5, 20, 48), (std::pair{200.0, 68.0}));
    // Three pieces (the trailing empty one counts): 48 + 3 x 20.
    EXPECT_EQ(estimate_overlay_size_for_text("a\nb\n", 500, 400, 446, 7.5, 20, 48), (std::pair{200.0, 108.0}));
    // Many lines stop at the maximum height.
    EXPECT_EQ(estimate_overlay_size_for_text(std::string(40, '\n'), 500, 400, 446, 7.5, 20, 48).second, 400.0);
}

}  // namespace
}  // namespace qvx::commands::overlays
