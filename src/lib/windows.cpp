/*
 * Creates the main and splash windows, decides when and where the main window first appears, and
 * prepares the overlays afterwards. A normal start places and shows the main window in
 * close_splash; a minimised start does its placing in run_minimized_start and marks the splash
 * closed, so that close_splash then merely serves a waiting show request. Until that mark is set,
 * show_main_window just records the request. Process-wide atomic flags carry this state between
 * the calls. close_splash also starts a pacing thread that posts the overlay creation to the main
 * thread. A size asked for while the main window is minimised waits here for its restore.
 */
#include "lib/windows.hpp"

#include <cstdlib>
#include <string_view>

#include "commands/overlays/overlay_common.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <optional>

#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "lib/microphone_standby.hpp"
#include "state/app_state.hpp"
#include "state/window_records.hpp"

namespace qvx::lib {

platform::WindowConfig main_window_config() {
    platform::WindowConfig c;
    c.label = kMainLabel;
    c.page = "index.html";
    c.width = 545;
    c.height = 200;
    c.title = "Quorvalentix";
    c.resizable = true;
    c.centered = false;
    return c;
}

// Starts from the main window's config, so both share size and title.
platform::WindowConfig splash_window_config() {
    platform::WindowConfig c = main_window_config();
    c.label = kSplashLabel;
    c.page = "splash.html";
    c.resizable = false;
    c.centered = true;
    // In the main window's web process: the splash does not start one of its own.
    c.related_to = kMainLabel;
    return c;
}

// The main window must come first, because the splash config names it in related_to. The first
// failure ends the loop and is returned with the window's label.
Result<void> create_configured_windows(platform::WindowSystem& windows) {
    for (const auto& config : {main_window_config(), splash_window_config()}) {
        auto window = windows.create_window(config);
        if (!window) return fail("cannot create window '" + config.label + "': " + window.error());
    }
    return ok();
}

std::atomic<bool>& started_minimized() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Gates show_main_window. It is set by whichever comes first, run_minimized_start or the first
// close_splash, and is not reset here.
std::atomic<bool>& splash_closed() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<std::uint64_t>& start_generation() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// Remembers a show request that came before the splash was closed; close_splash consumes it.
std::atomic<bool>& main_show_pending() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& overlay_prewarm_started() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

// A missing record or a failed lock counts as always_tray, the same default that
// read_window_state_flag uses.
bool window_mode_is_always_tray(state::AppHandle& app) {
    auto record = app.managed.try_get<state::WindowModeState>();
    if (!record) return true;
    auto mode = record->mode.lock();
    return !mode || **mode == state::WindowMode::AlwaysTray;
}

// The outer size in pixels, or the configured 545 x 200 when it is out of range.
platform::Size window_size_for_checks(platform::WebWindow& window) {
    auto size = window.outer_size();
    if (size && size->width >= 1 && size->width <= 32767 && size->height >= 1 && size->height <= 32767) return *size;
    return {545, 200};
}

// Both coordinates must be present. The test is for presence, not value, so 0 is a valid
// coordinate.
std::optional<platform::Position> saved_position(const config::SettingsSchema& settings) {
    if (!settings.app.window_x || !settings.app.window_y) return std::nullopt;
    return platform::Position{*settings.app.window_x, *settings.app.window_y};
}

// The saved position from the shared settings; none before AppState exists or on a poisoned lock.
std::optional<platform::Position> shared_saved_position(state::AppHandle& app) {
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state) return std::nullopt;
    auto settings = state::lock_settings(*app_state);
    if (!settings) return std::nullopt;
    return saved_position(**settings);
}

// Centres horizontally but places the window 100 pixels below the monitor's top edge. On a 1920
// pixel wide monitor at 0, 0 a 545 pixel wide window gets x = (1920 - 545) / 2 = 687 and y = 100.
// If the current monitor is unknown the first one listed is used; with no monitors the window
// stays where it is.
void place_centred(state::AppHandle& app, platform::WebWindow& window, platform::Size size) {
    auto monitor = window.current_monitor();
    if (!monitor || !*monitor) {
        auto all = app.windows().monitors();
        if (all.empty()) return;
        monitor = std::optional(all.front());
    }
    const auto& m = **monitor;
    place_window_at(window, m.position.x + (m.size.width - size.width) / 2, m.position.y + 100);
}

}  // namespace

bool tray_host_available(state::AppHandle& app) {
    auto tray = app.platform.tray;
    return tray && tray->host_available();
}

// Both conditions are needed: without a visible tray icon the taskbar button is the remaining way
// back to the window, so it is kept even in tray mode.
bool main_window_skips_taskbar(state::AppHandle& app) {
    return window_mode_is_always_tray(app) && tray_host_available(app);
}

