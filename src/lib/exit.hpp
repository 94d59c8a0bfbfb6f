#pragma once
// Quitting and restarting: the process-wide exit flags, the quit routine, the
// run-event callback that vetoes or lets an exit through, the restart, and the
// exit steps both paths share.
#include <atomic>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

// The exit code of the shell's own restart; an exit request carrying it cannot be vetoed.
inline constexpr int kRestartExitCode = 2147483647;

// Set by exit_application; until then every exit request of the event loop is vetoed.
std::atomic<bool>& quit_requested();
// Set by the full deletion of all user data: the folders are removed once more at exit.
std::atomic<bool>& remove_user_data_on_exit();

// Starts the orderly end: the first call stops the hotkey service and the
// clipboard monitor and asks the event loop to exit with 0; later calls do nothing.
void exit_application(state::AppHandle& app);

// The event loop's run events: Exit runs the exit steps; ExitRequested is vetoed
// unless a quit is under way or it carries kRestartExitCode.
void on_run_event(state::AppHandle& app, platform::RunEvent& event);

// Stops the services, runs the exit steps and starts the program again with
// the same arguments; then ends the event loop with 0 (also when the new start
// failed, which is logged). The exit steps of the Exit event are not run again.
void restart_application(state::AppHandle& app);

// Exit steps.
void run_exit_tasks(state::AppHandle& app);
void stop_speech_server_on_exit(state::AppHandle& app);

// Re-executes /proc/self/exe with `args` after the program path; returns only on failure.
Result<void> relaunch_self(const std::vector<std::string>& args);

// Back to the flags of a fresh process.
void reset_exit_flags();

}  // namespace qvx::lib
