/*
 * Opens, sizes, hides and hands focus to and from the prompt overlay, and registers the page's
 * commands for it. A show saves the foreground window first, creates and places the overlay, waits
 * for the page's handshake, then raises it and arms Escape. The saved window is later the one that
 * gets the keyboard back, whether from typing in the overlay, from closing it or from running a
 * prompt. The height reported by the page is kept process-wide under a mutex, since shows run off
 * the main thread while resizes come in through a synchronous command.
 */
#include "commands/overlays/prompt_library_window.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/delivery/deferred_paste.hpp"
#include "commands/command.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "commands/overlays/overlay_placement.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "core/log.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::overlays {

namespace {

using OrderedJson = nlohmann::ordered_json;
namespace hk = infrastructure::hotkeys;

// The height the page last measured, for the whole process.
std::mutex g_pl_height_lock;
// Kept exactly as the page sent it, unscaled and unclamped, so a later change of scale still
// starts from the page's own number.
std::optional<double> g_pl_height;

// NaN is caught first because std::clamp would hand it straight back and it has no pixel value. At
// scale 1.5 the bounds are 225 and 1050, so 100 becomes 225 and 1200 becomes 1050. The scale must
// not be negative, or the lower bound would exceed the upper one.
double clamp_pl_height(double height, double scale) {
    if (std::isnan(height)) return kPlOverlayMinHeight * scale;
    return std::clamp(height, kPlOverlayMinHeight * scale, kPlOverlayMaxHeight * scale);
}

// At least 1, so rounding a tiny or negative value cannot ask for an empty window.
int logical_pixels(double value) { return std::max(1, to_physical_coordinate(value)); }

// Escape arms the hide while the overlay shows and is not typed in; while it is,
// Escape is the page's.
void set_pl_escape_flags(state::AppHandle& app, std::optional<bool> dismiss, std::optional<bool> editing) {
    // An empty optional leaves its flag as it was, which lets a show arm the hide without touching
    // the editing flag. Without an application state or hotkey state the call does nothing.
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state) return;
    auto hotkeys = application::delivery::hotkey_state_of(*app_state);
    if (!hotkeys) return;
    if (dismiss) hk::set_pl_dismiss_active(*hotkeys, *dismiss);
    if (editing) hk::set_pl_editing_active(*hotkeys, *editing);
}

OrderedJson pl_overlay_payload(const OverlayStyle& style) {
    OrderedJson p = OrderedJson::object();
    // JSON has no number for NaN or infinity, hence the guard on the scale.
    p["scale"] = finite_or_null(style.scale);
    put_style_members(p, style, true);
    return sorted_json(p);
}

// Sets the size and keeps the window inside the work area of its monitor.
void size_pl_window_within_work_area(platform::WebWindow& window, double width, double height) {
    (void)window.set_size({logical_pixels(width), logical_pixels(height)});
    // The resize has already been requested here, so an unknown position or monitor merely skips
    // the correction.
    auto position = window.outer_position();
    auto monitor = window.current_monitor();
    if (!position || !monitor || !*monitor) return;
    const auto& m = **monitor;
    // A monitor that reports no work area is bounded by its full rectangle instead.
    const bool has_work = m.work_size.width > 0 && m.work_size.height > 0;
    const double left = has_work ? m.work_position.x : m.position.x;
    const double top = has_work ? m.work_position.y : m.position.y;
    const double right = left + (has_work ? m.work_size.width : m.size.width);
    const double bottom = top + (has_work ? m.work_size.height : m.size.height);
    double x = position->x, y = position->y;
    // A window at x 1700 and 420 wide reaches 2120; with the right edge at 1920 it moves to 1500.
    // The max with the left edge decides for a window wider than the area: it starts at the left
    // edge and runs over on the right. The vertical step works alike.
    if (x + width > right) x = std::max(left, right - width);
    if (y + height > bottom) y = std::max(top, bottom - height);
    // Compared with the old position so that a window that already fits is not moved.
    if (x != position->x || y != position->y)
        (void)window.set_position({to_physical_coordinate(x), to_physical_coordinate(y)});
}

}  // namespace

Result<bool> ensure_pl_overlay_window(state::AppHandle& app) {
    return ensure_overlay_window(app, OverlayKind::PromptLibrary);
}

std::optional<double> saved_pl_overlay_size() {
    std::lock_guard lock(g_pl_height_lock);
    // Returns a copy made under the lock, so the caller can use it after the mutex is released.
    return g_pl_height;
}

void reset_pl_overlay_size_for_tests() {
    std::lock_guard lock(g_pl_height_lock);
    g_pl_height.reset();
}

