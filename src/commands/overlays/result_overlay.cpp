/*
 * Shows, times and hides one pop-up window that carries either a result or a short notice.
 * show_result_overlay_impl records the pop-up's state in process-wide variables, sizes and places
 * the window, sends the page its payload and then starts the auto-close task. show_notice reads
 * that state to choose between sending its text into the visible result and calling
 * show_result_overlay_impl for a pop-up at the cursor. Showing, hiding and cancelling each raise
 * the overlay generation, which is how a sleeping auto-close task learns that its pop-up is no
 * longer current. The commands at the end are thin wrappers over these functions.
 */
#include "commands/overlays/result_overlay.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/delivery/overlay_hooks.hpp"
#include "commands/command.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "platform/desktop_shell.hpp"

namespace qvx::commands::overlays {

namespace {

using infrastructure::locale::translate_key;
using MonoTime = Clock::MonoTime;

// The process-wide pop-up state.
std::atomic<bool> g_accepts_notices{false};
// Set by show_notice once a notice about the next run is up, used up by
// hide_result_overlay_unless_kept, and cleared by a new show or a plain hide.
std::atomic<bool> g_kept_for_next_run{false};
std::mutex g_shown_at_lock;
std::optional<MonoTime> g_shown_at;
std::mutex g_deadline_lock;
// Empty means the pop-up has no time limit: it was shown with a duration of 0, or its timer was
// cancelled.
std::optional<MonoTime> g_deadline;
// The folder of the pop-up shown last, when it offers one.
std::mutex g_folder_lock;
// Each show overwrites it, so a pop-up without a folder withdraws the offer of the one before.
std::optional<std::filesystem::path> g_folder;

void set_shown_at(MonoTime t) {
    std::lock_guard lock(g_shown_at_lock);
    g_shown_at = t;
}
std::optional<MonoTime> shown_at() {
    std::lock_guard lock(g_shown_at_lock);
    return g_shown_at;
}
void set_deadline(std::optional<MonoTime> t) {
    std::lock_guard lock(g_deadline_lock);
    g_deadline = t;
}
std::optional<MonoTime> deadline() {
    std::lock_guard lock(g_deadline_lock);
    return g_deadline;
}

constexpr const char* kLabel = "result-overlay";
// How long a saved-folder notice stays, so there is time to reach its button.
constexpr std::uint32_t kFolderNoticeSecs = 8;

void set_offered_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(g_folder_lock);
    g_folder = std::move(folder);
}
// Hands out a copy, so the caller can work with the path after the lock is released.
std::optional<std::filesystem::path> offered_folder() {
    std::lock_guard lock(g_folder_lock);
    return g_folder;
}

// After duration seconds, closes the pop-up unless its generation moved.
void run_result_overlay_auto_close(const state::AppHandlePtr& app, std::uint32_t seconds, std::uint64_t generation) {
    spawn_overlay_task([app, seconds, generation] {
        app->clock().sleep_for(std::chrono::seconds(seconds));
        // The check has to come after the sleep. With generation 7 captured, a show, hide or
        // cancel in the meantime makes the current value 8 or more, and the task ends without
        // touching the newer pop-up.
        if (overlay_generation(OverlayKind::Result) != generation) return;
        close_result_overlay_window(*app);
    });
}

}  // namespace

// The result is a view into `text` and lives no longer than it. For the bytes 61 C3 A9 ("aé") and
// limit 2, text[2] is the continuation byte A9, so cut steps back to 1, where C3 starts a
// character, and the result is "a". With limit 3 the whole text fits and comes back unchanged.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // Step back over continuation bytes to the start of the character at `limit`.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Optional values that are absent are sent as null, so their keys are there in each payload;
// open_folder_label is the exception and is left out when no folder is offered. Both
// floating-point values pass through finite_or_null, since JSON has no form for NaN or infinity.
json result_overlay_payload(const ResultShow& show, double popup_scale, const OverlayStyle& style) {
    std::string_view shown = utf8_prefix(show.text, kResultOverlayTextLimit);
    json p = json::object();
    p["text"] = std::string(shown);
    // Null tells the page that "text" is already complete; the whole text is sent a second time
    // only when the prefix came out shorter.
    p["full_text"] = shown.size() < show.text.size() ? json(show.text) : json();
    p["duration_secs"] = show.duration_secs;
    p["copied_label"] = translate_key("overlay.result.copied");
    p["click_to_copy_label"] = translate_key("overlay.result.click_to_copy");
    p["popup_scale"] = finite_or_null(popup_scale);
    p["prompt_tokens"] = show.token_usage ? json(show.token_usage->prompt_tokens) : json();
    p["completion_tokens"] = show.token_usage ? json(show.token_usage->completion_tokens) : json();
    p["total_tokens"] = show.token_usage ? json(show.token_usage->total_tokens) : json();
    p["token_unit_label"] = translate_key("label.unit_tok");
    p["response_duration_secs"] = show.response_duration_secs ? finite_or_null(*show.response_duration_secs) : json();
    p["seconds_label"] = translate_key("label.unit_seconds");
    put_style_members(p, style, true);
    p["timer_style"] = show.timer_countdown ? "countdown" : "bar";
    p["input_text"] = show.input_text ? json(*show.input_text) : json();
    p["connection_id"] = show.connection_id ? json(*show.connection_id) : json();
    if (show.open_folder) p["open_folder_label"] = translate_key("label.open_folder");
    return sorted_json(p);
}

