/*
 * Reacts to window events: it remembers where the main window was moved, turns close requests into
 * hiding, minimising or quitting, and tracks which windows have the focus. handle_window_event
 * dispatches by event kind and window label. Moves go into one process-wide pending record, which
 * a detached thread saves to the settings file once the window has settled;
 * save_unsettled_main_position empties the same record at the end of the program. Close handling
 * depends on the managed close-on-x and window-mode records and on whether a tray icon can be
 * seen.
 */
#include "lib/window_events.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "commands/chat/chat_attachment_commands.hpp"

#include "config/settings_file.hpp"
#include "lib/exit.hpp"
#include "lib/service_seams.hpp"
#include "lib/windows.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

namespace {

// The last position of a move still under way. A drag sends a stream of move events; the
// position is written once the window has stood still for kMoveSettle, by one waiting thread,
// so the stream costs no file write (and no fsync) on the main thread.
struct PendingMainMove {
    // Guards the fields below, which the event handler and the waiting thread share.
    std::mutex mutex;
    std::optional<platform::Position> position;
    Clock::MonoTime due{};
    bool waiting = false;
};

PendingMainMove& pending_main_move() {
    static PendingMainMove pending;
    return pending;
}

// The settings lock is held through the file write, so the shared settings cannot change while
// they are being saved. A position equal to the stored one writes nothing.
void save_main_position(state::AppHandle& app, platform::Position position) {
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state) return;
    auto guard = state::lock_settings(*app_state);
    if (!guard) return;
    auto& settings = **guard;
    if (settings.app.window_x == position.x && settings.app.window_y == position.y) return;
    settings.app.window_x = position.x;
    settings.app.window_y = position.y;
    // A failed save is dropped; the next move saves again.
    (void)config::save_settings(settings, app_state->settings_path);
}

void remember_main_position(const state::AppHandlePtr& app, platform::Position position) {
    auto main = app->windows().get_window(kMainLabel);
    if (!main) return;
    // A hidden or minimised window may report a position that is no use for the next start. The
    // fallbacks are chosen so that a failed query also counts as not usable and records nothing.
    bool visible = main->is_visible().value_or(false);
    bool minimized = main->is_minimized().value_or(true);
    if (!visible || minimized) return;
    std::shared_ptr<Clock> clock = app->platform.clock ? app->platform.clock : shared_default_clock();
    auto& pending = pending_main_move();
    std::lock_guard lock(pending.mutex);
    pending.position = position;
    // Each move replaces the position and sets a new deadline. With moves at 0, 200 and 400 ms the
    // deadline ends at 900 ms: the thread wakes at 500, finds 400 ms left, sleeps again and saves
    // once, with the last position.
    pending.due = clock->monotonic_now() + kMoveSettle;
    if (pending.waiting) return;
    pending.waiting = true;
    std::weak_ptr<state::AppHandle> weak = app;
    // The mutex is released during the sleep and the save, so new moves can still be recorded
    // meanwhile. The weak pointer keeps a waiting save from prolonging the app's life.
    std::thread([weak, clock] {
        auto& pending = pending_main_move();
        std::unique_lock lock(pending.mutex);
        for (;;) {
            // Every move meanwhile pushes the deadline on.
            for (auto now = clock->monotonic_now(); now < pending.due; now = clock->monotonic_now()) {
                const auto left = pending.due - now;
                lock.unlock();
                clock->sleep_for(left);
                lock.lock();
            }
            // Empty when save_unsettled_main_position has taken the position during the wait; then
            // there is nothing left to save.
            auto settled = pending.position;
            pending.position.reset();
            lock.unlock();
            if (auto app = weak.lock(); app && settled) save_main_position(*app, *settled);
            lock.lock();
            // A move during the save is waited for by this thread too.
            if (!pending.position) break;
        }
        // Cleared under the same lock as the check above it. A move therefore either is seen by
        // this thread or finds `waiting` false and starts a new one; none falls between.
        pending.waiting = false;
    }).detach();
}

// A missing record or a failed lock counts as "do not quit", so in doubt the window is put away
// and the program keeps running.
bool close_quits(state::AppHandle& app) {
    auto record = get_close_on_x_state(app);
    if (!record) return false;
    auto guard = record->close.lock();
    return guard && **guard;
}

