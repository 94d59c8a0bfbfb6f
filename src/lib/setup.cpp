#include "lib/setup.hpp"

#include "commands/audio_gen/audio_gen_commands.hpp"
#include "commands/overlays/audio_preview_overlay.hpp"
#include "commands/overlays/overlay_install.hpp"
#include "commands/speech_server/whisper_commands.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/desktop/autostart.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/command_run.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/notices.hpp"
#include "lib/hotkey_triggers.hpp"
#include "lib/service_seams.hpp"
#include "lib/tray_menu.hpp"
#include "lib/windows.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

bool has_minimized_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

namespace {

// A paste that did not happen tells the user where the result is.
void install_clipboard_notices(const state::AppHandlePtr& app, state::AppState& app_state) {
    if (!app_state.clipboard) return;
    std::weak_ptr<state::AppHandle> weak = app;
    auto notice = [weak](const char* key) {
        if (auto a = weak.lock())
            application::action_orchestrator::show_refusal_notice(a, infrastructure::locale::translate_key(key));
    };
    app_state.clipboard->result_write_failure_hook = [notice](bool is_copy) {
        notice(is_copy ? "error.clipboard.result_copy_failed" : "error.clipboard.result_write_failed");
    };
    app_state.clipboard->paste_keys_held_hook = [notice] { notice("platform.wayland_paste_keys_held"); };
    app_state.clipboard->paste_window_changed_hook = [notice] { notice("platform.wayland_paste_degraded"); };
}

// Closes the splash after 10 s if the front end has not done it.
void start_splash_timeout(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    auto clock = app->platform.clock;
    const std::uint64_t generation = start_generation().load();
    try {
        std::thread([weak, clock, generation] {
            pthread_setname_np(pthread_self(), "splash-timeout");
            clock->sleep_for(std::chrono::seconds(10));
            auto app = weak.lock();
            // The flag is the process's: after a later start it is that start's, not ours.
            if (!app || splash_closed().load() || start_generation().load() != generation) return;
            log::warn("[setup] The front end did not close the splash within 10 s — closing it from the native side");
            close_splash(*app);
        }).detach();
    } catch (const std::system_error& e) {
        log::error("[setup] Failed to spawn splash-timeout thread — app may hang if frontend fails: {}", e.what());
    }
}

// Start at log-in follows the setting: an entry is written when the setting is
// on and none exists (or the user's entry starts another executable), removed
// when it is off and one exists.
void sync_autostart_with_settings(const state::AppHandlePtr& app, state::AppState& app_state) {
    bool wanted = false;
    if (auto guard = state::lock_settings(app_state)) wanted = (*guard)->app.autostart;
    auto* autostart = app->platform.autostart.get();
    bool present = infrastructure::desktop::read_autostart_run_value(autostart).value_or(false);
    if (wanted && !present) {
        if (auto done = infrastructure::desktop::enable_autostart(autostart)) {
            log::info("[setup] Autostart enabled (first launch sync)");
        } else {
            log::warn("[setup] Failed to enable autostart: {}", done.error());
        }
    } else if (wanted && autostart && autostart->user_entry_outdated().value_or(false)) {
        // The entry starts another copy (the build tree's before an install, or
        // one since removed): it follows the executable the user starts now.
        if (auto done = infrastructure::desktop::enable_autostart(autostart)) {
            log::info("[setup] Autostart entry now starts this executable");
        } else {
            log::warn("[setup] Failed to update the autostart entry: {}", done.error());
        }
    } else if (!wanted && present) {
        if (auto done = infrastructure::desktop::disable_autostart(autostart)) {
            log::info("[setup] Autostart disabled (settings sync)");
        } else {
            log::warn("[setup] Failed to disable autostart: {}", done.error());
        }
    }
}

// The hotkey service starts in the configured mode with the actions and hotkey
// settings of the stores. The locks follow the program's order: the settings are
// copied first, then the action catalog and the service are held together.
Result<void> start_hotkey_service(state::AppState& app_state) {
    log::info("[setup] Starting hotkey service...");
    auto mode = config::HotkeyMode::Passive;
    std::optional<config::SettingsSchema> settings;
    if (auto guard = state::lock_settings(app_state)) {
        mode = (*guard)->hotkey_mode;
        settings = **guard;
    }
    auto actions = app_state.action_catalog->lock();
    if (!actions) return fail(actions.error());
    auto service = state::lock_hotkey_service(app_state);
    if (!service) return fail(service.error());
    if (!**service) return fail("hotkey service missing");
    (**service)->update_actions((*actions)->actions);
    if (settings) (**service)->apply_hotkey_settings(*settings);
    (**service)->start(mode);
    log::info("[setup] Hotkey service started");
    return ok();
}

void install_pause_notifications(const state::AppHandlePtr& app, state::AppState& app_state) {
    std::weak_ptr<state::AppHandle> weak = app;
    app_state.trigger_pause->set_notifier([weak](const infrastructure::hotkeys::PauseStatePayload& payload) {
        auto app = weak.lock();
        if (!app) return;
        emit_pause_state_changed(*app, payload);
        post_pause_ui_update(app);
    });
}

Result<void> start_clipboard_monitor(const state::AppHandlePtr& app, state::AppState& app_state) {
    log::info("[setup] Starting clipboard monitor...");
    auto monitor = state::lock_clipboard_monitor(app_state);
    if (!monitor) return fail(monitor.error());
    *(*monitor)->stop = false;
    run_clipboard_monitor(app, app_state, **monitor);
    log::info("[setup] Clipboard monitor started");
    return ok();
}

void autostart_speech_server(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    auto task = [weak] {
        log::info("[setup] Whisper auto-start: launching server...");
        auto app = weak.lock();
        if (!app) return;
        auto app_state = app->managed.try_get<state::AppState>();
        if (!app_state) return;
        {
            auto manager = app_state->whisper_manager->lock();
            if (!manager || !**manager) return;
            if (!(**manager)->server_available()) {
                log::warn("[setup] Whisper auto-start skipped: server binary not downloaded");
                return;
            }
        }
        if (auto port = commands::speech_server::start_server_with_fallback(*app_state)) {
            log::info("[setup] Whisper server auto-started on port {}", *port);
        } else {
            log::warn("[setup] Whisper auto-start failed: {}", port.error());
        }
    };
    // The start waits for the server's health (up to its time-out): a thread of its own, so
    // the command pool stays free for the front end's first commands.
    if (app->runtime) {
        app->runtime->spawn_thread(task);
    } else {
        task();
    }
}

}  // namespace

