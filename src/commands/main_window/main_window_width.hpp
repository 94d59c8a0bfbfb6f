#pragma once
// The main window's minimum width, kept in step with the interface scale and
// the page shown, and the memory of the width it was widened from.
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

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

}  // namespace qvx::commands::main_window