// Accepts the position when at least 50 pixels of the window, in both directions, lie on one
// monitor; overlaps with several monitors are not added up. On a 1920 x 1080 monitor at 0, 0 a 545
// x 200 window at 1870, 100 overlaps by 50 x 200 and passes, while at 1880, 100 it overlaps by 40
// and is refused. A window beside the monitor gives a negative overlap, which fails the same test.
std::optional<platform::Position> check_saved_position(state::AppHandle& app, int x, int y, int w, int h) {
    for (const auto& m : app.windows().monitors()) {
        const int mx = m.position.x, my = m.position.y;
        int horizontal = std::min(mx + m.size.width, x + w) - std::max(x, mx);
        int vertical = std::min(my + m.size.height, y + h) - std::max(y, my);
        if (horizontal > 49 && vertical > 49) return platform::Position{x, y};
    }
    log::info("[main window] saved position ({}, {}) is off-screen", x, y);
    return std::nullopt;
}

void place_window_at(platform::WebWindow& window, int x, int y) {
    if (auto moved = window.set_position({x, y}); !moved)
        log::warn("[main window] position ({}, {}) not applied: {}", x, y, moved.error());
}

void run_minimized_start(state::AppHandle& app, const std::filesystem::path& settings_path) {
    if (auto splash = app.windows().get_window(kSplashLabel)) (void)splash->close();
    if (auto main = app.windows().get_window(kMainLabel)) {
        // Read from the file, so this start does not depend on AppState being registered already.
        const auto settings = config::load_settings(settings_path);
        if (auto saved = saved_position(settings)) {
            auto size = window_size_for_checks(*main);
            // The window is placed now because show_main_window, which brings it up later, does
            // not position it. An off-screen position is skipped and the window keeps the one it
            // has.
            if (check_saved_position(app, saved->x, saved->y, size.width, size.height)) {
                place_window_at(*main, saved->x, saved->y);
                log::debug("[main window] placed at its saved position ({}, {}) while hidden", saved->x, saved->y);
            }
        }
        // Hidden with no tray host, the window could never be brought back: it
        // starts minimised to its taskbar button then, as in "always_taskbar".
        if (settings.app.window_mode == config::WindowMode::AlwaysTaskbar || !tray_host_available(app)) {
            (void)main->set_skip_taskbar(false);
            (void)main->minimize();
            (void)main->show();
        } else {
            (void)main->hide();
            (void)main->set_skip_taskbar(true);
        }
    }
    // Set last, when the window is in its final hidden or minimised state. From here on
    // show_main_window acts at once instead of leaving the request to close_splash.
    splash_closed() = true;
}

// Each step is tried even if the one before failed, since a window that cannot be focused may
// still be shown.
void show_main_window(state::AppHandle& app) {
    if (!splash_closed().load()) {
        main_show_pending() = true;
        log::info("[show_main_window] first show still pending — left to close_splash");
        return;
    }
    auto window = app.windows().get_window(kMainLabel);
    if (!window) return;
    if (auto shown = window->show(); !shown) log::warn("[window] show failed: {}", shown.error());
    if (auto restored = window->unminimize(); !restored) log::warn("[window] unminimize failed: {}", restored.error());
    if (auto focused = window->set_focus(); !focused) log::warn("[window] focus failed: {}", focused.error());
    // Applied again after showing, because the paths without a tray host switch the taskbar button
    // on; once a host is there in tray mode, the button goes away again.
    if (main_window_skips_taskbar(app)) (void)window->set_skip_taskbar(true);
}

void close_splash(state::AppHandle& app) {
    log::info("[close_splash] called");
    start_timing::mark_start_phase("close_splash called");
    // The exchange lets exactly one call do the first show, even if several arrive together. Later
    // calls go no further than a pending show request and the pre-warm, which has its own guard.
    if (splash_closed().exchange(true)) {
        log::info("[close_splash] already closed, skipping");
        if (main_show_pending().exchange(false)) {
            log::info("[close_splash] show requested during the --minimized start — showing");
            show_main_window(app);
        }
    } else {
        if (auto main = app.windows().get_window(kMainLabel)) {
            if (started_minimized().load()) {
                log::info("[close_splash] --minimized: main window stays hidden");
            } else {
                // Size and position are settled before show(), so the window does not appear in
                // one place and then jump to another.
                auto size = window_size_for_checks(*main);
                auto saved = shared_saved_position(app);
                if (saved && check_saved_position(app, saved->x, saved->y, size.width, size.height)) {
                    log::info("[close_splash] restoring saved position ({}, {})", saved->x, saved->y);
                    place_window_at(*main, saved->x, saved->y);
                } else {
                    log::info("[close_splash] no usable saved position, centering");
                    place_centred(app, *main, size);
                }
                // This show also answers any request made while the splash was up; left set, the
                // flag would make a later close_splash show and focus the window again.
                main_show_pending() = false;
                (void)main->show();
                (void)main->set_focus();
                start_timing::mark_start_phase("main window shown");
            }
            if (main_window_skips_taskbar(app)) (void)main->set_skip_taskbar(true);
        }
        if (auto splash = app.windows().get_window(kSplashLabel)) (void)splash->close();
    }
    // The pre-warm needs shared ownership to derive its weak pointer. If the app is not held by a
    // shared pointer, the lock is empty and the pre-warm is skipped.
    if (auto shared = app.weak_from_this().lock()) start_overlay_prewarm_once(shared);
}