namespace {

// What the set-up steps hand on to each other.
struct SetupRun {
    std::filesystem::path data_dir;
    state::AppStatePtr app_state;
};

using SetupStep = std::function<Result<void>(const state::AppHandlePtr&, SetupRun&)>;

// The steps in their order. Each runs as a task of its own on the main loop, so the loop
// answers the web views' processes (their start and their page loads) between them.
const std::vector<SetupStep>& setup_steps() {
    static const auto* steps = new std::vector<SetupStep>{
        [](const state::AppHandlePtr& app, SetupRun& run) -> Result<void> {
            start_timing::mark_start_phase("set-up started");
            run.data_dir = config::resolve_config_dir();
            log::open_log_file_at_start(run.data_dir);
            start_timing::mark_start_phase("set-up: log file opened");

            // The "show-window" and "action-error" listeners are the shell's event handler
            // (handle_native_event), in place before the event loop started.

            if (has_minimized_flag(app->args)) {
                started_minimized() = true;
                log::info("[setup] Started minimized (autostart, login item: false)");
                run_minimized_start(*app, run.data_dir / "settings.json");
            } else if (auto splash = app->windows().get_window(kSplashLabel)) {
                (void)splash->show();
            }
            start_timing::mark_start_phase("set-up: splash shown");
            return ok();
        },
        [](const state::AppHandlePtr& app, SetupRun& run) -> Result<void> {
            log::info("[setup] Creating AppState...");
            run.app_state = create_app_state(app, run.data_dir);
            log::info("[setup] AppState created");
            start_timing::mark_start_phase("set-up: stores opened");

            std::optional<std::string> language;
            if (auto guard = state::lock_settings(*run.app_state)) language = (*guard)->app.language;
            if (language) infrastructure::locale::set_active_locale(run.data_dir, *language);
            start_timing::mark_start_phase("set-up: language loaded");
            return ok();
        },
        [](const state::AppHandlePtr& app, SetupRun& run) -> Result<void> {
            // Action failures reach the windows (and the native "action-error" listener) and the
            // notice pop-up through the shell.
            application::action_orchestrator::set_action_event_sink(
                [](state::AppHandle& a, const std::string& event, const nlohmann::ordered_json& payload) {
                    emit_json_event(a, event, payload);
                });
            // The overlay windows behind the action runs' hooks and the notice presenter.
            commands::overlays::install_overlay_presenters();
            // The audio preview's window and the voice listing of new speech connections.
            commands::overlays::install_audio_preview_window_hooks();
            commands::audio_gen::install_default_voice_lookup();
            application::action_orchestrator::install_panel_overlay_hooks();

            infrastructure::locale::write_locale_files(run.data_dir);
            log::info("[setup] Locale files initialized");
            start_timing::mark_start_phase("set-up: locale files written");
            return ok();
        },
        [](const state::AppHandlePtr& app, SetupRun& run) -> Result<void> {
            auto& app_state = run.app_state;
            install_clipboard_notices(app, *app_state);
            application::delivery::install_pending_paste_expiry(app_state);
            install_hotkey_callbacks(app, *app_state);
            if (auto started = start_hotkey_service(*app_state); !started) return started;
            start_timing::mark_start_phase("set-up: hotkey service started");
            install_pause_notifications(app, *app_state);
            if (auto started = start_clipboard_monitor(app, *app_state); !started) return started;
            start_timing::mark_start_phase("set-up: clipboard monitor started");

            sync_autostart_with_settings(app, *app_state);
            start_timing::mark_start_phase("set-up: autostart synced");

            start_oauth2_refresh_loop(app);
            log::info("[setup] OAuth2 token refresh loop started");

            app->managed.manage(app_state);
            log::info("[setup] AppState registered with the window shell");

            bool start_speech_server = false;
            if (auto guard = state::lock_settings(*app_state))
                start_speech_server = (*guard)->whisper_auto_start && ((*guard)->whisper_installed_model.has_value() ||
                                                                      (*guard)->whisper_local_connection_id.has_value());
            if (start_speech_server) autostart_speech_server(app);
            return ok();
        },
        [](const state::AppHandlePtr& app, SetupRun&) -> Result<void> {
            if (auto tray = setup_tray(app); !tray) return fail("tray: " + tray.error());
            log::info("[setup] Tray setup complete — setup done");
            start_timing::mark_start_phase("set-up: tray built");

            start_splash_timeout(app);
            return ok();
        },
    };
    return *steps;
}

void run_setup_step(std::weak_ptr<state::AppHandle> weak, std::shared_ptr<SetupRun> run, std::size_t index,
                    std::function<void(Result<void>)> done) {
    auto app = weak.lock();
    if (!app) return;
    const auto& steps = setup_steps();
    if (auto step = steps[index](app, *run); !step) {
        done(step);
        return;
    }
    if (index + 1 == steps.size()) {
        done(ok());
        return;
    }
    app->windows().post_to_main([weak, run = std::move(run), index, done = std::move(done)]() mutable {
        run_setup_step(std::move(weak), std::move(run), index + 1, std::move(done));
    });
}

}  // namespace

void run_setup_steps(const state::AppHandlePtr& app, std::function<void(Result<void>)> done) {
    run_setup_step(app, std::make_shared<SetupRun>(), 0, std::move(done));
}

}  // namespace qvx::lib
