#include "lib/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "config/settings_file.hpp"
#include "core/exit_cancel.hpp"
#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "lib/data_folder_lock.hpp"
#include "infrastructure/desktop/navigation_guard.hpp"
#include "lib/dispatcher.hpp"
#include "lib/exit.hpp"
#include "lib/notices.hpp"
#include "lib/service_seams.hpp"
#include "lib/setup.hpp"
#include "lib/window_events.hpp"
#include "lib/windows.hpp"
#include "state/app_handle.hpp"
#include "state/window_records.hpp"

namespace qvx::lib {

namespace {

[[noreturn]] void stop_process(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

template <typename T>
void manage_or_stop(state::AppHandle& app, std::shared_ptr<T> record, const char* name) {
    if (!app.managed.manage(std::move(record))) stop_process(std::string("state already managed: ") + name);
}

// How long the end waits for tasks still running once they have been cancelled; what has
// not ended by then is left to the process's end.
constexpr std::chrono::seconds kExitTaskBound{3};

std::atomic<bool>& tasks_left_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

log::LoggingOptions logging_options_from_settings() {
    // Only the logging section is used here; the settings are loaded again with the stores.
    const auto settings = config::load_settings(config::settings_file_path());
    return log::LoggingOptions{settings.logging.enabled, settings.logging.max_lines, settings.logging.debug};
}

// The log file belongs to the copy that writes the folder: this start adds its one line at
// the end (never the start-up trim, which rewrites the file).
void append_to_shared_log(const std::string& message) {
    const auto path = config::resolve_config_dir() / "app.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = log::format_log_line(std::chrono::system_clock::now(), log::Level::Error, message);
    if (line.empty() || line.back() != '\n') line += '\n';
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// The text that says another copy writes this data folder, in the user's language (the
// stores are not open yet: the language comes from the settings file, read only; the
// translation from the data folder's file, else the one the program carries).
std::string other_session_text() {
    constexpr std::string_view kKey = "error.instance.other_session";
    const std::string english = infrastructure::locale::translate_key(kKey);
    const std::string language = config::load_settings(config::settings_file_path()).app.language;
    if (language == "en") return english;
    const auto catalog = infrastructure::locale::load_locale_catalog(language);
    if (auto found = catalog.find(std::string(kKey)); found != catalog.end() && found->second != english)
        return found->second;
    for (const auto& bundled : data::bundled_locale_texts()) {
        if (bundled.code != language) continue;
        const auto parsed = nlohmann::json::parse(bundled.text, nullptr, false);
        if (!parsed.is_object()) break;
        const auto text = parsed.find(std::string(kKey));
        if (text == parsed.end() || !text->is_string()) break;
        return infrastructure::locale::compose_text(text->get<std::string>(),
                                                    infrastructure::locale::translate_key("app.author"));
    }
    return english;
}

// Commands and page events reach their handlers once the set-up steps are done; until
// then they wait here, and are handed on in the order they came.
class SetupGate {
public:
    // Runs the task now when the gate is open, else keeps it for open().
    void pass(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                waiting_.push_back(std::move(task));
                return;
            }
        }
        task();
    }
    void open() {
        for (;;) {
            std::vector<std::function<void()>> due;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    open_ = true;
                    return;
                }
                due.swap(waiting_);
            }
            for (auto& task : due) task();
        }
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::function<void()>> waiting_;
};

// The process-wide flags start as in a fresh process (tests run the program more than once).
void reset_process_flags() {
    reset_exit_flags();
    reset_startup_notices();
    reset_window_focus_flags();
    reset_service_seams();
    exit_cancel::reset();
    tasks_left_flag() = false;
    started_minimized() = false;
    splash_closed() = false;
    main_show_pending() = false;
    overlay_prewarm_started() = false;
    ++start_generation();
}

}  // namespace

