/*
 * Shows, times and hides the chat window, which serves both as the full chat and as a small pop-up
 * around one result. Each show or hide raises the overlay generation, and a timer acts only if the
 * generation it was started with is still current, so an old timer cannot close a newer chat. A
 * show saves the foreground window, sizes and places the chat, waits for its page, then sets
 * hotkeys, focus and keep-above to suit the mode. Dismissing hides the chat and gives the focus
 * back if the chat had it. The commands at the end are thin wrappers around these functions.
 */
#include "commands/overlays/chat_overlay.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/result_chat.hpp"
#include "commands/command.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "core/log.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::overlays {

namespace {

namespace hk = infrastructure::hotkeys;
using infrastructure::locale::translate_key;

constexpr const char* kChatLabel = "chat-overlay";

// Generation of the last chat shown with a timer, 0 before the first one. It is not cleared when a
// timer is cancelled: the overlay generation moves on instead, and the two no longer match.
std::atomic<std::uint64_t> g_timed_chat_generation{0};

std::shared_ptr<state::AppState> chat_app_state(state::AppHandle& app) { return app.managed.try_get<state::AppState>(); }

// Null when either the application state or the hotkey state is missing; callers then skip the
// hotkey work.
hk::HotkeyStatePtr chat_hotkey_state(state::AppHandle& app) {
    auto s = chat_app_state(app);
    return s ? application::delivery::hotkey_state_of(*s) : nullptr;
}

// A missing text becomes JSON null, so the member is still present in the payload.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// Shown on top: with `pin` placed topmost first, then shown and kept above.
void show_chat_pinned(platform::WebWindow& window, bool pin, std::string_view tag) {
    if (!pin) {
        show_overlay_topmost(window, tag);
        return;
    }
    // Each step is tried even if the one before it failed; a chat without keep-above is better
    // than one that is not shown.
    if (auto above = window.set_always_on_top(true); !above) log::warn("{}: set_always_on_top(true) failed: {}", tag, above.error());
    if (auto shown = window.show(); !shown) log::warn("{}: show() failed: {}", tag, shown.error());
    if (auto above = window.set_always_on_top(true); !above) log::warn("{}: set_always_on_top(true) failed: {}", tag, above.error());
}

void unpin_chat(platform::WebWindow& window, std::string_view tag) {
    if (auto off = window.set_always_on_top(false); !off) log::warn("{}: set_always_on_top(false) failed: {}", tag, off.error());
}

// Limits for one wait: with a poll every 20 ms, 2000 ms allow about 100 checks.
// bring_forward_once_managed can wait twice, so it may take about 4 seconds.
constexpr auto kManagerWait = std::chrono::milliseconds(2000);
constexpr auto kManagerPoll = std::chrono::milliseconds(20);

// Waits, bounded, until the window manager's view of the windows satisfies `done`.
bool wait_for_window_manager(state::AppHandle& app, const std::function<bool()>& done) {
    const auto deadline = app.clock().monotonic_now() + kManagerWait;
    // The condition is tested before the deadline: one that already holds returns without a sleep,
    // and one that comes true during the last sleep still counts.
    while (!done()) {
        if (app.clock().monotonic_now() >= deadline) return false;
        app.clock().sleep_for(kManagerPoll);
    }
    return true;
}

// A window manager takes a window in on its own time: a raise sent before that is lost, and
// a window it takes in, or moves out of the keep-above layer, while another program has the
// keyboard goes below that program. So the chat is brought forward once the manager lists it,
// and the caller drops keep-above only once the chat is the active window.
void bring_forward_once_managed(state::AppHandle& app, platform::WebWindow& window) {
    // On the main thread the polling would hold up the event loop, so the whole step is skipped
    // there.
    if (!app.platform.desktop || app.windows().is_main_thread()) return;
    auto id = window.native_id();
    if (!id) return;
    platform::Desktop& desktop = *app.platform.desktop;
    // Being in the list is not enough: a window that is known but not yet mapped still counts as
    // not taken in.
    const auto listed = [&desktop, id = *id] {
        for (const auto& w : desktop.windows())
            if (w.id == id) return w.mapped;
        return false;
    };
    // After a timeout no activation is sent, since a raise before the manager knows the window
    // would be lost. The show itself goes on.
    if (!wait_for_window_manager(app, listed)) {
        log::warn("show_chat_overlay: the window manager has not taken the chat in after {}ms", kManagerWait.count());
        return;
    }
    if (!desktop.activate_window(*id)) log::warn("show_chat_overlay: could not bring the chat forward");
    if (!wait_for_window_manager(app, [&desktop, id = *id] { return desktop.active_window() == id; }))
        log::warn("show_chat_overlay: the chat did not become the active window within {}ms", kManagerWait.count());
}

// The generation is compared after the sleep. For a pop-up shown as generation 7 and hidden by
// hand, the hide makes it 8, so the timer wakes, sees 8 instead of 7 and leaves things alone. The
// task's copy of the handle keeps the application alive until then.
void run_chat_overlay_auto_close(const state::AppHandlePtr& app, std::uint32_t seconds, std::uint64_t generation) {
    spawn_overlay_task([app, seconds, generation] {
        app->clock().sleep_for(std::chrono::seconds(seconds));
        if (overlay_generation(OverlayKind::Chat) != generation) return;
        dismiss_chat_overlay(app);
    });
}

json stt_languages_json(const std::vector<config::SttLanguage>& languages) {
    json out = json::array();
    for (const auto& l : languages) out.push_back(json{{"code", l.code}, {"name", l.name}});
    return out;
}

}  // namespace

