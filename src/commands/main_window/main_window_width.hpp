#pragma once
// The main window's minimum width, kept in step with the interface scale and
// the page shown, and the memory of the width it was widened from.
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::main_window {

enum class WindowView { Panel, Settings };
enum class WindowFit { AutoResize, InitialSizing, Widen };

std::optional<WindowView> parse_window_view(std::string_view text);
std::optional<WindowFit> parse_window_fit(std::string_view text);
// "Panel" / "Settings", as the log lines write it.
const char* window_view_name(WindowView view);

struct MainWindowWidthMemory {
    enum class Mode { None, Base, Widened } mode = Mode::None;
    double widened_to = 0;
    double base_width = 0;
};

Guarded<MainWindowWidthMemory>& main_window_width_memory();

// The minimum width of a view at a scale (clamped to 1..3), capped to the work
// area's logical width when that is known (> 0) and narrower.
double main_window_min_width(WindowView view, double ui_scale, double work_area_width);

// One "widen" step on the memory: given the minimum and the window's current
// logical width, returns the width to set (nothing when the window stays as it is)
// and updates the memory.
std::optional<double> plan_widen(MainWindowWidthMemory& memory, double min_width, double current_width);


// The scale factor and work area of the monitor that holds the window's top-left
// corner (the first monitor when none does; its full area when the work area is
// empty); none without monitors.
struct WorkArea {
    double scale = 1.0;
    platform::Position position;
    platform::Size size;
};
std::optional<WorkArea> window_monitor_work_area(state::AppHandle& app, platform::WebWindow& window);

// Sets the main window's size, cut to the work area of its monitor, and moves the window
// back inside that area when it sticks out. False when the size itself was refused.
bool apply_main_window_size(state::AppHandle& app, double width, double height);

}  // namespace qvx::commands::main_window
