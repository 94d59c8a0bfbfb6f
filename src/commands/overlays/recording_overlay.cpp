/*
 * Runs two small overlays near the cursor: the recording box, which changes between a recording
 * and a processing state, and the paste trigger with its countdown. Both shows save the foreground
 * window, create the overlay if needed, place it, wait for the page's handshake and then raise it,
 * so they block. The recording box shares its last scale through an atomic and its cancel key
 * through a hotkey flag. The paste trigger's countdown runs as a separate task that a generation
 * number ends early. The commands at the end give the pages access to these steps.
 */
#include "commands/overlays/recording_overlay.hpp"

#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/command.hpp"
#include "commands/overlays/overlay_placement.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::overlays {

namespace {

using infrastructure::locale::translate_key;
constexpr const char* kRecording = "recording-overlay";
constexpr const char* kPasteTrigger = "paste-trigger-overlay";

// Written by every show, read by set_overlay_processing and the hook thread.
std::atomic<double> g_recording_scale{0.0};

// Sizes the recording overlay to its box and places it at the physical point.
void position_at(state::AppHandle& app, double box_width, double scale, double x, double y) {
    // A missing window is logged and tolerated, because the retry closure in recording_show may
    // call this after a rebuild that failed.
    auto window = app.windows().get_window(kRecording);
    if (!window) {
        log::warn("position_overlay: overlay window not found");
        return;
    }
    // A 200-wide box at scale 1.5 becomes 300 by 90. If sizing fails, the box is still placed,
    // using the intended size.
    const double w = box_width * scale, h = 60 * scale;
    if (auto sized = window->set_size({to_physical_coordinate(w), to_physical_coordinate(h)}); !sized) {
        log::warn("position_overlay: set_size failed: {}", sized.error());
    }
    OverlayPlacement placement;
    placement.anchor = OverlayPlacement::Anchor::Point;
    placement.point_x = x;
    placement.point_y = y;
    // The returned monitor factor serves the log line alone, where it turns the physical point
    // into a logical one.
    double f = place_overlay_window(app, *window, placement, w, h);
    log::debug("position_overlay: cursor ({}, {}) physical, ({}, {}) logical, monitor scale {}", x, y, x / f, y / f, f);
}

void recording_show(const state::AppHandlePtr& app_ptr, const std::string& state_name, double box_width, double x,
                    double y, std::string_view log_name, std::string_view tag) {
    auto& app = *app_ptr;
    // The scale is published before the page is contacted, so set_overlay_processing computes its
    // shift from the same scale that sized this box.
    OverlayStyle style = resolve_overlay_style(app, OverlayKind::Recording);
    g_recording_scale.store(style.scale);
    // Skipped without a window, as after a failed creation in show_overlay_processing_sync; the
    // handshake below still has the recreate step to fall back on.
    if (app.windows().get_window(kRecording)) position_at(app, box_width, style.scale, x, y);
    json payload = overlay_state_payload(app, state_name);
    // The retry repeats size, place and raise with the values of this show. The tag is a view that
    // the closure keeps, so callers must pass text that outlives it; the callers here pass
    // literals.
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return create_recording_overlay_window(app); };
    rebuild.reshow = [&app, box_width, scale = style.scale, x, y, tag] {
        position_at(app, box_width, scale, x, y);
        if (auto w = app.windows().get_window(kRecording)) show_overlay_topmost(*w, std::string(tag) + "(hard_retry)");
    };
    emit_and_wait_ready(app, kRecording, "overlay-state", payload, rebuild, log_name);
    // Looked up again since a rebuild during the handshake may have put a new window under the
    // same label.
    if (auto w = app.windows().get_window(kRecording)) show_overlay_topmost(*w, tag);
}

}  // namespace

// Safe to read from other threads without a lock; 0 means that no show has resolved a scale yet.
double recording_overlay_scale() { return g_recording_scale.load(); }

Result<bool> create_recording_overlay_window(state::AppHandle& app) {
    return ensure_overlay_window(app, OverlayKind::Recording);
}

json overlay_state_payload(state::AppHandle& app, const std::string& state_name) {
    // Resolved afresh on each call, so a state change sent to an open page carries the current
    // style, not the one from when the box was shown.
    OverlayStyle style = resolve_overlay_style(app, OverlayKind::Recording);
    json p = json::object();
    p["state"] = state_name;
    p["scale"] = finite_or_null(style.scale);
    put_style_members(p, style, true);
    return sorted_json(p);
}