// When quitting, prevent_close is left as it was. Otherwise the close is refused before the window
// is looked up, and the window is minimised or hidden instead of destroyed.
void close_main(state::AppHandle& app, platform::WindowEvent& event) {
    if (close_quits(app)) {
        exit_application(app);
        return;
    }
    state::WindowMode mode = read_window_state_flag(app);
    event.prevent_close = true;
    auto main = app.windows().get_window(kMainLabel);
    if (!main) return;
    if (mode == state::WindowMode::AlwaysTaskbar) {
        (void)main->minimize();
    } else if (!tray_host_available(app)) {
        // No tray icon can be seen: hidden, the window would be lost. Minimise it to
        // a taskbar button instead.
        (void)main->set_skip_taskbar(false);
        (void)main->minimize();
    } else {
        (void)main->hide();
    }
}

// Labels without a flag are ignored, so focus changes of other windows leave the three flags
// alone.
void set_focus_flag(const std::string& label, bool focused) {
    auto& flags = window_focus_flags();
    if (label == kMainLabel) {
        flags.main_focused.store(focused);
    } else if (label == "chat-overlay") {
        flags.chat_overlay_focused.store(focused);
    } else if (label == "prompt-library-overlay") {
        flags.prompt_library_overlay_focused.store(focused);
    }
}

}  // namespace

bool main_position_waiting() {
    auto& pending = pending_main_move();
    std::lock_guard lock(pending.mutex);
    return pending.waiting;
}

void save_unsettled_main_position(state::AppHandle& app) {
    auto& pending = pending_main_move();
    std::optional<platform::Position> position;
    {
        // Taking the position out under the lock keeps the settle thread from saving it a second
        // time; the save itself runs after the lock is released.
        std::lock_guard lock(pending.mutex);
        position = pending.position;
        pending.position.reset();
    }
    if (position) save_main_position(app, *position);
}

WindowFocusFlags& window_focus_flags() {
    static WindowFocusFlags flags;
    return flags;
}

void reset_window_focus_flags() {
    auto& flags = window_focus_flags();
    flags.main_focused = false;
    flags.chat_overlay_focused = false;
    flags.prompt_library_overlay_focused = false;
}

std::shared_ptr<state::CloseOnXState> get_close_on_x_state(state::AppHandle& app) {
    return app.managed.try_get<state::CloseOnXState>();
}

state::WindowMode read_window_state_flag(state::AppHandle& app) {
    auto record = app.managed.try_get<state::WindowModeState>();
    if (!record) return state::WindowMode::AlwaysTray;
    auto guard = record->mode.lock();
    return guard ? **guard : state::WindowMode::AlwaysTray;
}

void handle_window_event(const state::AppHandlePtr& app, platform::WindowEvent& event) {
    using Kind = platform::WindowEventKind;
    switch (event.kind) {
        case Kind::Moved:
            if (event.label == kMainLabel) remember_main_position(app, event.position);
            return;
        case Kind::Resized:
            // A restore from the minimised state shows up as a resize, which is the moment to
            // apply a size requested meanwhile. With nothing pending the call changes nothing.
            if (event.label == kMainLabel) apply_pending_main_window_size(*app);
            return;
        case Kind::CloseRequested:
            if (event.label == kMainLabel) {
                close_main(*app, event);
            } else if (event.label == "chat-overlay") {
                // The overlays are dismissed by their own routines; letting the close through
                // would destroy windows that are meant to be reused.
                event.prevent_close = true;
                dismiss_chat_overlay(*app);
            } else if (event.label == "prompt-library-overlay") {
                event.prevent_close = true;
                hide_prompt_library_overlay(*app);
            } else if (event.label == "audio-preview") {
                event.prevent_close = true;
                dismiss_audio_preview_task(app);
            }
            return;
        case Kind::FilesDropped:
            // Files dropped on the chat window are files the user chose to attach.
            if (event.label == "chat-overlay") commands::chat::grant_chat_attachment_paths(event.paths);
            return;
        case Kind::Focused:
        case Kind::Unfocused:
            set_focus_flag(event.label, event.kind == Kind::Focused);
            return;
        default:
            return;
    }
}

}  // namespace qvx::lib
