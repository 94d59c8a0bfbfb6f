#pragma once
// Sizing and placing an overlay before it is revealed: next to the cursor,
// beside the window the user works in, at a point, or in a corner of the work
// area of the monitor under the cursor. Sizes and positions are logical pixels
// unless said otherwise; physical = logical x the monitor's scale factor.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/overlays/overlay_common.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::overlays {

enum class OverlayPosition { Cursor, UpperLeft, UpperRight, LowerLeft, LowerRight };
// "cursor", "upper_left", ...; an unknown name is "cursor".
OverlayPosition overlay_position_from_name(std::string_view name);

struct PhysicalRect {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct OverlayPlacement {
    enum class Anchor { None, Rect, Point };
    Anchor anchor = Anchor::None;
    PhysicalRect rect;          // Anchor::Rect, physical pixels
    double point_x = 0;         // Anchor::Point, physical pixels
    double point_y = 0;
    double margin = 0;          // logical pixels
    OverlayPosition position = OverlayPosition::Cursor;
};

struct WorkArea {
    double scale = 1.0;
    double left = 0, top = 0, right = 0, bottom = 0;  // logical
};

// The work area of the monitor holding the physical point (the first monitor when
// none holds it; 1920 x 1080 at scale 1 without monitors). Monitors are the window
// system's records, which are logical pixels with their scale factor.
WorkArea monitor_work_area_at(const std::vector<platform::MonitorInfo>& monitors, double x, double y);

// The visible frame around the client area, logical pixels; all 0 for our frameless windows.
struct FrameInsets {
    double dx = 0, dy = 0, left = 0, top = 0, right = 0, bottom = 0;
};

struct PlacementResult {
    double x = 0, y = 0;           // top-left of the visible frame, logical
    double width = 0, height = 0;  // the size used (shrunk to the area)
    bool shrunk = false;
    double scale = 1.0;            // of the monitor used
    platform::Position physical;   // the window's outer position, physical pixels
};

// The whole placement arithmetic. `cursor` is physical; none reads as (0, 0).
PlacementResult compute_overlay_placement(const std::vector<platform::MonitorInfo>& monitors,
                                          std::optional<std::pair<double, double>> cursor,
                                          const OverlayPlacement& placement, double width, double height,
                                          const FrameInsets& insets = {});

// Sizes (shrinking only) and moves the window; window errors are ignored.
// Returns the scale factor of the monitor used.
double place_overlay_window(state::AppHandle& app, platform::WebWindow& window, const OverlayPlacement& placement,
                            double width, double height);

// Rounds to the nearest integer, clamped to 32 bits; not a number is 0.
int to_physical_coordinate(double value);

// The pop-up size for a text: (width, height), logical.
std::pair<double, double> estimate_overlay_size_for_text(std::string_view text, double max_width, double max_height,
                                                         double wrap_width, double char_width, double line_height,
                                                         double base_height);

// The current rectangle of the window remembered for the kind (Chat for Chat, else
// Result), physical; none when nothing is remembered or it is gone.
std::optional<PhysicalRect> restore_target_rect(state::AppHandle& app, OverlayKind kind);

// Grows the overlay to its page's content height (times the kind's scale), at most
// max_height times the scale; a parked overlay, or one already tall enough, stays.
void grow_overlay_to_content(state::AppHandle& app, const std::string& label, OverlayKind kind,
                             double content_height, double max_height);

}  // namespace qvx::commands::overlays
