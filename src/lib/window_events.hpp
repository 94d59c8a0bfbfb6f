#pragma once
// The window-event handler: the main window's remembered position and close
// button, the overlays' close buttons, and the focus flags.
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/window_system.hpp"
#include "state/app_handle.hpp"
#include "state/window_records.hpp"

namespace qvx::lib {

// Written from focus events, read without a lock by the hotkey routing.
struct WindowFocusFlags {
    std::atomic<bool> main_focused{false};
    std::atomic<bool> chat_overlay_focused{false};
    std::atomic<bool> prompt_library_overlay_focused{false};
};
WindowFocusFlags& window_focus_flags();
void reset_window_focus_flags();

// The managed CloseOnXState, or none.
std::shared_ptr<state::CloseOnXState> get_close_on_x_state(state::AppHandle& app);
// The managed window mode; always_tray when it is missing or its lock failed.
state::WindowMode read_window_state_flag(state::AppHandle& app);

// How long the main window stands still after a move before its position is saved.
inline constexpr std::chrono::milliseconds kMoveSettle{500};
// Whether a moved main window's position still waits to be saved (or is being saved).
bool main_position_waiting();
// Saves at once the position of a move that has not settled yet (the program is ending).
void save_unsettled_main_position(state::AppHandle& app);

// Called on the main thread for every event of every window.
void handle_window_event(const state::AppHandlePtr& app, platform::WindowEvent& event);

}  // namespace qvx::lib