namespace {

// The overlays created ahead of their first use, in order, by the name they are
// logged under. Each routine creates its window hidden and off screen when it
// does not exist yet and tells whether it created it.
using OverlayCreator = std::function<Result<bool>(state::AppHandle&)>;
const std::vector<std::pair<std::string, OverlayCreator>>& prewarmed_overlays() {
    using commands::overlays::OverlayKind;
    // Never destroyed: the pre-warm thread may still walk it while the process exits.
    static const auto* overlays = new std::vector<std::pair<std::string, OverlayCreator>>{
        {"recording", [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::Recording); }},
        {"result", [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::Result); }},
        // The prompt-library overlay.
        {"PL", [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::PromptLibrary); }},
        {"paste-trigger",
         [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::PasteTrigger); }},
        {"audio-preview",
         [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::AudioPreview); }},
        {"chat", [](state::AppHandle& app) { return commands::overlays::ensure_overlay_window(app, OverlayKind::Chat); }},
    };
    return *overlays;
}

}  // namespace

void start_overlay_prewarm_once(const state::AppHandlePtr& app) {
    // The flag is set before the environment is looked at, so switching the pre-warm off also
    // holds for later calls.
    if (overlay_prewarm_started().exchange(true)) return;
    // QVX_OVERLAY_PREWARM=0 leaves the overlays to their first use (the footprint
    // measurement compares the program with and without them).
    if (const char* prewarm = std::getenv("QVX_OVERLAY_PREWARM"); prewarm && std::string_view(prewarm) == "0") {
        log::info("[close_splash] Overlay pre-warm switched off");
        return;
    }
    std::weak_ptr<state::AppHandle> weak = app;
    auto clock = app->platform.clock;
    // The thread only paces the steps; each step, its log lines included, runs on
    // the main thread, so nothing of it races the process's exit.
    std::thread([weak, clock] {
        // Posts one step to the main thread and returns false when the app is gone, which ends the
        // thread. The strong pointer lives just for the posting; the step takes its own when it
        // runs, so a queued step does not keep the app alive.
        auto post = [&weak](std::function<void(state::AppHandle&)> step) {
            auto app = weak.lock();
            if (!app) return false;
            std::weak_ptr<state::AppHandle> again = app;
            app->windows().post_to_main([again, step = std::move(step)] {
                if (auto app = again.lock()) step(*app);
            });
            return true;
        };
        // The pauses leave the main thread room for other work between two window creations. With
        // six overlays they are posted at about 100, 200 and so on up to 600 ms, and the closing
        // step at about 700 ms.
        clock->sleep_for(std::chrono::milliseconds(100));
        if (!post([](state::AppHandle&) { log::info("[close_splash] Starting deferred overlay pre-warm"); })) return;
        for (const auto& entry : prewarmed_overlays()) {
            // The posted step may run after the loop has moved on or the thread has ended; the
            // pointer stays valid because the list is never destroyed.
            const auto* overlay = &entry;
            bool posted = post([overlay](state::AppHandle& app) {
                auto created = overlay->second(app);
                // A failed overlay is logged and the next one still gets its turn. One that
                // existed already is passed over without a log line.
                if (!created) {
                    log::warn("[prewarm] {} overlay failed: {}", overlay->first, created.error());
                } else if (*created) {
                    log::info("[prewarm] {} overlay created", overlay->first);
                }
            });
            if (!posted) return;
            clock->sleep_for(std::chrono::milliseconds(100));
        }
        // Posted last, so the microphone standby starts behind the overlay steps and not in
        // competition with them.
        post([](state::AppHandle& app) {
            log::info("[close_splash] Overlay windows pre-warmed");
            start_timing::mark_start_phase("overlays pre-warmed");
            start_microphone_standby(app);
        });
    }).detach();
}

// Holds one size at a time. It is cleared by `pending`, not by resetting width and height, so
// these mean something only while `pending` is true.
Guarded<PendingMainWindowSize>& pending_main_window_size() {
    static Guarded<PendingMainWindowSize> record{"Pending main window size lock poisoned: "};
    return record;
}

void apply_pending_main_window_size(state::AppHandle& app) {
    auto window = app.windows().get_window(kMainLabel);
    if (!window) return;
    auto minimized = window->is_minimized();
    // A failed query is treated like a minimised window: the request stays recorded for the next
    // resize event.
    if (!minimized || *minimized) return;
    PendingMainWindowSize taken;
    {
        // The request is copied and cleared under the lock, then applied after its release.
        // Resizing can raise another Resized event that leads back here; it finds the lock free
        // and nothing pending, so the size is not applied again.
        auto guard = pending_main_window_size().lock();
        if (!guard) return;
        taken = **guard;
        (*guard)->pending = false;
    }
    if (!taken.pending) return;
    log::info("[window] main window restored — applying the size {}×{} asked for while minimized", taken.width,
              taken.height);
    apply_main_window_size(app, taken.width, taken.height);
}

}  // namespace qvx::lib
