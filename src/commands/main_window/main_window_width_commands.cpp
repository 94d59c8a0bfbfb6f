#include <algorithm>
#include <atomic>
#include <cmath>

#include "commands/main_window/frontend_support_commands.hpp"
#include "commands/main_window/main_window_width.hpp"
#include "commands/main_window/window_escape.hpp"
#include "core/log.hpp"

namespace qvx::commands::main_window {

namespace {

constexpr double kPanelBaseWidth = 400;
constexpr double kSettingsBaseWidth = 545;
constexpr const char* kMainLabel = "main";

std::atomic<bool> main_escape{false};
std::atomic<bool> chat_escape{false};
std::atomic<bool> prompt_library_escape{false};

// The work area's logical width of the main window's screen; 0 when unknown.
double work_area_logical_width(platform::WebWindow& main) {
    auto monitor = main.current_monitor();
    if (!monitor || !*monitor) return 0;
    const platform::MonitorInfo& m = **monitor;
    platform::Size area = m.work_size.width > 0 ? m.work_size : m.size;
    if (!(m.scale > 0) || area.width <= 0) return 0;
    // Monitor geometry is reported in logical pixels already.
    return static_cast<double>(area.width);
}

void widen_main_window(platform::WebWindow& main, double min_width) {
    if (main.is_minimized().value_or(false)) return;
    auto outer = main.outer_size();
    if (!outer || outer->width < 1 || outer->width > 32767 || outer->height < 1 || outer->height > 32767) return;
    auto inner = main.inner_size();
    if (!inner || inner->width <= 0 || inner->height <= 0) return;
    // Sizes are logical already; the height stays as it is.
    double width = inner->width;
    double height = outer->height;

    auto guard = main_window_width_memory().lock();
    if (!guard) return;
    auto target = plan_widen(**guard, min_width, width);
    if (!target) return;
    if (*target > width) {
        log::info("[window] main window {} px wide, below its minimum {} — widening", width, min_width);
    } else {
        log::info("[window] main window {} px wide, minimum now {} — back to {}", width, min_width, *target);
    }
    int w = static_cast<int>(std::lround(*target));
    if (!main.set_size({w, static_cast<int>(std::lround(height))})) {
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
    if (!main) return nullptr;
    double work_width = work_area_logical_width(*main);
    double min_width = main_window_min_width(*view, ui_scale, 0);
    if (work_width > 0 && min_width > work_width) {
        log::info("[window] main window minimum {} px ({}) capped to the screen's {} px", min_width,
                  window_view_name(*view), work_width);
        min_width = work_width;
    }
    if (auto applied = main->set_min_width(static_cast<int>(std::lround(min_width))); !applied) {
        log::warn("[window] main window min width {} not applied: {}", min_width, applied.error());
    }
    if (*fit == WindowFit::Widen) {
        widen_main_window(*main, min_width);
    } else if (auto guard = main_window_width_memory().lock()) {
        (*guard)->base_width = kSettingsBaseWidth;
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
    double scale = std::isnan(ui_scale) ? 1.0 : std::clamp(ui_scale, 1.0, 3.0);
    double width = (view == WindowView::Panel ? kPanelBaseWidth : kSettingsBaseWidth) * scale;
    if (work_area_width > 0 && width > work_area_width) width = work_area_width;
    return width;
}

std::optional<double> plan_widen(MainWindowWidthMemory& memory, double min_width, double current_width) {
    using Mode = MainWindowWidthMemory::Mode;
    double back_to = current_width;
    if (memory.mode == Mode::Base) {
        back_to = memory.base_width;
    } else if (memory.mode == Mode::Widened) {
        back_to = std::abs(memory.widened_to - current_width) > 1 ? current_width : memory.base_width;
    }
    double target = std::max(min_width, back_to);
    memory.mode = min_width > back_to + 1 ? Mode::Widened : Mode::None;
    memory.widened_to = target;
    memory.base_width = back_to;
    if (std::abs(target - current_width) <= 1) return std::nullopt;
    return target;
}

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

}  // namespace qvx::commands::main_window
