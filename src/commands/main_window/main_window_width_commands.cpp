/*
 * Keeps the main window wide enough for the page shown and the interface scale. The command works
 * out a minimum width, caps it to the screen and hands it to the window; a "widen" request then
 * also resizes the window through plan_widen and apply_main_window_size. The width memory, behind
 * one lock, links successive calls: it holds the width from before a widening, so that a later,
 * smaller minimum can bring that width back. The Escape flags of three windows live here too, as
 * atomics.
 */
#include <algorithm>
#include <atomic>
#include <cmath>

#include "commands/main_window/frontend_support_commands.hpp"
#include "commands/main_window/main_window_width.hpp"
#include "commands/main_window/window_escape.hpp"
#include "core/log.hpp"

namespace qvx::commands::main_window {

namespace {

// Both base widths are for scale 1; main_window_min_width multiplies them by the interface scale.
constexpr double kPanelBaseWidth = 400;
constexpr double kSettingsBaseWidth = 545;
constexpr const char* kMainLabel = "main";

std::atomic<bool> main_escape{false};
std::atomic<bool> chat_escape{false};
std::atomic<bool> prompt_library_escape{false};

// The work area's logical width of the main window's screen; 0 when unknown.
double work_area_logical_width(platform::WebWindow& main) {
    // A failed query and a window without a monitor both give 0, which the caller takes as "no
    // cap".
    auto monitor = main.current_monitor();
    if (!monitor || !*monitor) return 0;
    const platform::MonitorInfo& m = **monitor;
    platform::Size area = m.work_size.width > 0 ? m.work_size : m.size;
    // Written as a negated comparison so that a NaN scale is refused as well.
    if (!(m.scale > 0) || area.width <= 0) return 0;
    // Monitor geometry is reported in logical pixels already.
    return static_cast<double>(area.width);
}

void widen_main_window(state::AppHandle& app, platform::WebWindow& main, double min_width) {
    if (main.is_minimized().value_or(false)) return;
    auto outer = main.outer_size();
    // An unknown or out-of-range size ends the step before the memory is touched, so a width
    // remembered from an earlier widening survives.
    if (!outer || outer->width < 1 || outer->width > 32767 || outer->height < 1 || outer->height > 32767) return;
    auto inner = main.inner_size();
    if (!inner || inner->width <= 0 || inner->height <= 0) return;
    // Sizes are logical already; the height stays as it is.
    double width = inner->width;
    double height = outer->height;

    // The lock is held until the resize has finished, so two calls cannot mix their plans and
    // resizes. apply_main_window_size does not take this lock itself.
    auto guard = main_window_width_memory().lock();
    if (!guard) return;
    auto target = plan_widen(**guard, min_width, width);
    if (!target) return;
    if (*target > width) {
        log::info("[window] main window {} px wide, below its minimum {} — widening", width, min_width);
    } else {
        log::info("[window] main window {} px wide, minimum now {} — back to {}", width, min_width, *target);
    }
    // Through the fitted resize, so the widened window stays inside the work area.
    if (!apply_main_window_size(app, *target, height)) {
        (*guard)->mode = MainWindowWidthMemory::Mode::None;
    }
}

CommandResult set_main_window_min_width(CommandContext& ctx) {
    QVX_TRY_ARG(ui_scale, ctx.arg<double>("uiScale"));
    QVX_TRY_ARG(view_text, ctx.arg<std::string>("view"));
    QVX_TRY_ARG(fit_text, ctx.arg<std::string>("fit"));
    auto view = parse_window_view(view_text);
    if (!view) return reject("invalid args `view` for command `set_main_window_min_width`: unknown variant `" +
                             view_text + "`, expected `panel` or `settings`");
    auto fit = parse_window_fit(fit_text);
    if (!fit) return reject("invalid args `fit` for command `set_main_window_min_width`: unknown variant `" +
                            fit_text + "`, expected one of `auto_resize`, `initial_sizing`, `widen`");

    auto main = ctx.app().windows().get_window(kMainLabel);
    // Without a main window there is nothing to size, and the command still succeeds with an empty
    // reply.
    if (!main) return nullptr;
    double work_width = work_area_logical_width(*main);
    // The 0 leaves the cap out here, so that the full minimum can be logged next to the screen's
    // width before it is cut.
    double min_width = main_window_min_width(*view, ui_scale, 0);
    if (work_width > 0 && min_width > work_width) {
        log::info("[window] main window minimum {} px ({}) capped to the screen's {} px", min_width,
                  window_view_name(*view), work_width);
        min_width = work_width;
    }
    // Half pixels round up: the settings page at scale 1.5 needs 817.5, set as 818. A refusal is
    // only logged, and the fit step below still runs.
    if (auto applied = main->set_min_width(static_cast<int>(std::lround(min_width))); !applied) {
        log::warn("[window] main window min width {} not applied: {}", min_width, applied.error());
    }
    if (*fit == WindowFit::Widen) {
        widen_main_window(ctx.app(), *main, min_width);
    } else if (auto guard = main_window_width_memory().lock()) {
        (*guard)->base_width = kSettingsBaseWidth;
        // Initial sizing above scale 1 leaves 545 as the width to return to, because the current
        // width already includes the scale. In the other cases the next widen step starts from the
        // width it finds.
        bool base = *fit == WindowFit::InitialSizing && ui_scale > 1.0;
        (*guard)->mode = base ? MainWindowWidthMemory::Mode::Base : MainWindowWidthMemory::Mode::None;
    }
    return nullptr;
}

}  // namespace

std::optional<WindowView> parse_window_view(std::string_view text) {
    if (text == "panel") return WindowView::Panel;
    if (text == "settings") return WindowView::Settings;
    return std::nullopt;
}

std::optional<WindowFit> parse_window_fit(std::string_view text) {
    if (text == "auto_resize") return WindowFit::AutoResize;
    if (text == "initial_sizing") return WindowFit::InitialSizing;
    if (text == "widen") return WindowFit::Widen;
    return std::nullopt;
}

const char* window_view_name(WindowView view) { return view == WindowView::Panel ? "Panel" : "Settings"; }

Guarded<MainWindowWidthMemory>& main_window_width_memory() {
    static Guarded<MainWindowWidthMemory> memory{"Main window width lock poisoned: "};
    return memory;
}

double main_window_min_width(WindowView view, double ui_scale, double work_area_width) {
    // std::clamp passes NaN through, so NaN is turned into scale 1 first. A scale of 5 counts as
    // 3, which makes the panel 1200 wide.
    double scale = std::isnan(ui_scale) ? 1.0 : std::clamp(ui_scale, 1.0, 3.0);
    double width = (view == WindowView::Panel ? kPanelBaseWidth : kSettingsBaseWidth) * scale;
    if (work_area_width > 0 && width > work_area_width) width = work_area_width;
    return width;
}

std::optional<double> plan_widen(MainWindowWidthMemory& memory, double min_width, double current_width) {
    using Mode = MainWindowWidthMemory::Mode;
    // Example: at 500 wide with a minimum of 600 the result is 600, and 500 is remembered. If the
    // next minimum is 400 and the window is still 600 wide, the result is 500 and the mode returns
    // to None.
    double back_to = current_width;
    if (memory.mode == Mode::Base) {
        back_to = memory.base_width;
    } else if (memory.mode == Mode::Widened) {
        // A width more than one pixel away from the one set last means the window was resized
        // since. That new width then replaces the remembered one.
        back_to = std::abs(memory.widened_to - current_width) > 1 ? current_width : memory.base_width;
    }
    double target = std::max(min_width, back_to);
    // The one-pixel tolerance keeps rounding differences from counting as a widening.
    memory.mode = min_width > back_to + 1 ? Mode::Widened : Mode::None;
    memory.widened_to = target;
    memory.base_width = back_to;
    // The memory is already updated at this point, even when no resize follows.
    if (std::abs(target - current_width) <= 1) return std::nullopt;
    return target;
}

// The pointers refer to variables with static lifetime, so callers may keep them.
std::atomic<bool>* window_escape_flag(std::string_view label) {
    if (label == "main") return &main_escape;
    if (label == "chat-overlay") return &chat_escape;
    if (label == "prompt-library-overlay") return &prompt_library_escape;
    return nullptr;
}

bool window_owns_escape(std::string_view label) {
    auto* flag = window_escape_flag(label);
    return flag && flag->load();
}

void register_main_window_width_commands(CommandTable& table) {
    table.add_sync("set_main_window_min_width", set_main_window_min_width);
}

std::optional<WorkArea> window_monitor_work_area(state::AppHandle& app, platform::WebWindow& window) {
    const auto monitors = app.windows().monitors();
    if (monitors.empty()) return std::nullopt;
    const platform::MonitorInfo* chosen = &monitors.front();
    if (auto at = window.outer_position()) {
        for (const auto& m : monitors) {
            // The far edges are exclusive: with two 1920-wide monitors side by side, x = 1920
            // belongs to the second one.
            if (at->x >= m.position.x && at->x < m.position.x + m.size.width && at->y >= m.position.y &&
                at->y < m.position.y + m.size.height) {
                chosen = &m;
                break;
            }
        }
    }
    WorkArea area;
    area.scale = chosen->scale;
    const bool empty_work_area = chosen->work_size.width <= 0 || chosen->work_size.height <= 0;
    area.position = empty_work_area ? chosen->position : chosen->work_position;
    area.size = empty_work_area ? chosen->size : chosen->work_size;
    return area;
}

namespace {

// The edge that brings a window of `extent` back inside [low, high): a window that sticks
// out on the far side moves in with 150 pixels to spare; one that sticks out on the near
// side moves in the same way from it.
int fitted_edge(int edge, int extent, int low, int high) {
    constexpr int kMargin = 150;
    // With an area of 0 to 1920 and a 600-wide window at 1500, the far side would be 2100, so the
    // edge moves to 1920 - 600 - 150 = 1170. A window out on both sides stays where it is.
    if (edge + extent > high) return edge >= low ? std::max(low, high - extent - kMargin) : edge;
    // The same window at -100 moves to 150; where there is less room, the far side of the area or
    // its near edge limits the move.
    if (edge < low) return std::max(low, std::min(high - extent, low + kMargin));
    return edge;
}

int saturated_pixels(double v) {
    if (std::isnan(v)) return 0;
    // The clamp comes before the cast because converting an out-of-range double to int is
    // undefined.
    return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

// Sizes, positions and work areas all come in the window system's own unit (GDK's
// application pixels), so the monitor's scale factor is already in them.
bool apply_main_window_size(state::AppHandle& app, double width, double height) {
    auto window = app.windows().get_window(kMainLabel);
    if (!window) return false;
    // std::max with 1.0 first also turns a NaN width into 1.
    const int w = saturated_pixels(std::max(1.0, width));
    const int h = saturated_pixels(std::max(1.0, height));
    if (auto sized = window->set_size({w, h}); !sized) {
        log::warn("[window] [\"{}\"] size {}×{} not applied: {}", kMainLabel, width, height, sized.error());
        return false;
    }
    auto at = window->outer_position();
    // From here on the size has been accepted, so a missing position or monitor skips the fitting
    // and still counts as success.
    if (!at) return true;
    auto area = window_monitor_work_area(app, *window);
    if (!area) return true;
    const int left = area->position.x, top = area->position.y;
    const int right = left + area->size.width, bottom = top + area->size.height;
    // An area without extent cannot limit the window, so the requested size is kept.
    const int fit_w = right > left ? std::min(w, right - left) : w;
    const int fit_h = bottom > top ? std::min(h, bottom - top) : h;
    const int x = fitted_edge(at->x, fit_w, left, right);
    const int y = fitted_edge(at->y, fit_h, top, bottom);
    // The cut size is set before the position, which was worked out for that size. Refusals of
    // either call are ignored.
    if (w > fit_w || h > fit_h) (void)window->set_size({fit_w, fit_h});
    if (x != at->x || y != at->y) (void)window->set_position({x, y});
    return true;
}


}  // namespace qvx::commands::main_window