std::optional<std::pair<int, int>> plausible_window_size(platform::WebWindow& window) {
    auto size = window.outer_size();
    if (!size) return std::nullopt;
    // A size outside the range counts as unknown, and show_pl_overlay then falls back on the
    // remembered or the default height.
    auto in_range = [](int v) { return v >= 1 && v <= 32767; };
    if (!in_range(size->width) || !in_range(size->height)) return std::nullopt;
    return std::pair{size->width, size->height};
}

double pl_overlay_show_height(std::optional<double> remembered, std::optional<double> current_logical, double scale) {
    // The remembered height is unscaled and gets multiplied here; the window's own height is taken
    // from a window that was sized with a scale, so it is clamped as it is. At scale 1.5 a
    // remembered 400 gives 600, while a current 400 stays 400.
    if (remembered) return clamp_pl_height(*remembered * scale, scale);
    if (current_logical) return clamp_pl_height(*current_logical, scale);
    return kPlOverlayDefaultHeight * scale;
}

Result<void> show_pl_overlay(state::AppHandle& app, double x, double y) {
    // Comes before the overlay is created or raised, so that the saved window is the program the
    // user was working in. return_focus_for_pl_run depends on this value.
    save_foreground_hwnd(app, OverlayKind::PromptLibrary);
    auto created = ensure_pl_overlay_window(app);
    if (!created) return fail(created.error());
    // A new page needs time to load before it can receive the show event; an existing window skips
    // the wait.
    if (*created) {
        log::info("PL overlay just created — waiting {}ms for WebView2", 300);
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    auto window = app.windows().get_window(kPlOverlayLabel);
    if (!window) return fail(infrastructure::locale::translate_key("error.overlay_window_not_found"));

    const OverlayStyle style = resolve_overlay_style(app, OverlayKind::PromptLibrary);
    const double s = style.scale;
    const double width = kPlOverlayWidth * s;
    std::optional<double> current;
    if (auto size = plausible_window_size(*window)) {
        // A missing or non-positive factor counts as 1, which keeps the division sound. An outer
        // height of 780 at factor 1.5 gives 520.
        double factor = 1.0;
        if (auto f = window->scale_factor(); f && *f > 0) factor = *f;
        current = size->second / factor;
    }
    const double height = pl_overlay_show_height(saved_pl_overlay_size(), current, s);
    if (auto sized = window->set_size({logical_pixels(width), logical_pixels(height)}); !sized)
        log::warn("show_pl_overlay: set_size failed: {}", sized.error());

    OverlayPlacement placement;
    placement.anchor = OverlayPlacement::Anchor::Point;
    placement.point_x = x;
    placement.point_y = y;
    place_overlay_window(app, *window, placement, width, height);

    // What the handshake uses to replace a window and show it anew. A replacement starts at the
    // default height, and the placement is captured by value so that it opens at the same point.
    // The app is captured by reference, so these closures must not outlive the call.
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return ensure_pl_overlay_window(app); };
    rebuild.reshow = [&app, placement, width, s] {
        auto again = app.windows().get_window(kPlOverlayLabel);
        if (!again) return;
        const double h = kPlOverlayDefaultHeight * s;
        (void)again->set_size({logical_pixels(width), logical_pixels(h)});
        place_overlay_window(app, *again, placement, width, h);
        show_overlay_topmost(*again, "show_pl_overlay(hard_retry)");
    };
    emit_and_wait_ready(app, kPlOverlayLabel, "pl-overlay-shown", pl_overlay_payload(style), rebuild);

    // Looked up afresh because the handshake may have rebuilt the window, leaving the earlier
    // pointer on the old one.
    auto current_window = app.windows().get_window(kPlOverlayLabel);
    if (!current_window) return fail(infrastructure::locale::translate_key("error.overlay_window_not_found"));
    show_overlay_topmost(*current_window, "show_pl_overlay");
    // Armed last: the failing returns above leave Escape to the user's program.
    set_pl_escape_flags(app, true, std::nullopt);
    log::info("PL overlay shown at cursor ({}, {}), pl_scale={}", x, y, s);
    return ok();
}

void hide_pl_overlay_window(state::AppHandle& app) {
    // Read before the window is hidden, since hiding it takes the focus away and the answer would
    // be lost.
    const bool had_focus = overlay_had_focus(app, kPlOverlayLabel);
    if (auto window = app.windows().get_window(kPlOverlayLabel)) {
        // The page may have left the window focusable: the next show must not take the focus.
        if (auto restored = window->set_focusable(false); restored) log::debug("hide_pl_overlay: restored WS_EX_NOACTIVATE");
        hide_and_park(app, kPlOverlayLabel);
    }
    if (had_focus) restore_foreground_after_close(app.shared_from_this(), OverlayKind::PromptLibrary);
    // Runs even when the window does not exist, so Escape cannot stay captured for an overlay that
    // is gone.
    set_pl_escape_flags(app, false, false);
}