void show_overlay_processing_sync(const state::AppHandlePtr& app_ptr, double x, double y) {
    if (!app_ptr) return;
    auto& app = *app_ptr;
    log::debug("[panel_overlay_diag] show_overlay_processing_sync CALLED cursor=({}, {})", x, y);
    // Saved before the overlay appears, so the focus can go back to the window the user was in.
    save_foreground_hwnd(app, OverlayKind::Recording);
    auto created = create_recording_overlay_window(app);
    // A failed creation is logged but does not end the show: the handshake gets another chance to
    // create the window. The 300 ms pause applies to a window created just now, whose page is
    // still loading.
    if (!created) {
        log::warn("show_overlay_processing_sync: window creation failed: {}", created.error());
    } else if (*created) {
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    // The processing box is 140 wide, the recording box 200.
    recording_show(app_ptr, "processing", 140, x, y, "emit_and_wait_ready_sync", "show_overlay_processing_sync");
    // Switched on after the blocking show and regardless of whether a window came up, because the
    // processing can be cancelled without its box.
    set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ProcessingCancel, true);
}

void hide_overlay_sync(state::AppHandle& app) {
    log::debug("[panel_overlay_diag] hide_overlay_sync CALLED");
    // The cancel flag goes off before the box does. The focus is not touched here; a caller that
    // wants to give it back must ask overlay_had_focus beforehand, as cancel_processing does.
    set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ProcessingCancel, false);
    hide_and_park(app, kRecording);
}

// ---------------------------------------------------------------- paste trigger

void hide_paste_trigger_overlay(state::AppHandle& app) {
    // The new generation makes a running countdown stop at its next wake-up, up to a second later,
    // before it sends another tick to the page.
    bump_overlay_generation(OverlayKind::PasteTrigger);
    hide_and_park(app, kPasteTrigger);
}

void dismiss_paste_trigger_overlay(state::AppHandle& app) {
    // Asked before hiding, because a hidden window no longer holds the focus.
    bool had = overlay_had_focus(app, kPasteTrigger);
    hide_paste_trigger_overlay(app);
    if (had) restore_foreground_hwnd(app, OverlayKind::PasteTrigger);
}

namespace {

// False as well when there is no application state or no paste store, so the countdown then
// expires nothing.
bool pending_is_current(state::AppHandle& app, std::uint64_t id) {
    auto state = app.managed.try_get<state::AppState>();
    return state && state->pending_paste && infrastructure::clipboard::is_pending_paste_current(*state->pending_paste, id);
}

void run_paste_trigger_countdown(const state::AppHandlePtr& app, std::uint32_t countdown, std::uint64_t generation,
                                 std::uint64_t pending_id) {
    // The task holds its own shared pointer to the app and copies of the numbers, since it
    // outlives the show that started it.
    spawn_overlay_task([app, countdown, generation, pending_id] {
        std::uint32_t remaining = countdown;
        while (remaining > 0) {
            // Reduced before the sleep, so a tick states what is left after that second. A
            // countdown of 3 sends 2, 1 and 0 after one, two and three seconds and then dismisses;
            // a countdown of 0 sends no ticks and dismisses at once.
            --remaining;
            app->clock().sleep_for(std::chrono::seconds(1));
            // Checked after the sleep and before the tick, so an overlay hidden in that second
            // gets no further number from this countdown.
            if (overlay_generation(OverlayKind::PasteTrigger) != generation) {
                log::debug("'{}' countdown cancelled (stale generation)", kPasteTrigger);
                return;
            }
            json tick = json::object();
            tick["remaining"] = remaining;
            (void)app->windows().emit_to(kPasteTrigger, "paste-trigger-countdown", tick);
        }
        (void)app->windows().emit_to(kPasteTrigger, "paste-trigger-dismiss", json::object());
        // The id ties the expiry to the paste this countdown was started for: one that has been
        // delivered, cancelled or replaced in the meantime is left alone.
        if (pending_is_current(*app, pending_id)) {
            log::info("[paste_trigger] countdown expired → pending paste cleared");
            application::delivery::pending_paste_expired(app, pending_id);
        }
        // Gives the focus back if the overlay had it, and raises the generation as a side effect
        // of hiding.
        dismiss_paste_trigger_overlay(*app);
    });
}

}  // namespace

