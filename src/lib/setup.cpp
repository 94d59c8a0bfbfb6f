#include "lib/setup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/paths.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "infrastructure/autostart.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "lib/tray_menu.hpp"
#include "lib/windows.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

bool has_minimized_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

namespace {

state::AppStatePtr create_app_state(const state::AppHandlePtr& app, const std::filesystem::path& data_dir) {
    auto app_state = std::make_shared<state::AppState>();
    app_state->data_dir = data_dir;
    app_state->settings_path = data_dir / "settings.json";
    if (auto guard = app_state->settings->lock()) **guard = config::load_settings(app_state->settings_path);
    app_state->app_handle = app;
    return app_state;
}

// Closes the splash after 10 s if the front end has not done it.
void start_splash_timeout(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    auto clock = app->platform.clock;
    try {
        std::thread([weak, clock] {
            pthread_setname_np(pthread_self(), "splash-timeout");
            clock->sleep_for(std::chrono::seconds(10));
            auto app = weak.lock();
            if (!app || splash_closed().load()) return;
            app->windows().post_to_main([weak] {
                if (auto app = weak.lock()) {
                    log::info("[setup] Splash time-out: closing the splash");
                    close_splash(*app);
                }
            });
        }).detach();
    } catch (const std::system_error& e) {
        log::error("[setup] Failed to spawn splash-timeout thread — app may hang if frontend fails: {}", e.what());
    }
}

// Start at log-in follows the setting: an entry is written when the setting is
// on and none exists, removed when it is off and one exists.
void sync_autostart_with_settings(const state::AppHandlePtr& app, state::AppState& app_state) {
    bool wanted = false;
    if (auto guard = state::lock_settings(app_state)) wanted = (*guard)->app.autostart;
    auto* autostart = app->platform.autostart.get();
    bool present = infrastructure::read_autostart_run_value(autostart).value_or(false);
    if (wanted && !present) {
        if (auto done = infrastructure::enable_autostart(autostart)) {
            log::info("[setup] Autostart enabled (first launch sync)");
        } else {
            log::warn("[setup] Failed to enable autostart: {}", done.error());
        }
    } else if (!wanted && present) {
        if (auto done = infrastructure::disable_autostart(autostart)) {
            log::info("[setup] Autostart disabled (settings sync)");
        } else {
            log::warn("[setup] Failed to disable autostart: {}", done.error());
        }
    }
}

}  // namespace

Result<void> setup_app(const state::AppHandlePtr& app) {
    const auto data_dir = config::resolve_config_dir();
    log::open_log_file_at_start(data_dir);

    if (has_minimized_flag(app->args)) {
        started_minimized() = true;
        log::info("[setup] Started minimized (autostart, login item: false)");
        if (auto splash = app->windows().get_window(kSplashLabel)) (void)splash->close();
        splash_closed() = true;
    } else if (auto splash = app->windows().get_window(kSplashLabel)) {
        (void)splash->show();
    }

    log::info("[setup] Creating AppState...");
    auto app_state = create_app_state(app, data_dir);
    log::info("[setup] AppState created");

    std::optional<std::string> language;
    if (auto guard = state::lock_settings(*app_state)) language = (*guard)->app.language;
    if (language) infrastructure::locale::set_active_locale(data_dir, *language);

    infrastructure::locale::write_locale_files(data_dir);
    log::info("[setup] Locale files initialized");

    sync_autostart_with_settings(app, *app_state);

    app->managed.manage(app_state);
    log::info("[setup] AppState registered with the window shell");

    if (auto tray = setup_tray(app); !tray) return fail("tray: " + tray.error());
    log::info("[setup] Tray setup complete — setup done");

    if (!started_minimized()) start_splash_timeout(app);
    return ok();
}

}  // namespace qvx::lib
