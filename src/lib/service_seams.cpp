#include "lib/service_seams.hpp"
#include "commands/overlays/chat_overlay.hpp"

#include <functional>
#include <mutex>
#include <thread>

#include "commands/audio_gen/audio_gen_commands.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "commands/overlays/prompt_library_window.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "core/wake_event.hpp"
#include "infrastructure/providers/azure_oauth2.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/maintenance/user_data_removal.hpp"
#include "lib/notices.hpp"

namespace qvx::lib {

// The program's monitor (infrastructure::program_clipboard_monitor) runs under the
// state's monitor slot, whose lock the caller holds.
void run_clipboard_monitor(const state::AppHandlePtr& app, state::AppState& app_state, state::ClipboardMonitor&) {
    std::weak_ptr<state::AppHandle> weak = app;
    infrastructure::clipboard::ClipboardMonitorContext context;
    context.service = app_state.clipboard;
    context.settings = app_state.settings;
    context.history = app_state.history;
    context.emit = [weak](const std::string& event) {
        if (auto app = weak.lock()) (void)app->windows().emit_all(event, "");
    };
    infrastructure::clipboard::program_clipboard_monitor().start(std::move(context));
}

// The OAuth2 token cache refreshes its tokens before they expire, on a thread of its own
// (the loop lives as long as the program and must not hold a worker of the pool).
namespace {
std::mutex& refresh_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<WakeEvent>& refresh_stop() {
    static std::shared_ptr<WakeEvent> stop;
    return stop;
}
}  // namespace

void start_oauth2_refresh_loop(const state::AppHandlePtr& app) {
    if (!app->runtime) return;
    auto stop = std::make_shared<WakeEvent>();
    {
        std::lock_guard lock(refresh_mutex());
        if (refresh_stop()) refresh_stop()->set();
        refresh_stop() = stop;
    }
    std::shared_ptr<Clock> clock = app->platform.clock ? app->platform.clock : shared_default_clock();
    app->runtime->spawn_thread([stop, clock] { infrastructure::providers::run_oauth2_refresh_loop(*stop, *clock); });
}

void stop_oauth2_refresh_loop() {
    std::lock_guard lock(refresh_mutex());
    if (refresh_stop()) refresh_stop()->set();
    refresh_stop().reset();
}

void stop_hotkey_service_for_exit(state::AppState& app_state) {
    if (auto service = state::lock_hotkey_service(app_state))
        if (**service) (**service)->stop();
}

void stop_clipboard_monitor_for_exit(state::AppState& app_state) {
    // The monitor thread never takes this lock, so waiting for it under the lock is safe.
    if (auto monitor = state::lock_clipboard_monitor(app_state)) {
        *(*monitor)->stop = true;
        infrastructure::clipboard::program_clipboard_monitor().stop();
    }
}

void save_preview_sessions_at_exit(state::AppHandle&, state::AppState& app_state) {
    std::optional<infrastructure::audio_gen::AudioPreviewSession> open;
    if (auto slot = state::lock_audio_preview(app_state)) {
        open = std::move(**slot);
        (*slot)->reset();
    }
    // Waiting sessions are saved also when none is open: their takes are paid for.
    infrastructure::audio_gen::save_preview_sessions_at_exit(std::move(open),
                                                             infrastructure::audio_gen::drain_waiting_preview_sessions());
}

bool kill_speech_server_if_idle(state::AppState& app_state) {
    auto manager = app_state.whisper_manager->try_lock();
    if (!manager) return false;
    if (**manager) (**manager)->kill_child_process();
    return true;
}

void remove_user_data_folders(state::AppHandle& app) {
    std::filesystem::path data_dir;
    if (auto app_state = app.managed.try_get<state::AppState>()) data_dir = app_state->data_dir;
    if (data_dir.empty() && !app.platform.home_dir.empty())
        data_dir = std::filesystem::path(app.platform.home_dir) / ".quorvalentix";
    infrastructure::maintenance::remove_user_data_folders(infrastructure::maintenance::user_data_folders(data_dir, app.platform.home_dir));
}

// The overlays keep their own focus and style rules; the shell's part is that
// the window is hidden, not destroyed.
void dismiss_chat_overlay(state::AppHandle& app) {
    if (auto shared = app.weak_from_this().lock()) (void)commands::overlays::dismiss_chat_overlay(shared);
}
void hide_prompt_library_overlay(state::AppHandle& app) { commands::overlays::hide_pl_overlay_window(app); }

void dismiss_audio_preview_task(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    auto task = [weak] {
        if (auto app = weak.lock()) commands::audio_gen::dismiss_audio_preview_escape(app);
    };
    if (app->runtime) {
        app->runtime->spawn(task);
    } else {
        task();
    }
}

Result<void> show_pl_overlay(state::AppHandle& app, int x, int y) { return commands::overlays::show_pl_overlay(app, x, y); }

platform::Position get_cursor_position(state::AppHandle& app) {
    if (!app.platform.desktop) return {};
    auto position = app.platform.desktop->cursor_position();
    if (!position) return {};
    return {position->first, position->second};
}

void show_notice(const state::AppHandlePtr& app, const std::string& text) {
    log::info("[notice] {}", text);
    commands::overlays::show_notice(app, text, true, false);
}

void reset_service_seams() { stop_oauth2_refresh_loop(); }

}  // namespace qvx::lib
