/*
 * Builds the overlay windows from one table and keeps, per overlay kind, the window that gets the
 * keyboard focus back and a generation counter. A caller ensures the window exists, saves the
 * foreground window before the overlay takes the focus, and later parks the overlay and restores
 * what was saved. Both restore functions read the slot that save_foreground_hwnd filled and do
 * nothing while it holds 0. The tables are atomics because shows may run off the main thread while
 * a posted restore reads them on it.
 */
#include "commands/overlays/overlay_common.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ranges>

#include <nlohmann/json.hpp>

#include "commands/overlays/overlay_show.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::overlays {

namespace {

using platform::WindowId;

// Rows are looked up by the numeric value of their kind, so their order must follow OverlayKind:
// Chat is 2 and has to be the third row. The closing flags are resizable, focusable and
// shown_at_creation.
constexpr std::array<OverlayWindowSpec, kOverlayKindCount> kSpecs{{
    {OverlayKind::Recording, "recording-overlay", "recording-overlay", 200, 60, false, false, false},
    {OverlayKind::Result, "result-overlay", "result-overlay", 200, 60, true, false, false},
    {OverlayKind::Chat, "chat-overlay", "chat-overlay", 800, 600, true, true, true},
    {OverlayKind::PasteTrigger, "paste-trigger-overlay", "paste-trigger-overlay", 320, 60, false, false, false},
    {OverlayKind::PromptLibrary, "prompt-library-overlay", "prompt-overlay", 420, 520, false, false, false},
    {OverlayKind::AudioPreview, "audio-preview", "audio-preview", 480, 304, true, true, false},
}};

// 0 means no window is remembered and is also the starting value. Each kind has its own slot, so a
// save for Chat leaves the one for Result alone.
std::array<std::atomic<std::uint64_t>, kOverlayKindCount> g_focus_return{};
std::array<std::atomic<std::uint64_t>, kOverlayKindCount> g_generation{};

std::size_t index(OverlayKind kind) { return static_cast<std::size_t>(kind); }

const char* creation_log_line(OverlayKind kind) {
    switch (kind) {
        case OverlayKind::Recording: return "Creating persistent recording overlay window (offscreen)";
        case OverlayKind::Result: return "Creating persistent result overlay window (offscreen)";
        case OverlayKind::Chat: return "Creating persistent chat overlay window (offscreen)";
        case OverlayKind::PasteTrigger: return "Creating persistent paste-trigger overlay window (offscreen)";
        case OverlayKind::PromptLibrary: return "Creating persistent PL overlay window (offscreen)";
        case OverlayKind::AudioPreview: return "Creating persistent audio-preview window (offscreen)";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enumerators can point at a forgotten kind.
    return "Creating persistent overlay window (offscreen)";
}

std::mutex g_flag_lock;
OverlayHotkeyFlagSetter g_flag_setter;

}  // namespace

std::string_view overlay_kind_name(OverlayKind kind) {
    switch (kind) {
        case OverlayKind::Recording: return "Recording";
        case OverlayKind::Result: return "Result";
        case OverlayKind::Chat: return "Chat";
        case OverlayKind::PasteTrigger: return "PasteTrigger";
        case OverlayKind::PromptLibrary: return "PromptLibrary";
        case OverlayKind::AudioPreview: return "AudioPreview";
    }
    return "Unknown";
}

// There is no range check: kind must be one of the enumerators. The reference stays valid for the
// whole run, as the table is static.
const OverlayWindowSpec& overlay_spec(OverlayKind kind) { return kSpecs[index(kind)]; }

Result<std::shared_ptr<platform::WebWindow>> create_overlay_window(state::AppHandle& app, const OverlayWindowSpec& spec) {
    platform::WindowConfig config;
    config.label = spec.label;
    config.page = std::string("index.html#") + spec.route;
    config.width = spec.width;
    config.height = spec.height;
    // The chat is a window the user works in and switches back to: it carries a name; the pop-ups do not.
    config.title = spec.kind == OverlayKind::Chat ? infrastructure::locale::translate_key("chat.title") : std::string();
    config.resizable = spec.resizable;
    config.decorations = false;
    config.transparent = true;
    config.shadow = false;
    config.visible = spec.shown_at_creation;
    config.skip_taskbar = true;
    config.always_on_top = true;
    config.focus = false;
    config.accept_focus = spec.focusable;
    config.drag_drop = spec.kind == OverlayKind::Chat;
    config.click_through = spec.kind == OverlayKind::Recording;
    config.related_to = "main";
    // The prompt library runs on the selection of the program beneath: a search selected
    // in the overlay must not take that selection away.
    config.leaves_desktop_selection = spec.kind == OverlayKind::PromptLibrary;
    // Runs before the window is built, so it is also called for a creation that then fails.
    overlay_window_created(spec.label);
    auto window = app.windows().create_window(config);
    if (!window) {
        return fail(infrastructure::locale::translate_key("error.overlay_create") + " '" + spec.label +
                    "': " + window.error());
    }
    auto& w = *window;
    (void)w->set_position({kParkCoordinate, kParkCoordinate});
    // A window created visible is hidden only after the move to the parking place, so that it does
    // not stay mapped there.
    if (spec.shown_at_creation) (void)w->hide();
    return w;
}

Result<bool> ensure_overlay_window(state::AppHandle& app, OverlayKind kind) {
    const auto& spec = overlay_spec(kind);
    // False is a success and means the window was already there; only an error in the Result means
    // there is none.
    if (app.windows().get_window(spec.label)) return false;
    log::info("{}", creation_log_line(kind));
    auto window = create_overlay_window(app, spec);
    if (!window) {
        // A show and the pre-warm may race for the first creation: the loser finds it made.
        if (app.windows().get_window(spec.label)) return false;
        return fail(window.error());
    }
    if (kind == OverlayKind::Recording) (void)(*window)->set_ignore_cursor_events(true);
    return true;
}

// Hides before moving, so the jump to the parking place is not seen. Failures of either step are
// ignored, and neither the generation nor the saved focus window is touched.
void hide_and_park(state::AppHandle& app, const std::string& label) {
    auto window = app.windows().get_window(label);
    if (!window) return;
    (void)window->hide();
    (void)window->set_position({kParkCoordinate, kParkCoordinate});
    log::debug("hide_and_park({}): hidden and parked offscreen", label);
}

std::uint64_t overlay_generation(OverlayKind kind) { return g_generation[index(kind)].load(); }

// fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5 and 5 is returned. A
// timer that kept 4 can then see that it is stale by comparing with overlay_generation.
std::uint64_t bump_overlay_generation(OverlayKind kind) { return g_generation[index(kind)].fetch_add(1) + 1; }

platform::WindowId saved_foreground(OverlayKind kind) { return g_focus_return[index(kind)].load(); }

bool is_own_hidden_window(state::AppHandle& app, WindowId id) {
    if (id == 0 || !app.platform.desktop) return false;
    auto window = app.platform.desktop->window(id);
    if (!window) return false;
    return window->pid == static_cast<std::int64_t>(::getpid()) && !window->mapped;
}

// Walks from the top of the stack down and returns the first match, so a suitable window above the
// accepted one wins over it.
std::optional<WindowId> find_restore_target_window(state::AppHandle& app, std::optional<WindowId> accept) {
    if (!app.platform.desktop) return std::nullopt;
    const auto own = static_cast<std::int64_t>(::getpid());
    auto windows = app.platform.desktop->windows();  // bottom to top
    for (const auto& w : std::views::reverse(windows)) {
        // Tested before accept, so even the accepted window is passed over while it is unmapped.
        if (!w.mapped) continue;
        if (accept && w.id == *accept) return w.id;
        if (w.owned || w.tool || w.desktop || w.pid == own) continue;
        return w.id;
    }
    return std::nullopt;
}

void save_foreground_hwnd(state::AppHandle& app, OverlayKind kind) {
    WindowId h = 0;
    if (app.platform.desktop) {
        if (auto active = app.platform.desktop->active_window()) h = *active;
    }
    // A hidden window of this process would be useless as a return target. If no other window
    // qualifies, the hidden one is stored all the same.
    if (is_own_hidden_window(app, h)) {
        if (auto other = find_restore_target_window(app, std::nullopt)) h = *other;
    }
    // Stored even when it is 0, so a save without an active window clears the previous target
    // instead of leaving an outdated one.
    g_focus_return[index(kind)].store(h);
    log::debug("save_foreground_hwnd({}): saved HWND {:#x}", overlay_kind_name(kind), h);
}

bool overlay_had_focus(state::AppHandle& app, const std::string& label) {
    if (auto window = app.windows().get_window(label)) {
        auto focused = window->is_focused();
        if (focused && *focused) return true;
    }
    if (!app.platform.desktop) return false;
    auto active = app.platform.desktop->active_window();
    // When the overlay has just been hidden, the system may still name it as active; that counts
    // as having had the focus, so the caller still gives it back.
    return active && is_own_hidden_window(app, *active);
}

// Does not look at the stacking order or check that the window still exists, unlike
// restore_foreground_after_close.
void restore_foreground_hwnd(state::AppHandle& app, OverlayKind kind) {
    WindowId h = saved_foreground(kind);
    if (h == 0 || !app.platform.desktop) return;
    app.platform.desktop->activate_window(h);
    log::debug("restore_foreground_hwnd({}): restored HWND {:#x}", overlay_kind_name(kind), h);
}

void restore_foreground_after_close(const state::AppHandlePtr& app, OverlayKind kind) {
    if (!app || !app->platform.windows) return;
    // The posted task may run after the application handle is gone; the weak pointer keeps the
    // task from prolonging its life.
    std::weak_ptr<state::AppHandle> weak = app;
    app->windows().post_to_main([weak, kind] {
        auto app = weak.lock();
        if (!app || !app->platform.desktop) return;
        // Read when the task runs, not when it is posted, so a save made in between decides the
        // target.
        WindowId saved = saved_foreground(kind);
        if (saved == 0) return;
        WindowId target = saved;
        auto info = app->platform.desktop->window(saved);
        // A saved desktop window is activated as it is, since any normal window would lie above it
        // and win the search. Otherwise, with A saved and another program's B now above it, B is
        // activated; if the search finds nothing, A stays the target.
        if (!(info && info->desktop)) {
            auto top = find_restore_target_window(*app, saved);
            if (top && *top != saved) target = *top;
        }
        app->platform.desktop->activate_window(target);
        log::debug("restore_foreground_after_close({}): activated HWND {:#x} (saved {:#x})", overlay_kind_name(kind),
                   target, saved);
    });
}

Result<void> emit_to_window(state::AppHandle& app, const std::string& label, const std::string& event) {
    return app.windows().emit_to(label, event, nlohmann::ordered_json());
}

void set_overlay_hotkey_flag_setter(OverlayHotkeyFlagSetter setter) {
    std::lock_guard lock(g_flag_lock);
    g_flag_setter = std::move(setter);
}

void set_overlay_hotkey_flag(state::AppHandle& app, OverlayHotkeyFlag flag, bool on) {
    OverlayHotkeyFlagSetter setter;
    {
        std::lock_guard lock(g_flag_lock);
        // The setter is copied under the lock and called after its release, so a setter that
        // itself replaces the setter does not deadlock on this non-recursive mutex.
        setter = g_flag_setter;
    }
    if (setter) {
        setter(app, flag, on);
        return;
    }
    log::debug("[overlay] hotkey flag {} = {} (no hotkey service)", static_cast<int>(flag), on);
}

}  // namespace qvx::commands::overlays