int run(platform::Platform platform, std::vector<std::string> args) {
    reset_process_flags();
    log::install_logging(logging_options_from_settings());
    log::info("=== Quorvalentix {} ({} build) starting ===", QVX_VERSION, QVX_BUILD_KIND);
    log::info("[app] Building the GTK/WebKit application shell");
    start_timing::mark_start_phase("logging installed");

    auto app = std::make_shared<state::AppHandle>();
    app->platform = std::move(platform);
    app->args = std::move(args);
    app->runtime = std::make_shared<AsyncRuntime>(std::max(2u, std::thread::hardware_concurrency()));

    manage_or_stop(*app, std::make_shared<state::WindowModeState>(), "WindowModeState");
    manage_or_stop(*app, std::make_shared<state::CloseOnXState>(), "CloseOnXState");

    auto& windows = app->windows();
    std::weak_ptr<state::AppHandle> weak = app;

    // Single instance: a second start hands over its arguments and ends.
    auto primary = windows.acquire_single_instance(app->args, [weak](platform::SecondStart) {
        if (auto app = weak.lock()) show_main_window(*app);
    });
    if (!primary) {
        log::warn("[app] single-instance check failed: {}", primary.error());
    } else if (!*primary) {
        log::info("[app] another instance is running; handed over");
        return 0;
    }

    start_timing::mark_start_phase("single instance acquired");

    // One writer per data folder: a copy in another session of this user (its own display and
    // bus, so no hand-over reaches it) keeps the folder, and this start says so and ends.
    auto clock = app->platform.clock ? app->platform.clock : shared_default_clock();
    auto claim = claim_data_folder(config::resolve_config_dir(), *clock);
    if (claim.outcome == DataFolderClaim::Outcome::OtherRunning) {
        const std::string text = other_session_text();
        const std::string line = fmt::format("[app] another copy (process {}) writes this data folder; ending", claim.holder_pid);
        log::error("{}", line);
        append_to_shared_log(line);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        windows.show_message("Quorvalentix", text);
        return 1;
    }
    if (claim.outcome == DataFolderClaim::Outcome::Unavailable)
        log::warn("[app] the data folder cannot be locked ({}); going on without the lock", claim.error);
    std::shared_ptr<DataFolderLock> data_lock = std::move(claim.lock);
    windows.set_navigation_handler([](const std::string& label, const std::string& url) {
        return infrastructure::desktop::handle_navigation(label, url);
    });

    // Commands and page events that arrive while the set-up steps run wait for them, in order.
    auto gate = std::make_shared<SetupGate>();
    auto table = std::make_shared<commands::CommandTable>(build_command_table());
    windows.set_command_handler([weak, table, gate](platform::CommandInvocation invocation) {
        auto app = weak.lock();
        if (!app) return false;
        if (!table->find(invocation.command)) return false;
        gate->pass([weak, table, invocation = std::move(invocation)]() mutable {
            if (auto app = weak.lock()) (void)dispatch_command(app, *table, std::move(invocation));
        });
        return true;
    });

    windows.set_page_event_handler([weak, gate](const std::string&, const std::string& event,
                                                const nlohmann::ordered_json& payload) {
        gate->pass([weak, event, payload] {
            if (auto app = weak.lock()) handle_native_event(*app, event, payload);
        });
    });

    windows.set_window_event_handler([weak](platform::WindowEvent& event) {
        if (auto app = weak.lock()) handle_window_event(app, event);
    });

    if (auto created = create_configured_windows(windows); !created) stop_process(created.error());
    start_timing::mark_start_phase("windows created");

    int code = windows.run(
        [weak, gate] {
            auto app = weak.lock();
            if (!app) return;
            run_setup_steps(app, [gate](Result<void> done) {
                if (!done) stop_process("error while setting up the application: " + done.error());
                gate->open();
            });
        },
        [weak, held = std::weak_ptr<DataFolderLock>(data_lock)](platform::RunEvent& event) {
            // Later starts wait for this copy instead of refusing to start.
            if (auto lock = held.lock(); lock && event.kind == platform::RunEvent::Kind::Exit) lock->mark_ending();
            if (auto app = weak.lock()) on_run_event(*app, event);
        });
    app->ending->set();
    exit_cancel::request();
    stop_oauth2_refresh_loop();
    if (!app->runtime->shutdown_within(kExitTaskBound)) {
        // Their threads may still use the program's state: it stays as it is until the end.
        log::warn("[app] tasks still running {} s after the end began are left to the process's end",
                  kExitTaskBound.count());
        tasks_left_flag() = true;
        return code;
    }
    app->managed.clear();
    data_lock.reset();
    start_timing::reset_start_phases();
    return code;
}

bool tasks_left_at_exit() { return tasks_left_flag().load(); }

}  // namespace qvx::lib
