/*
 * Computes where an overlay goes and how large it is, and applies this to the window. The work
 * area of the right monitor is found first, then the size is cut to fit, then a point, corner,
 * rectangle or cursor rule gives the position. Cursor and point come in as physical pixels, while
 * the work area and the arithmetic are logical, so the scale is divided out on entry and
 * multiplied back at the end. Text sizing and later growth to the real content height are separate
 * steps, before and after a show. compute_overlay_placement itself touches no window, which keeps
 * the rules apart from the window calls.
 */
#include "commands/overlays/overlay_placement.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "commands/overlays/overlay_show.hpp"
#include "core/log.hpp"

namespace qvx::commands::overlays {

// Matching is exact and case-sensitive; unknown and empty names fall back to Cursor.
OverlayPosition overlay_position_from_name(std::string_view name) {
    if (name == "upper_left") return OverlayPosition::UpperLeft;
    if (name == "upper_right") return OverlayPosition::UpperRight;
    if (name == "lower_left") return OverlayPosition::LowerLeft;
    if (name == "lower_right") return OverlayPosition::LowerRight;
    return OverlayPosition::Cursor;
}

// Takes a physical point and returns a logical area. A point on no monitor gets the first one in
// the list, and an empty list gets a made-up 1920 by 1080 screen at scale 1.
WorkArea monitor_work_area_at(const std::vector<platform::MonitorInfo>& monitors, double x, double y) {
    if (monitors.empty()) return WorkArea{1.0, 0, 0, 1920, 1080};
    const platform::MonitorInfo* found = nullptr;
    for (const auto& m : monitors) {
        double s = m.scale > 0 ? m.scale : 1.0;
        // Each monitor is scaled by its own factor to compare with the physical point: one at
        // logical x 960, 960 wide, at scale 2 covers 1920 up to but not including 3840. The open
        // end keeps a point on a shared edge from matching both neighbours.
        double mx = m.position.x * s, my = m.position.y * s;
        double mw = m.size.width * s, mh = m.size.height * s;
        if (mx <= x && x < mx + mw && my <= y && y < my + mh) {
            found = &m;
            break;
        }
    }
    if (!found) found = &monitors.front();
    const auto& m = *found;
    WorkArea area;
    area.scale = m.scale > 0 ? m.scale : 1.0;
    // A monitor that reports no work size is used whole.
    if (m.work_size.width > 0 && m.work_size.height > 0) {
        area.left = m.work_position.x;
        area.top = m.work_position.y;
        area.right = area.left + m.work_size.width;
        area.bottom = area.top + m.work_size.height;
    } else {
        area.left = m.position.x;
        area.top = m.position.y;
        area.right = area.left + m.size.width;
        area.bottom = area.top + m.size.height;
    }
    return area;
}

// Limits the value before the cast, because converting an out-of-range double to int is undefined;
// NaN becomes 0. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int to_physical_coordinate(double value) {
    if (std::isnan(value)) return 0;
    double r = std::round(value);
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

namespace {

// The lower bound wins when the bounds cross, as they do for a window larger than its area: 50
// between 10 and 5 gives 10. std::clamp is undefined in that case.
double clamp_to(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// Tries right below the cursor, left below, then either side on the lowest row that fits, then
// above. With a 1920 by 1080 area, margin 10, a 400 by 300 window and the cursor at 1700, 500, the
// right side would end at 2150, so the left one is taken at 1100, 600. With the cursor at 1700,
// 900, below does not fit either and the result is 1100, 770.
std::pair<double, double> cursor_candidates(double cx, double cy, double W, double H, double m, double L, double T,
                                            double R, double B) {
    double xmin = L + m, xmax = R - W - m, ymin = T + m, ymax = B - H - m;
    double right = cx + 50, left = cx - 200 - W, below = cy + 100, above = cy - 100 - H;
    double bottom_row = std::max(ymin, ymax);
    if (below >= ymin) {
        if (right >= xmin && below + H <= B - m && right + W <= R - m) return {right, below};
        if (below + H <= B - m && left >= xmin && left + W <= R - m) return {left, below};
    }
    if (right >= xmin && right + W <= R - m) return {right, bottom_row};
    if (left >= xmin && left + W <= R - m) return {left, bottom_row};
    if (above >= ymin && above + H <= B - m) return {clamp_to(right, xmin, xmax), above};
    return {clamp_to(right, xmin, xmax), bottom_row};
}

}  // namespace

PlacementResult compute_overlay_placement(const std::vector<platform::MonitorInfo>& monitors,
                                          std::optional<std::pair<double, double>> cursor,
                                          const OverlayPlacement& placement, double width, double height,
                                          const FrameInsets& in) {
    // A missing cursor counts as 0, 0, which also picks the monitor.
    const auto [px, py] = cursor.value_or(std::pair{0.0, 0.0});
    const bool point = placement.anchor == OverlayPlacement::Anchor::Point;
    WorkArea area = point ? monitor_work_area_at(monitors, placement.point_x, placement.point_y)
                          : monitor_work_area_at(monitors, px, py);
    const double s = area.scale;
    const double L = area.left, T = area.top, R = area.right, B = area.bottom;

    PlacementResult out;
    out.scale = s;
    double avail_w = R - in.right - in.left - L, avail_h = B - in.bottom - in.top - T;
    // NaN as a width or height asks for all the space there is. It also sets shrunk, so that the
    // caller applies the computed size.
    double w = std::isnan(width) ? avail_w : std::min(width, avail_w);
    double h = std::isnan(height) ? avail_h : std::min(height, avail_h);
    out.shrunk = width > w || height > h || std::isnan(width) || std::isnan(height);
    out.width = w;
    out.height = h;
    // W and H include the frame insets and are used for every fit test; w and h are the size given
    // to the window.
    const double W = w + in.left + in.right, H = h + in.top + in.bottom;
    const double m = placement.margin;

    double x = 0, y = 0;
    if (point) {
        // A point is kept inside the area without the margin. At scale 1, a point at x 1900 with a
        // 400 wide window and a right edge of 1920 gives 1520; a window that is too wide starts at
        // the left edge.
        x = std::max(L, std::min(placement.point_x / s, R - W));
        y = std::max(T, std::min(placement.point_y / s, B - H));
    } else if (placement.position != OverlayPosition::Cursor) {
        // The max keeps a window that does not fit at the left or top margin instead of pushing it
        // past that edge.
        double left_col = L + m, right_col = std::max(L + m, R - W - m);
        double top_row = T + m, bottom_row = std::max(T + m, B - H - m);
        switch (placement.position) {
            case OverlayPosition::UpperLeft: x = left_col, y = top_row; break;
            case OverlayPosition::UpperRight: x = right_col, y = top_row; break;
            case OverlayPosition::LowerLeft: x = left_col, y = bottom_row; break;
            default: x = right_col, y = bottom_row; break;
        }
    } else {
        const double cx = px / s, cy = py / s;
        const double xmin = L + m, xmax = R - W - m, ymin = T + m, ymax = B - H - m;
        bool placed = false;
        if (placement.anchor == OverlayPlacement::Anchor::Rect) {
            const auto& a = placement.rect;
            // The part of the rectangle inside the work area, whose logical units the rectangle
            // must share.
            double u = std::max(a.left, L), t = std::min(a.right, R), o = std::max(a.top, T), b = std::min(a.bottom, B);
            // A rectangle that is empty here, or fills at least nine tenths of the area both ways,
            // leaves no useful room beside it, so the cursor rule is used. In 1920 by 1080 the
            // limits are 1728 and 972: 1800 by 1000 is passed over, 1800 by 900 is not.
            if (u < t && o < b && (t - u < 0.9 * (R - L) || b - o < 0.9 * (B - T))) {
                double ax = 0, ay = clamp_to(cy, ymin, ymax);
                bool fallthrough = false;
                // Sides are tried in the order right, left, below, above, each needing a margin on
                // both sides of the window. With W 400 and margin 10, a rectangle ending at 1500
                // leaves exactly the 420 needed in 1920, and the window goes to 1510. Beside the
                // rectangle the height follows the cursor; below or above it, the column does.
                if (R - t >= W + 2 * m) {
                    ax = t + m;
                } else if (u - L >= W + 2 * m) {
                    ax = u - W - m;
                } else {
                    ax = clamp_to(cx, xmin, xmax);
                    if (B - b >= H + 2 * m) {
                        ay = b + m;
                    } else if (o - T >= H + 2 * m) {
                        ay = o - H - m;
                    } else {
                        // No side has room: placed stays false and the cursor rule decides.
                        fallthrough = true;
                    }
                }
                if (!fallthrough) {
                    x = clamp_to(ax, xmin, xmax);
                    y = clamp_to(ay, ymin, ymax);
                    placed = true;
                }
            }
        }
        if (!placed) std::tie(x, y) = cursor_candidates(cx, cy, W, H, m, L, T, R, B);
    }
    out.x = x;
    out.y = y;
    // The frame insets and offsets are applied while still logical; the scale comes last, so
    // rounding happens once.
    out.physical = {to_physical_coordinate((x + in.left - in.dx) * s), to_physical_coordinate((y + in.top - in.dy) * s)};
    return out;
}

// Resizes only when the placement had to change the size; otherwise the window must already have
// the width and height passed in. Returns the scale of the chosen monitor, not that of the window.
double place_overlay_window(state::AppHandle& app, platform::WebWindow& window, const OverlayPlacement& placement,
                            double width, double height) {
    std::optional<std::pair<double, double>> cursor;
    // A point anchor does not need the cursor, so it is not queried.
    if (placement.anchor != OverlayPlacement::Anchor::Point && app.platform.desktop) {
        if (auto c = app.platform.desktop->cursor_position()) cursor = std::pair{double(c->first), double(c->second)};
    }
    auto result = compute_overlay_placement(app.windows().monitors(), cursor, placement, width, height);
    if (result.shrunk) {
        (void)window.set_size({std::max(1, to_physical_coordinate(result.width)),
                               std::max(1, to_physical_coordinate(result.height))});
    }
    // The window layer takes its own logical pixels: the physical position over
    // the window's scale factor (one factor for the whole screen on X11).
    double ws = 1.0;
    // A physical x of 3000 with a window factor of 2 is set as 1500. An unknown or non-positive
    // factor counts as 1.
    if (auto f = window.scale_factor(); f && *f > 0) ws = *f;
    (void)window.set_position({to_physical_coordinate(result.physical.x / ws),
                               to_physical_coordinate(result.physical.y / ws)});
    return result.scale;
}

namespace {

// Decodes one UTF-8 code point at i (advancing i); a broken sequence counts as one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // i must be below s.size(); the byte is read unchecked.
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 shifted right by 4 is 14, so three bytes. A sequence
    // cut off by the end of the text falls back to one, so the loop below stays in bounds.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each following byte adds six bits: E4 B8 AD becomes 0x4E2D.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Characters drawn about two columns wide, mostly East Asian script and emoji. Both ends of a
// range belong to it.
bool is_wide(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x4DBF}, {0x4E00, 0xA4CF}, {0xAC00, 0xD7A3},
        {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (auto [lo, hi] : kRanges)
        if (c >= lo && c <= hi) return true;
    return false;
}

}  // namespace

// Estimates from column counts, without measuring a font. With wrap_width 400 and char_width 8 a
// row holds 50 columns, so a line of 120 takes 3 rows and asks for a width of 1014. The maxima are
// applied last and win over the minimum of 200 by 60.
std::pair<double, double> estimate_overlay_size_for_text(std::string_view text, double max_width, double max_height,
                                                         double wrap_width, double char_width, double line_height,
                                                         double base_height) {
    const double per_line = std::floor(std::max(wrap_width / char_width, 1.0));
    double total_lines = 0, longest = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        double columns = 0;
        for (std::size_t i = 0; i < piece.size();) columns += is_wide(next_code_point(piece, i)) ? 2 : 1;
        // An empty line still takes a row; so does the one after a trailing newline.
        if (columns == 0) columns = 1;
        total_lines += std::ceil(columns / per_line);
        longest = std::max(longest, columns);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    double width = std::min(max_width, std::max(200.0, char_width * longest + 54));
    double height = std::min(max_height, std::max(60.0, base_height + line_height * std::max(total_lines, 1.0)));
    return {width, height};
}

// Every kind but Chat reads the slot of Result. Nothing is returned when no window is saved or the
// saved one no longer exists.
std::optional<PhysicalRect> restore_target_rect(state::AppHandle& app, OverlayKind kind) {
    platform::WindowId saved = saved_foreground(kind == OverlayKind::Chat ? OverlayKind::Chat : OverlayKind::Result);
    if (saved == 0 || !app.platform.desktop) return std::nullopt;
    auto window = app.platform.desktop->window(saved);
    if (!window) return std::nullopt;
    const auto& r = window->rect;
    return PhysicalRect{double(r.x), double(r.y), double(r.x + r.width), double(r.y + r.height)};
}

// Only ever makes the window taller, and keeps its width and left edge. A missing, parked or
// implausibly sized window is left alone.
void grow_overlay_to_content(state::AppHandle& app, const std::string& label, OverlayKind kind,
                             double content_height, double max_height) {
    auto window = app.windows().get_window(label);
    if (!window) return;
    auto size = window->outer_size();
    if (!size || size->width < 1 || size->height < 1 || size->width > 32767 || size->height > 32767) return;
    auto position = window->outer_position();
    if (!position) return;
    // The window layer's positions and sizes are logical already.
    if (position->y <= kParkedBelow) return;
    const double cw = size->width, ch = size->height;
    const double k = overlay_scale_for_kind(app, kind);
    // Content and limit are both in page pixels and scaled alike: 400 against a limit of 600 at
    // scale 1.25 gives 500.
    const double target = std::min(content_height * k, max_height * k);
    // Growth of a pixel or less is ignored, so rounding does not cause repeated resizing. Written
    // as a negation so that a NaN height returns too.
    if (!(target > ch + 1)) return;
    // Keep the grown window inside the work area of its monitor.
    double height = target;
    double y = position->y;
    if (auto monitor = window->current_monitor(); monitor && *monitor) {
        const auto& m = **monitor;
        double top = m.work_size.height > 0 ? m.work_position.y : m.position.y;
        double bottom = top + (m.work_size.height > 0 ? m.work_size.height : m.size.height);
        height = std::min(height, bottom - top);
        // Moves up just enough to fit: with the area from 0 to 1080, a window at 800 grown to 500
        // goes to 580.
        if (y + height > bottom) y = std::max(top, bottom - height);
    }
    (void)window->set_size({to_physical_coordinate(cw), to_physical_coordinate(height)});
    if (y != position->y) (void)window->set_position({position->x, to_physical_coordinate(y)});
    log::debug("grow_overlay_to_content['{}']: {} -> {} (content {} css px, scale {})", label, ch, target,
               content_height, k);
}

}  // namespace qvx::commands::overlays