// Blocks through the creation pause and the page's handshake. If the window cannot be created or
// found, it logs and returns before any countdown starts.
void show_paste_trigger_overlay(const state::AppHandlePtr& app_ptr, const std::string& message,
                                std::uint32_t countdown_secs, std::uint64_t pending_id) {
    if (!app_ptr) return;
    auto& app = *app_ptr;
    save_foreground_hwnd(app, OverlayKind::PasteTrigger);
    auto created = ensure_overlay_window(app, OverlayKind::PasteTrigger);
    if (!created) {
        log::warn("Failed to show paste trigger overlay: {}", created.error());
        return;
    }
    if (*created) {
        log::info("Paste-trigger overlay just created — waiting {}ms for WebView2", 300);
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    auto window = app.windows().get_window(kPasteTrigger);
    if (!window) {
        log::warn("Failed to show paste trigger overlay: {}", translate_key("error.overlay_window_not_found"));
        return;
    }
    OverlayStyle style = resolve_overlay_style(app, OverlayKind::PasteTrigger);
    const double w = 320 * style.scale, h = 60 * style.scale;
    (void)window->set_size({to_physical_coordinate(w), to_physical_coordinate(h)});
    OverlayPlacement placement;
    placement.anchor = OverlayPlacement::Anchor::Point;
    // Without a desktop or a known cursor position, the point keeps the defaults of
    // OverlayPlacement.
    if (app.platform.desktop) {
        if (auto c = app.platform.desktop->cursor_position()) {
            placement.point_x = c->first;
            placement.point_y = c->second;
        }
    }
    // Used for the first placement and again after a rebuild, so it looks the window up by label
    // instead of holding the pointer. The placement and size are copied, which keeps a retry at
    // the original point even if the cursor has moved.
    auto place = [&app, placement, w, h] {
        auto again = app.windows().get_window(kPasteTrigger);
        if (!again) return;
        (void)again->set_size({to_physical_coordinate(w), to_physical_coordinate(h)});
        place_overlay_window(app, *again, placement, w, h);
    };
    place();

    json p = json::object();
    p["message"] = message;
    p["ready_label"] = translate_key("paste_trigger.overlay.ready");
    p["countdown"] = countdown_secs;
    p["scale"] = finite_or_null(style.scale);
    put_style_members(p, style, false);
    // The appearance members are laid flat into the payload after the others, so one with the same
    // key replaces the earlier value. The appearance must be a JSON object, because key() is not
    // available when iterating over other types.
    if (style.appearance) {
        for (auto it = style.appearance->begin(); it != style.appearance->end(); ++it) p[it.key()] = it.value();
    }
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return ensure_overlay_window(app, OverlayKind::PasteTrigger); };
    rebuild.reshow = [&app, place] {
        place();
        if (auto again = app.windows().get_window(kPasteTrigger)) {
            show_overlay_topmost(*again, "show_paste_trigger_overlay(hard_retry)");
        }
    };
    emit_and_wait_ready(app, kPasteTrigger, "paste-trigger-show", sorted_json(p), rebuild);
    // The window from before the handshake may have been replaced, hence the fresh lookup.
    if (auto current = app.windows().get_window(kPasteTrigger)) show_overlay_topmost(*current, "show_paste_trigger_overlay");
    log::info("Paste-trigger overlay shown, countdown={}s", countdown_secs);
    // Started after the handshake, so the wait for the page does not eat into the user's seconds.
    // The generation is read here and handed over; a later hide changes it and thereby ends this
    // countdown.
    run_paste_trigger_countdown(app_ptr, countdown_secs, overlay_generation(OverlayKind::PasteTrigger), pending_id);
}

// ---------------------------------------------------------------- commands

