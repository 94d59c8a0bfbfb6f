#pragma once
// The places where the shell hands over to services that are not part of the
// shell: the hotkey service, the clipboard monitor, the audio preview, the
// local speech server, the overlays, the trigger pause and the user-data
// removal. Each is called at its fixed place in the shell's sequences; while a
// service does not exist here yet, its step does what the shell can do alone
// (hide a window) or nothing.
#include <atomic>
#include <string>

#include "core/result.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

// ---- start-up ----

// Runs the clipboard monitor on its thread, storing the thread in `monitor`.
void run_clipboard_monitor(const state::AppHandlePtr& app, state::AppState& app_state, state::ClipboardMonitor& monitor);
// Starts the background refresh of OAuth2 tokens (not awaited).
void start_oauth2_refresh_loop(const state::AppHandlePtr& app);
// Ends the refresh loop's pause at once so the runtime can shut down.
void stop_oauth2_refresh_loop();

// ---- exit and restart ----

// Stops the hotkey hook (its run flag cleared, the hook thread ends).
void stop_hotkey_service_for_exit(state::AppState& app_state);
// Stops the clipboard monitor and waits for its thread.
void stop_clipboard_monitor_for_exit(state::AppState& app_state);
// Takes the open audio-preview session and the waiting ones, and saves them
// (blocking until every save has ended), the waiting ones also when none is open.
void save_preview_sessions_at_exit(state::AppHandle& app, state::AppState& app_state);
// Ends the local speech server when its manager is free; false when the manager
// was busy (nothing was waited for).
bool kill_speech_server_if_idle(state::AppState& app_state);
// Deletes the user-data folders with their whole content.
void remove_user_data_folders(state::AppHandle& app);

// ---- overlays ----

void dismiss_chat_overlay(state::AppHandle& app);
void hide_prompt_library_overlay(state::AppHandle& app);
// Runs on the shared runtime; a failure logs and emits "audio-preview-error".
void dismiss_audio_preview_task(const state::AppHandlePtr& app);
// Shows the prompt-library overlay at a point in physical pixels.
Result<void> show_pl_overlay(state::AppHandle& app, int x, int y);
// The cursor position in physical pixels.
platform::Position get_cursor_position(state::AppHandle& app);
// A short notice: inside the result pop-up while one is presented, else at the cursor.
void show_notice(const state::AppHandlePtr& app, const std::string& text);

// Back to the state of a fresh process (a new run in the same process, in tests).
void reset_service_seams();

}  // namespace qvx::lib