// The order matters: state first, then the window, its size and place, the payload handshake, and
// last the topmost show, the hotkey flag and the timer. It blocks while a new window loads and
// while the page answers, and it returns an error if the window cannot be made or found.
Result<void> show_result_overlay_impl(const state::AppHandlePtr& app_ptr, const ResultShow& show) {
    auto& app = *app_ptr;
    // Must be cleared here, as the pop-up about to show replaces the one the mark was for;
    // show_notice sets it again after this function returns.
    g_kept_for_next_run.store(false);
    g_accepts_notices.store(show.accepts_notices);
    set_offered_folder(show.open_folder);
    const auto now = app.clock().monotonic_now();
    set_shown_at(now);
    // Counted from now, before the waits below: a duration of 8 at time 100 gives 108. The
    // auto-close task starts its sleep only at the end, so it wakes no earlier than this deadline.
    set_deadline(show.duration_secs > 0 ? std::optional(now + std::chrono::seconds(show.duration_secs))
                                        : std::nullopt);

    // Taken before the pop-up's own window is created or shown, so that what is remembered is the
    // window the user was in; close_result_overlay_window gives the focus back to it.
    save_foreground_hwnd(app, OverlayKind::Result);
    auto created = ensure_result_overlay_window(app);
    if (!created) return fail(created.error());
    // True only when the window was made by this call. A window that already existed skips the
    // wait.
    if (*created) {
        log::info("Result overlay just created — waiting {}ms for WebView2", 300);
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    auto window = app.windows().get_window(kLabel);
    if (!window) return fail(translate_key("error.overlay_window_not_found"));

    OverlayStyle style = resolve_overlay_style(app, OverlayKind::Result);
    const double k = style.scale;
    // Cut with the same limit as the payload, so the size is estimated from the text the page gets
    // in "text" and not from the full one.
    std::string_view shown = utf8_prefix(show.text, kResultOverlayTextLimit);
    auto [w, h] = estimate_overlay_size_for_text(shown, 500, 400, 446, 7.5, 20, 48);
    // The estimate is unscaled. With a style scale of 1.5, an estimate of 400 by 200 becomes 600
    // by 300 before the conversion to physical pixels.
    const double W = w * k, H = h * k;
    const platform::Size size{to_physical_coordinate(W), to_physical_coordinate(H)};
    (void)window->set_size(size);

    OverlayPlacement placement;
    // Without a saved target rectangle the placement keeps its default anchor.
    if (auto rect = restore_target_rect(app, OverlayKind::Result)) {
        placement.anchor = OverlayPlacement::Anchor::Rect;
        placement.rect = *rect;
    }
    placement.margin = 20;
    placement.position = show.position;
    place_overlay_window(app, *window, placement, W, H);

    json payload = result_overlay_payload(show, k, style);
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return ensure_result_overlay_window(app); };
    // Looks the window up by label again, because recreate may have put a new one in place of the
    // one found above. Size and placement are captured by value and applied anew, as a new window
    // has neither.
    rebuild.reshow = [&app, placement, size, W, H] {
        auto again = app.windows().get_window(kLabel);
        if (!again) return;
        (void)again->set_size(size);
        place_overlay_window(app, *again, placement, W, H);
        show_overlay_topmost(*again, "show_result_overlay_impl(hard_retry)");
    };
    emit_and_wait_ready(app, kLabel, "result-overlay-show", payload, rebuild);

    // Fetched once more for the same reason: the handshake may have rebuilt the window, and
    // `window` would then refer to the old one.
    if (auto current = app.windows().get_window(kLabel)) show_overlay_topmost(*current, "show_result_overlay_impl");
    set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ResultOverlayDismiss, true);
    log::info("Result overlay shown, size={}x{}, duration={}s", W, H, show.duration_secs);
    // Raised even for a duration of 0, so that a timer left from an earlier pop-up cannot close
    // this one. The new task gets the raised value and stays valid until the next change.
    const std::uint64_t g = bump_overlay_generation(OverlayKind::Result);
    if (show.duration_secs > 0) run_result_overlay_auto_close(app_ptr, show.duration_secs, g);
    return ok();
}