// The full chat has a fixed logical size; a result pop-up is fitted to its text. A sizing text
// wins over the auto message even when it is empty. The sidebar's 110 is taken off the widths
// given to the estimate and added back afterwards: with a sidebar these are 390 and (390 - 20) *
// 0.85 - 20 = 294.5, without one 500 and 388. An estimate of 390 thus gives a window of 500. The
// result is never below 200 by 120.
std::pair<double, double> chat_overlay_logical_size(const ChatShow& show) {
    if (!show.result_chat_mode) return {800, 600};
    std::string sizing = show.sizing_text ? *show.sizing_text : show.auto_message.value_or(std::string());
    const double sb = show.show_sidebar ? 110 : 0;
    auto [w, h] = estimate_overlay_size_for_text(sizing, 500 - sb, 600, (500 - sb - 20) * 0.85 - 20, 5.8, 16, 140);
    return {std::max(w + sb, 200.0), std::max(h, 120.0)};
}

json chat_overlay_payload(state::AppHandle& app, const ChatShow& show, const OverlayStyle& style,
                          std::uint32_t duration) {
    std::optional<std::string> default_connection, default_stt;
    json languages = json::array();
    if (auto s = chat_app_state(app)) {
        // The settings lock ends with this block, before the payload is built. Without state or
        // lock the defaults are sent as null and the languages as an empty list.
        if (auto settings = state::lock_settings(*s)) {
            default_connection = application::delivery::chat_default_connection_id(**settings);
            default_stt = application::delivery::chat_default_stt_connection_id(**settings);
            languages = stt_languages_json((*settings)->stt_languages);
        }
    }
    json p = json::object();
    p["popup_scale"] = finite_or_null(style.scale);
    put_style_members(p, style, true);
    p["default_connection_id"] = optional_text(default_connection);
    p["default_stt_connection_id"] = optional_text(default_stt);
    p["stt_languages"] = std::move(languages);
    p["select_conversation_id"] = optional_text(show.select_conversation_id);
    p["auto_message"] = optional_text(show.auto_message);
    p["duration_secs"] = duration;
    p["result_chat_mode"] = show.result_chat_mode;
    p["action_label"] = optional_text(show.action_label);
    p["show_sidebar"] = show.show_sidebar;
    p["timer_style"] = show.timer_countdown ? "countdown" : "bar";
    return sorted_json(p);
}