void register_recording_overlay_commands(CommandTable& table) {
    // The show waits seconds for a page that does not answer (retries, a rebuild): it runs on
    // a thread of its own, so the shared pool keeps answering the other commands meanwhile.
    table.add_waiting("show_recording_overlay", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(x, ctx.arg<double>("cursorX"));
        QVX_TRY_ARG(y, ctx.arg<double>("cursorY"));
        auto& app = ctx.app();
        // The same order as in show_overlay_processing_sync, except that a failed creation rejects
        // the command and the processing cancel is not switched on.
        save_foreground_hwnd(app, OverlayKind::Recording);
        auto created = create_recording_overlay_window(app);
        if (!created) return reject(created.error());
        if (*created) {
            log::info("Overlay just created — waiting {}ms for WebView2 to initialize", 300);
            app.clock().sleep_for(std::chrono::milliseconds(300));
        }
        recording_show(ctx.app_ptr(), "recording", 200, x, y, "emit_and_wait_ready", "show_recording_overlay");
        return json();
    });
    table.add_sync("set_overlay_processing", [](CommandContext& ctx) -> CommandResult {
        auto& app = ctx.app();
        if (auto window = app.windows().get_window(kRecording)) {
            double s = g_recording_scale.load();
            // Before the first show the stored scale is 0, so the scale is taken from the
            // settings. Written as a negation so that NaN takes this path too.
            if (!(s > 0)) s = overlay_scale_for_kind(app, OverlayKind::Recording);
            double f = 1.0;
            if (auto sf = window->scale_factor(); sf && *sf > 0) f = *sf;
            if (auto pos = window->outer_position()) {
                // The layer's positions are logical: the physical shift over the factor.
                double d = std::trunc(30 * s * f);
                (void)window->set_position({pos->x + to_physical_coordinate(d / f), pos->y});
            }
            (void)window->set_size({to_physical_coordinate(140 * s), to_physical_coordinate(60 * s)});
            // The page in the box is not the one that stopped the recording: tell it, or it
            // keeps showing a frozen level meter while the take is transcribed.
            (void)app.windows().emit_to(kRecording, "overlay-state", overlay_state_payload(app, "processing"));
        }
        // Outside the window check: processing can be cancelled even when there is no box to
        // change.
        set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ProcessingCancel, true);
        return json();
    });
    table.add_sync("hide_recording_overlay", [](CommandContext& ctx) -> CommandResult {
        auto& app = ctx.app();
        set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ProcessingCancel, false);
        // Raised together with dropping the processing cancel, which hide_overlay_sync does not
        // do; the two hides are therefore not interchangeable.
        set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ClearCancelArmed, true);
        hide_and_park(app, kRecording);
        return json();
    });
    table.add_sync("restore_foreground_window", [](CommandContext& ctx) -> CommandResult {
        // Does nothing unless the overlay has the focus, so a user who has already moved to
        // another window is not pulled back.
        if (overlay_had_focus(ctx.app(), kRecording)) restore_foreground_hwnd(ctx.app(), OverlayKind::Recording);
        return json();
    });
    table.add_sync("cancel_processing", [](CommandContext& ctx) -> CommandResult {
        log::debug("[panel_overlay_diag] cancel_processing COMMAND invoked (X-button or frontend)");
        auto& app = ctx.app();
        // Taken first, because hide_overlay_sync below removes the focus this asks about.
        bool had = overlay_had_focus(app, kRecording);
        // The cancellation is raised before the overlay is hidden and the pages are told, so the
        // run is already marked as cancelled when they react to the event.
        application::action_orchestrator::raise_cancel_generation();
        set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ProcessingCancel, false);
        hide_overlay_sync(app);
        (void)app.windows().emit_all("processing-cancelled", json());
        // Comes last, once the overlay is out of the way.
        if (had) restore_foreground_hwnd(app, OverlayKind::Recording);
        return json();
    });
    table.add_sync("set_own_window_frame", [](CommandContext& ctx) -> CommandResult {
        // The frame applies to the window whose page sent the command, so no label is passed. Size
        // goes first, then position, and neither is limited to the monitor here.
        QVX_TRY_ARG(window, ctx.require_webview_window());
        QVX_TRY_ARG(x, ctx.arg<double>("x"));
        QVX_TRY_ARG(y, ctx.arg<double>("y"));
        QVX_TRY_ARG(width, ctx.arg<double>("width"));
        QVX_TRY_ARG(height, ctx.arg<double>("height"));
        (void)window->set_size({to_physical_coordinate(width), to_physical_coordinate(height)});
        (void)window->set_position({to_physical_coordinate(x), to_physical_coordinate(y)});
        return json();
    });
    // The paste-trigger overlay's cancel: the waiting result is given up and the clipboard
    // handled as for Escape. It may restore the clipboard, so it runs off the main thread.
    table.add_async("cancel_pending_paste", [](CommandContext& ctx) -> CommandResult {
        log::debug("cancel_pending_paste called");
        QVX_TRY_ARG(app_state, ctx.app_state());
        // The application state is fetched first because the cancellation needs its pending paste;
        // hiding the overlay is left to the called function.
        application::delivery::cancel_pending_paste_and_dismiss(ctx.app_ptr(), *app_state);
        return json();
    });
    // The result overlay's commands are registered from here as well, so one call covers both
    // groups.
    register_result_overlay_commands(table);
}

}  // namespace qvx::commands::overlays