// Runs in three steps: wait for a result that is about to show, test whether the visible pop-up
// can take the notice, and otherwise show a pop-up of its own. It blocks the calling thread, for
// up to about a minute while the hold lasts.
void show_notice(const state::AppHandlePtr& app_ptr, const std::string& text, bool timer_countdown,
                 bool about_next_run) {
    if (!app_ptr) return;
    auto& app = *app_ptr;
    auto& hold = application::delivery::result_popup_hold();
    // Read before the wait, because afterwards the hold is normally clear and would no longer tell
    // that this notice had to queue.
    const bool held = hold.value() > 0;
    // A run about to show its result goes first, so the notice can join it. A hold
    // that is never released does not swallow the notice: after a long wait it shows.
    for (int i = 0; i < 60 && !hold.wait_until_clear(std::chrono::seconds(1)); ++i) {
    }

    const auto now = app.clock().monotonic_now();
    auto reference = now;
    // A notice that had to wait is measured from the moment the result appeared, so the delay does
    // not count against it. For a result shown at 10 with deadline 16 and a notice that gets
    // through at 12, 16 - 10 = 6 passes the test for 5 seconds, while 16 - 12 = 4 would not.
    if (held) {
        if (auto at = shown_at(); at && *at < now) reference = *at;
    }
    bool inside = !about_next_run && g_accepts_notices.load();
    if (inside) {
        auto d = deadline();
        // No deadline means the pop-up stays open, so there is time enough. Comparing first keeps
        // the subtraction from going below zero.
        inside = !d || (*d >= reference && *d - reference >= std::chrono::seconds(5));
    }
    std::shared_ptr<platform::WebWindow> window;
    if (inside) {
        window = app.windows().get_window(kLabel);
        // A window that is missing, or whose visibility cannot be read, counts as hidden. The
        // check is needed because hiding leaves the recorded deadline as it was.
        auto visible = window ? window->is_visible() : Result<bool>(false);
        inside = window && visible && *visible;
    }
    if (inside) {
        json notice = json::object();
        notice["duration_secs"] = 5;
        notice["text"] = text;
        auto sent = app.windows().emit_to(kLabel, "result-overlay-notice", notice);
        // A notice that could not be sent falls through to a pop-up of its own and is not lost.
        if (sent) return;
        log::warn("Failed to show the notice inside the result pop-up: {}", sent.error());
    }
    ResultShow own;
    own.text = text;
    own.position = OverlayPosition::Cursor;
    own.duration_secs = 5;
    own.timer_countdown = timer_countdown;
    // A later notice then replaces this one instead of being put inside it.
    own.accepts_notices = false;
    if (auto shown = show_result_overlay_impl(app_ptr, own); shown) {
        // Has to follow the show, which clears the mark when it starts.
        g_kept_for_next_run.store(about_next_run);
    } else {
        log::warn("Failed to show the notice at the cursor: {}", shown.error());
    }
}

void spawn_notice_task(const state::AppHandlePtr& app, std::string text, bool timer_countdown) {
    spawn_overlay_task([app, text = std::move(text), timer_countdown] { show_notice(app, text, timer_countdown, false); });
}

// Goes straight to show_result_overlay_impl, so unlike show_notice it neither waits for the hold
// nor joins a visible result. The folder put in open_folder is what later makes the button's
// command work.
void spawn_saved_folder_notice(const state::AppHandlePtr& app, std::string text, std::filesystem::path folder) {
    if (!app) return;
    spawn_overlay_task([app, text = std::move(text), folder = std::move(folder)] {
        ResultShow own;
        own.text = text;
        own.position = OverlayPosition::Cursor;
        own.duration_secs = kFolderNoticeSecs;
        own.accepts_notices = false;
        own.open_folder = folder;
        if (auto shown = show_result_overlay_impl(app, own); !shown)
            log::warn("Failed to show the saved-folder notice: {}", shown.error());
    });
}

// Raising the generation first makes a sleeping auto-close task give up. The deadline, the show
// time and the folder keep their values until the next show.
void hide_result_overlay_window(state::AppHandle& app) {
    bump_overlay_generation(OverlayKind::Result);
    g_accepts_notices.store(false);
    g_kept_for_next_run.store(false);
    hide_and_park(app, kLabel);
    set_overlay_hotkey_flag(app, OverlayHotkeyFlag::ResultOverlayDismiss, false);
}