void resize_pl_overlay(state::AppHandle& app, double height) {
    // Stored before the window is looked up, so a height sent without a window still counts at the
    // next show. NaN and infinity are not remembered, though the clamp below still turns them into
    // a usable size.
    if (std::isfinite(height)) {
        std::lock_guard lock(g_pl_height_lock);
        g_pl_height = height;
    }
    const double d = overlay_scale_for_kind(app, OverlayKind::PromptLibrary);
    const double h = clamp_pl_height(height * d, d);
    auto window = app.windows().get_window(kPlOverlayLabel);
    if (!window) return;
    double factor = 1.0;
    if (auto f = window->scale_factor(); f && *f > 0) factor = *f;
    auto position = window->outer_position();
    // Fitting a parked window into the work area would pull it back into view, so it is sized
    // where it lies. With an unknown position the other branch also does no more than size it.
    if (position && position->y / factor <= kParkedBelow) {
        (void)window->set_size({logical_pixels(kPlOverlayWidth * d), logical_pixels(h)});
    } else {
        size_pl_window_within_work_area(*window, kPlOverlayWidth * d, h);
    }
    log::debug("resize_pl_overlay: set height to {} (requested {}, pl_scale={})", h, height, d);
}

void set_pl_overlay_focusable(state::AppHandle& app, bool focusable) {
    auto window = app.windows().get_window(kPlOverlayLabel);
    if (!window) {
        log::warn("set_pl_overlay_focusable: PL overlay window not found");
        return;
    }
    // The window must be focusable before it can take the focus. On the way back it is made
    // unfocusable first, then the saved program gets the keyboard.
    if (focusable) {
        (void)window->set_focusable(true);
        (void)window->set_focus();
    } else {
        (void)window->set_focusable(false);
        restore_foreground_after_close(app.shared_from_this(), OverlayKind::PromptLibrary);
    }
    log::debug("set_pl_overlay_focusable: focusable={}", focusable);
    // The two flags are opposites here: while the page is typed in, Escape belongs to it, and
    // afterwards Escape hides the overlay again.
    set_pl_escape_flags(app, !focusable, focusable);
}

bool return_focus_for_pl_run(state::AppHandle& app) {
    if (!app.platform.desktop) return false;
    platform::Desktop& desktop = *app.platform.desktop;
    const platform::WindowId owner = saved_foreground(OverlayKind::PromptLibrary);
    if (owner == 0) return false;
    auto info = desktop.window(owner);
    // A window that is closed or not mapped cannot usefully be waited for, so the run learns this
    // at once instead of after the full limit.
    if (!info || !info->mapped) {
        log::info("PL run: the window the overlay opened over ({:#x}) is gone", owner);
        return false;
    }
    constexpr std::chrono::milliseconds kPoll{20};
    constexpr std::chrono::milliseconds kAskAgain{400};
    auto& clock = app.clock();
    const auto start = clock.monotonic_now();
    // Set back by one interval so that the first pass asks immediately; later requests follow
    // about 400 ms apart, at roughly 400, 800, 1200 and 1600 ms.
    auto asked = start - kAskAgain;
    for (;;) {
        const auto now = clock.monotonic_now();
        // Tested before the time limit, so a window that became active during the last sleep still
        // counts as a success.
        if (desktop.active_window() == owner) {
            if (now != start)
                log::debug("PL run: {:#x} active again after {} ms", owner,
                           std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
            return true;
        }
        if (now - start >= kPlFocusReturnLimit) break;
        // The window manager may still be busy with the overlay's hide: ask again now and then.
        if (now - asked >= kAskAgain) {
            (void)desktop.activate_window(owner);
            asked = now;
        }
        clock.sleep_for(kPoll);
    }
    log::warn("PL run: {:#x} did not become active within {} ms", owner, kPlFocusReturnLimit.count());
    return false;
}

void register_prompt_library_window_commands(CommandTable& table) {
    // Asynchronous because the show sleeps and waits for the page; the hide, resize and focus
    // commands are registered as synchronous.
    table.add_async("show_pl_overlay_at", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(x, ctx.arg<double>("cursorX"));
        QVX_TRY_ARG(y, ctx.arg<double>("cursorY"));
        if (auto shown = show_pl_overlay(ctx.app(), x, y); !shown) return reject(shown.error());
        return OrderedJson();
    });
    table.add_sync("hide_pl_overlay", [](CommandContext& ctx) -> CommandResult {
        hide_pl_overlay_window(ctx.app());
        return OrderedJson();
    });
    add_show_result_command(table, "show_pl_result_overlay");
    table.add_sync("resize_pl_overlay", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(height, ctx.arg<double>("height"));
        resize_pl_overlay(ctx.app(), height);
        return OrderedJson();
    });
    table.add_sync("set_pl_overlay_focusable", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(focusable, ctx.arg<bool>("focusable"));
        set_pl_overlay_focusable(ctx.app(), focusable);
        return OrderedJson();
    });
}

}  // namespace qvx::commands::overlays
