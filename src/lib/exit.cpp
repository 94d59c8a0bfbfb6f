#include "lib/exit.hpp"

#include "lib/window_events.hpp"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "commands/speech_server/whisper_commands.hpp"
#include "core/exit_cancel.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "lib/service_seams.hpp"
#include "lib/window_events.hpp"
#include "lib/windows.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

namespace {

// Set while a restart ends the loop: its exit steps have already run.
std::atomic<bool>& restart_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

void stop_services(state::AppHandle& app) {
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state) return;
    // One after the other, never together.
    stop_hotkey_service_for_exit(*app_state);
    stop_clipboard_monitor_for_exit(*app_state);
}

}  // namespace

std::atomic<bool>& quit_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& remove_user_data_on_exit() {
    static std::atomic<bool> flag{false};
    return flag;
}

void reset_exit_flags() {
    quit_requested() = false;
    remove_user_data_on_exit() = false;
    restart_in_progress() = false;
}

void exit_application(state::AppHandle& app) {
    if (quit_requested().exchange(true)) return;
    app.ending->set();
    // Downloads, debug runs and provider calls still waiting stop now, not at their time-out.
    exit_cancel::request();
    stop_services(app);
    app.windows().request_exit(0);
}

void on_run_event(state::AppHandle& app, platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEvent::Kind::Exit:
            if (restart_in_progress()) return;
            log::info("[app] exiting");
            app.ending->set();
            exit_cancel::request();
            // A dialog's answer needs the loop, which has stopped: its waiting task gets "cancelled".
            if (app.platform.file_dialogs) app.platform.file_dialogs->close_open_dialogs();
            // However the loop ended, the input hooks and the clipboard watcher end with it
            // (a second stop is harmless).
            stop_services(app);
            run_exit_tasks(app);
            stop_speech_server_on_exit(app);
            if (remove_user_data_on_exit()) remove_user_data_folders(app);
            return;
        case platform::RunEvent::Kind::ExitRequested:
            if (event.exit_code == kRestartExitCode) return;
            if (!quit_requested()) event.prevent_exit = true;
            return;
        case platform::RunEvent::Kind::Ready:
            return;
    }
}

void run_exit_tasks(state::AppHandle& app) {
    // A window moved just before the quit keeps its new place.
    save_unsettled_main_position(app);
    if (auto app_state = app.managed.try_get<state::AppState>()) save_preview_sessions_at_exit(app, *app_state);
    // What we own of the clipboard outlives us only in a clipboard manager.
    if (app.platform.clipboard) app.platform.clipboard->hand_over_to_manager();
}

void stop_speech_server_on_exit(state::AppHandle& app) {
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state) return;
    // A download stops within a moment of its cancel; the server's start may take longer.
    if (!commands::speech_server::end_install_threads_for_exit(*app_state, std::chrono::seconds(5)))
        log::warn("[app] a speech server install still runs at exit");
    if (!kill_speech_server_if_idle(*app_state)) {
        log::warn("whisper manager busy on exit — killing the starting server by PID");
    }
}

void restart_application(state::AppHandle& app) {
    app.ending->set();
    exit_cancel::request();
    stop_services(app);
    splash_closed().exchange(false);
    run_exit_tasks(app);
    stop_speech_server_on_exit(app);
    log::info("[app] restarting");
    restart_in_progress() = true;
    auto started = app.platform.relaunch ? app.platform.relaunch(app.args) : relaunch_self(app.args);
    if (!started) log::error("[app] restart failed: {}", started.error());
    app.windows().exit(0);
}

Result<void> relaunch_self(const std::vector<std::string>& args) {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) return fail("/proc/self/exe: " + os_error_text(errno));
    std::string program(path, static_cast<std::size_t>(length));
    // A program file replaced while running (an update) starts in its new form.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(program + ": " + os_error_text(errno));
}

}  // namespace qvx::lib