// Must run where blocking is allowed: it sleeps for a new window, waits for the page and may wait
// for the window manager. The handle must not be null. A missing window ends the show with an
// error, while failures to raise or focus it are only logged.
Result<void> show_chat_overlay_impl(const state::AppHandlePtr& app_ptr, const ChatShow& show) {
    auto& app = *app_ptr;
    // Done before the chat can take the focus, so that closing it can return to the window the
    // user came from.
    save_foreground_hwnd(app, OverlayKind::Chat);
    // Retires the timer of an earlier chat at once; this show's own timer is started with g at the
    // end.
    const std::uint64_t g = bump_overlay_generation(OverlayKind::Chat);
    auto created = ensure_overlay_window(app, OverlayKind::Chat);
    if (!created) return fail(created.error());
    // A new window gets time to load its page before anything is sent to it.
    if (*created) {
        log::info("Chat overlay just created — waiting {}ms for WebView2", 300);
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    auto window = app.windows().get_window(kChatLabel);
    if (!window) return fail(translate_key("error.overlay_window_not_found"));

    const OverlayStyle style = resolve_overlay_style(app, OverlayKind::Chat);
    const double k = style.scale;
    const bool rcm = show.result_chat_mode;
    auto [width, height] = chat_overlay_logical_size(show);
    // Logical size times the scale: the full chat at 1.25 is 1000 by 750.
    const double W = width * k, H = height * k;
    const platform::Size size{to_physical_coordinate(W), to_physical_coordinate(H)};
    (void)window->set_size(size);

    OverlayPlacement placement;
    // A pop-up is placed relative to the rectangle of the restore target when there is one, at the
    // position asked for or else at the cursor. The full chat goes by the cursor alone.
    if (rcm) {
        if (auto rect = restore_target_rect(app, OverlayKind::Chat)) {
            placement.anchor = OverlayPlacement::Anchor::Rect;
            placement.rect = *rect;
        }
        placement.margin = 20;
        placement.position = show.position.value_or(OverlayPosition::Cursor);
    } else {
        placement.anchor = OverlayPlacement::Anchor::Point;
        if (app.platform.desktop)
            if (auto c = app.platform.desktop->cursor_position()) {
                placement.point_x = c->first;
                placement.point_y = c->second;
            }
    }
    place_overlay_window(app, *window, placement, W, H);

    // 0 means no timer. Only a pop-up can have one: a full chat called with 30 seconds still gets
    // 0 and stays open.
    const std::uint32_t duration = rcm && show.duration_secs ? *show.duration_secs : 0;
    json payload = chat_overlay_payload(app, show, style, duration);
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return ensure_overlay_window(app, OverlayKind::Chat); };
    // Repeats size, place and show on whichever window now has the label. The values are copied
    // in, but the application is held by reference, so the function is good only during this call.
    rebuild.reshow = [&app, placement, size, W, H, holds = show.holds_result, rcm] {
        auto again = app.windows().get_window(kChatLabel);
        if (!again) return;
        (void)again->set_size(size);
        place_overlay_window(app, *again, placement, W, H);
        show_chat_pinned(*again, holds, "show_chat_overlay(hard_retry)");
        if (!rcm) (void)again->set_always_on_top(false);
    };
    emit_and_wait_ready(app, kChatLabel, "chat-overlay-show", payload, rebuild);

    // Looked up again, because a rebuild during the handshake may have replaced the window found
    // earlier.
    window = app.windows().get_window(kChatLabel);
    if (!window) return fail(translate_key("error.overlay_window_not_found"));
    show_chat_pinned(*window, show.holds_result, "show_chat_overlay");
    // A window manager places a focusable window it maps by its own rules: once on screen it
    // is moved to its place again.
    place_overlay_window(app, *window, placement, W, H);

    if (auto hotkeys = chat_hotkey_state(app)) {
        // Set on each show, also to false, so that a full chat does not inherit the setting of a
        // timed pop-up before it.
        hk::set_chat_escape_from_anywhere(*hotkeys, rcm && duration > 0);
        // The guard ends with this if statement, before the next call is given the same hotkey
        // state.
        if (auto guard = hotkeys->lock()) {
            (*guard)->chat_shows_held_result = show.holds_result;
        } else {
            log::error("Hotkey state lock poisoned in set_chat_shows_held_result");
        }
        hk::set_chat_dismiss_active(*hotkeys, true);
    }
    // A chat that holds a result leaves the keyboard with the program the user is in; otherwise
    // the chat is brought forward and focused.
    if (!show.holds_result) {
        bring_forward_once_managed(app, *window);
        if (auto focused = window->set_focus(); !focused) log::warn("show_chat_overlay: set_focus failed: {}", focused.error());
    }
    // A timed pop-up stays above other windows until it closes or its timer is cancelled. The
    // others lose keep-above here, after the wait for activation, because dropping it earlier
    // could put them below the active program.
    if (!(rcm && duration > 0)) unpin_chat(*window, "show_chat_overlay");

    log::info("Chat overlay shown at cursor, size={}x{}, scale={}{}", W, H, k,
              rcm ? ", result_chat_mode, timer=" + std::to_string(duration) + "s" : std::string());
    if (rcm && duration > 0) {
        // Stores this show's own g, not the current generation. If another show or hide came in
        // between, the two differ and neither the timer nor hide_chat_overlay_if_current touches
        // the newer chat.
        g_timed_chat_generation.store(g);
        run_chat_overlay_auto_close(app_ptr, duration, g);
    }
    return ok();
}

