#include "lib/service_seams.hpp"

#include "core/log.hpp"

namespace qvx::lib {

namespace {

void hide_window(state::AppHandle& app, const char* label) {
    if (auto window = app.windows().get_window(label)) (void)window->hide();
}

}  // namespace

// The hotkey service, the clipboard monitor, the audio preview and the speech
// server manager get their AppState slots with their subsystems; until then
// there is nothing running to stop or save.
void stop_hotkey_service_for_exit(state::AppState&) {}
void stop_clipboard_monitor_for_exit(state::AppState&) {}
void save_preview_sessions_at_exit(state::AppHandle&, state::AppState&) {}
bool kill_speech_server_if_idle(state::AppState&) { return true; }
void remove_user_data_folders(state::AppHandle&) {}

// The overlays keep their own focus and style rules; the shell's part is that
// the window is hidden, not destroyed.
void dismiss_chat_overlay(state::AppHandle& app) { hide_window(app, "chat-overlay"); }
void hide_prompt_library_overlay(state::AppHandle& app) { hide_window(app, "prompt-library-overlay"); }

void dismiss_audio_preview_task(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    auto task = [weak] {
        if (auto app = weak.lock()) hide_window(*app, "audio-preview");
    };
    if (app->runtime) {
        app->runtime->spawn(task);
    } else {
        task();
    }
}

Result<void> show_pl_overlay(state::AppHandle&, int, int) { return fail("prompt-library overlay not available"); }

platform::Position get_cursor_position(state::AppHandle&) { return {}; }

void show_notice(const state::AppHandlePtr&, const std::string& text) {
    log::info("[notice] {}", text);
}

std::atomic<bool>& manual_pause_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

void publish_trigger_pause_state(state::AppHandle&) {}

void reset_service_seams() { manual_pause_flag() = false; }

}  // namespace qvx::lib