void close_result_overlay_window(state::AppHandle& app) {
    auto window = app.windows().get_window(kLabel);
    auto visible = window ? window->is_visible() : Result<bool>(false);
    if (window && visible && *visible) {
        // Asked before hiding, since a hidden window no longer has the focus. If the user has
        // already moved to another window, the focus stays there.
        bool had = overlay_had_focus(app, kLabel);
        hide_result_overlay_window(app);
        if (had) restore_foreground_hwnd(app, OverlayKind::Result);
        return;
    }
    hide_result_overlay_window(app);
}

bool hide_result_overlay_unless_kept(state::AppHandle& app) {
    // Reading and clearing in one step lets the mark save the pop-up from one new run; the next
    // call hides it.
    if (g_kept_for_next_run.exchange(false)) return false;
    hide_result_overlay_window(app);
    return true;
}

// With the deadline gone, show_notice treats the pop-up as one without a time limit and may still
// place notices in it.
void cancel_result_overlay_timer() {
    bump_overlay_generation(OverlayKind::Result);
    set_deadline(std::nullopt);
}

bool result_accepts_notices() { return g_accepts_notices.load(); }
bool result_kept_for_next_run() { return g_kept_for_next_run.load(); }

// Only text, position and duration come from the caller; the rest keeps the ResultShow defaults,
// so such a pop-up accepts notices and shows a countdown.
void add_show_result_command(CommandTable& table, std::string name) {
    table.add_async(std::move(name), [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(text, ctx.arg<std::string>("text"));
        QVX_TRY_ARG(position, ctx.arg<std::string>("position"));
        QVX_TRY_ARG(duration, ctx.arg<std::uint32_t>("durationSecs"));
        ResultShow show;
        show.text = std::move(text);
        show.position = overlay_position_from_name(position);
        show.duration_secs = duration;
        if (auto shown = show_result_overlay_impl(ctx.app_ptr(), show); !shown) return reject(shown.error());
        return json();
    });
}

void register_result_overlay_commands(CommandTable& table) {
    add_show_result_command(table, "show_result_overlay");
    table.add_async("show_cursor_notice", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(text, ctx.arg<std::string>("text"));
        QVX_TRY_ARG(about, ctx.optional_arg<bool>("aboutNextRun"));
        // show_notice reports no outcome, so the reply is null even when the notice could not be
        // shown.
        show_notice(ctx.app_ptr(), text, true, about.value_or(false));
        return json();
    });
    table.add_sync("cancel_result_overlay_timer", [](CommandContext&) -> CommandResult {
        cancel_result_overlay_timer();
        return json();
    });
    table.add_sync("hide_result_overlay", [](CommandContext& ctx) -> CommandResult {
        hide_result_overlay_window(ctx.app());
        return json();
    });
    table.add_sync("hide_result_overlay_for_new_run", [](CommandContext& ctx) -> CommandResult {
        return json(hide_result_overlay_unless_kept(ctx.app()));
    });
    // Gives the focus back while the pop-up stays on screen, and does nothing if the focus is
    // already elsewhere.
    table.add_sync("restore_result_foreground", [](CommandContext& ctx) -> CommandResult {
        if (overlay_had_focus(ctx.app(), kLabel)) restore_foreground_hwnd(ctx.app(), OverlayKind::Result);
        return json();
    });
    // The path comes from the recorded state and not from an argument, so the page can open only
    // the folder that was offered. A missing folder is reported ahead of a missing desktop shell.
    table.add_sync("open_result_overlay_folder", [](CommandContext& ctx) -> CommandResult {
        const std::optional<std::filesystem::path> folder = offered_folder();
        platform::DesktopShell* shell = ctx.app().platform.shell.get();
        Result<void> opened = fail(platform::kNoDesktopShell);
        if (!folder) opened = fail(std::string("the pop-up offers no folder"));
        else if (shell) opened = shell->open_folder(*folder);
        if (!opened) {
            return reject(infrastructure::locale::fill_placeholder(translate_key("error.open_file_manager_failed"),
                                                                   "{error}", opened.error()));
        }
        return json();
    });
    table.add_sync("close_result_overlay", [](CommandContext& ctx) -> CommandResult {
        close_result_overlay_window(ctx.app());
        return json();
    });
    table.add_sync("grow_result_overlay", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(height, ctx.arg<double>("contentHeight"));
        grow_overlay_to_content(ctx.app(), kLabel, OverlayKind::Result, height, 400);
        return json();
    });
}

}  // namespace qvx::commands::overlays