// Opens the full chat with default settings. No caller waits for the result, so a failure is
// logged.
void show_chat_overlay_task(const state::AppHandlePtr& app) {
    auto task = [app] {
        if (auto shown = show_chat_overlay_impl(app, ChatShow{}); !shown) log::warn("Chat overlay failed: {}", shown.error());
    };
    spawn_overlay_task(task);
}

// The generation is raised first, so a timer that wakes during the hide finds itself outdated. The
// focus is not given back here; dismiss_chat_overlay does that.
void hide_chat_overlay(state::AppHandle& app) {
    bump_overlay_generation(OverlayKind::Chat);
    hide_and_park(app, kChatLabel);
    if (auto sent = emit_to_window(app, kChatLabel, "chat-overlay-dismiss"); !sent)
        log::warn("hide_chat_overlay: dismiss event failed: {}", sent.error());
    if (auto hotkeys = chat_hotkey_state(app)) hk::set_chat_dismiss_active(*hotkeys, false);
}

// The focus is read before the hide, which would take it away. It is given back only if the chat
// had it, so a user already working elsewhere is not interrupted. Returns whether the chat had the
// focus.
bool dismiss_chat_overlay(const state::AppHandlePtr& app) {
    const bool had = overlay_had_focus(*app, kChatLabel);
    hide_chat_overlay(*app);
    if (had) restore_foreground_after_close(app, OverlayKind::Chat);
    return had;
}

// Closes the chat only while it is still the timed pop-up. With 7 stored and 7 current it is
// dismissed; after a cancel or a new show the current value is 8 and the result is false. False
// can also mean that the pop-up was closed but did not have the focus.
bool hide_chat_overlay_if_current(const state::AppHandlePtr& app) {
    const std::uint64_t timed = g_timed_chat_generation.load();
    if (timed == 0 || timed != overlay_generation(OverlayKind::Chat)) return false;
    return dismiss_chat_overlay(app);
}

// The chat stays open and its dismiss hotkey stays armed; it only stops being a timed pop-up.
// Raising the generation disables the sleeping task, which is not stopped but finds a mismatch
// when it wakes.
void cancel_chat_overlay_timer(state::AppHandle& app) {
    bump_overlay_generation(OverlayKind::Chat);
    if (auto window = app.windows().get_window(kChatLabel)) unpin_chat(*window, "cancel_chat_overlay_timer");
    if (auto hotkeys = chat_hotkey_state(app)) hk::set_chat_escape_from_anywhere(*hotkeys, false);
}

std::uint64_t timed_chat_popup_generation() { return g_timed_chat_generation.load(); }

Result<void> convert_popup_to_chat(const state::AppHandlePtr& app, const std::string& result_text,
                                   const std::string& input_text, const std::string& connection_id) {
    // The pop-up goes first, so it is also gone when one of the later steps fails.
    hide_result_overlay_window(*app);
    auto s = chat_app_state(*app);
    if (!s) return fail("state not managed");
    // The prompt and the conversation must use the resolved id, which may differ from the one
    // passed in.
    const std::string id = application::delivery::resolve_chat_connection_id(*s, connection_id);
    auto prompt = application::delivery::chat_system_prompt_of_connection(*s, id);
    auto conversation = application::delivery::create_result_chat_conversation(*s, id, prompt, input_text, result_text);
    if (!conversation) return fail(conversation.error());
    // The user carries the answer on into a conversation: the chat opens as the chat window, at its own size
    // with the conversation selected, never at the size of the pop-up it came from (which hides the answer).
    ChatShow show;
    show.select_conversation_id = *conversation;
    show.result_chat_mode = false;
    show.duration_secs = 0;
    return show_chat_overlay_impl(app, show);
}

void register_chat_overlay_commands(CommandTable& table) {
    // The show waits for the window manager to take the chat in: a thread of its own, not the pool's.
    table.add_waiting("show_chat_overlay", [](CommandContext& ctx) -> CommandResult {
        // All arguments are optional: with none given, the full chat opens at 800 by 600 times the
        // scale. Whether the chat holds a result is not among them and keeps its default.
        QVX_TRY_ARG(conversation, ctx.optional_arg<std::string>("conversationId"));
        QVX_TRY_ARG(auto_message, ctx.optional_arg<std::string>("autoMessage"));
        QVX_TRY_ARG(duration, ctx.optional_arg<std::uint32_t>("durationSecs"));
        QVX_TRY_ARG(rcm, ctx.optional_arg<bool>("resultChatMode"));
        QVX_TRY_ARG(sizing, ctx.optional_arg<std::string>("sizingText"));
        QVX_TRY_ARG(label, ctx.optional_arg<std::string>("actionLabel"));
        QVX_TRY_ARG(position, ctx.optional_arg<std::string>("position"));
        QVX_TRY_ARG(sidebar, ctx.optional_arg<bool>("showSidebar"));
        QVX_TRY_ARG(timer, ctx.optional_arg<std::string>("timerStyle"));
        ChatShow show;
        show.select_conversation_id = std::move(conversation);
        show.auto_message = std::move(auto_message);
        show.duration_secs = duration;
        show.result_chat_mode = rcm.value_or(false);
        show.sizing_text = std::move(sizing);
        show.action_label = std::move(label);
        if (position) show.position = overlay_position_from_name(*position);
        show.show_sidebar = sidebar.value_or(false);
        // Only the exact name "bar" selects the bar; a missing or unknown style counts as a
        // countdown.
        show.timer_countdown = !timer || *timer != "bar";
        if (auto shown = show_chat_overlay_impl(ctx.app_ptr(), show); !shown) return reject(shown.error());
        return nullptr;
    });
    table.add_sync("hide_chat_overlay", [](CommandContext& ctx) -> CommandResult {
        hide_chat_overlay(ctx.app());
        return nullptr;
    });
    // Gives the focus back without hiding the chat, for a page that handles the two separately.
    table.add_sync("restore_chat_foreground", [](CommandContext& ctx) -> CommandResult {
        restore_foreground_after_close(ctx.app_ptr(), OverlayKind::Chat);
        return nullptr;
    });
    // It shows the chat overlay and waits for the window manager as show_chat_overlay does.
    table.add_waiting("convert_popup_to_chat", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(result, ctx.arg<std::string>("resultText"));
        QVX_TRY_ARG(input, ctx.arg<std::string>("inputText"));
        QVX_TRY_ARG(connection, ctx.arg<std::string>("connectionId"));
        if (auto shown = convert_popup_to_chat(ctx.app_ptr(), result, input, connection); !shown)
            return reject(shown.error());
        return nullptr;
    });
    table.add_sync("cancel_chat_overlay_timer", [](CommandContext& ctx) -> CommandResult {
        cancel_chat_overlay_timer(ctx.app());
        return nullptr;
    });
    table.add_sync("grow_chat_overlay", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(height, ctx.arg<double>("contentHeight"));
        grow_overlay_to_content(ctx.app(), kChatLabel, OverlayKind::Chat, height, 600);
        return nullptr;
    });
}

}  // namespace qvx::commands::overlays
