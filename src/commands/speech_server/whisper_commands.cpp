/*
 * Runs the local speech server on behalf of the front end and of transcription requests. Both the
 * start command and LocalServerEndpointHook go through start_server_with_fallback, which starts
 * the server under the manager's lock, then releases it to correct the local connection's address
 * and send a warm-up. The manager is shared by all of these paths, so each takes its lock in a
 * short block and lets go before settings or catalogs are locked. Because a start can hold the
 * manager for long, status requests are answered from the status board meanwhile. Stopping sets a
 * flag that keeps the hook from starting the server again.
 */
#include "commands/speech_server/whisper_commands.hpp"

#include "commands/speech_server/whisper_connection.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/speech_server/gpu_detection.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"

namespace qvx::commands::speech_server {

namespace ss = infrastructure::speech_server;

namespace {

constexpr std::string_view kWhisperCmdTarget = "quorvalentix_lib::commands::whisper";

void cmd_log(std::string_view text) { log::write(log::Level::Info, kWhisperCmdTarget, text); }

// Does nothing when there is no app handle, and ignores a failed emit: the windows' news must not
// fail the command.
void emit_status(state::AppState& state, const ss::WhisperStatus& status) {
    if (state.app_handle) (void)state.app_handle->windows().emit_all("whisper-status", ss::whisper_status_json(status));
}

// Folds a failed lock and an empty manager pointer into one error, so a caller that passed the
// check may dereference down to the manager. The lock lasts as long as the returned guard.
Result<Guarded<std::unique_ptr<ss::WhisperManager>>::Guard> lock_manager(state::AppState& state) {
    auto guard = state.whisper_manager->lock();
    if (!guard) return fail(guard.error());
    if (!**guard) return fail(std::string("Whisper manager is not available"));
    return std::move(*guard);
}

// The task captures only the port, by value, so it does not depend on the state still existing
// when it runs. Without a runtime it gets a detached thread.
void spawn_warm_up(state::AppState& state, std::uint16_t port) {
    auto task = [port] { ss::warm_up_server(port); };
    if (state.app_handle && state.app_handle->runtime)
        state.app_handle->runtime->spawn(task);
    else
        std::thread(task).detach();
}

CommandResult get_status(CommandContext& ctx) {
    cmd_log("[cmd] whisper_get_status called");
    QVX_TRY_ARG(state, ctx.app_state());
    return whisper_status_reply(*state);
}

CommandResult start_server_command(CommandContext& ctx) {
    cmd_log("[cmd] whisper_start_server called");
    QVX_TRY_ARG(state, ctx.app_state());
    {
        // The flag is cleared in a block of its own because start_server_with_fallback takes the
        // manager's lock itself.
        auto manager = lock_manager(*state);
        if (!manager) return reject(manager.error());
        (**manager)->stopped_by_user = false;
    }
    auto port = start_server_with_fallback(*state);
    if (!port) return reject(port.error());
    return json(*port);
}

CommandResult stop_server_command(CommandContext& ctx) {
    cmd_log("[cmd] whisper_stop_server called");
    QVX_TRY_ARG(state, ctx.app_state());
    auto manager = lock_manager(*state);
    if (!manager) return reject(manager.error());
    (**manager)->kill_child_process();
    (**manager)->stopped_by_user = true;
    // Taken after the kill and the flag, so the windows receive the state the stop left behind.
    emit_status(*state, (**manager)->status_snapshot());
    return json(nullptr);
}

CommandResult delete_model_command(CommandContext& ctx) {
    cmd_log("[cmd] whisper_delete_model called");
    QVX_TRY_ARG(state, ctx.app_state());
    {
        auto manager = lock_manager(*state);
        if (!manager) return reject(manager.error());
        auto& m = ***manager;
        // The server is ended before its model and binary are removed from under it.
        m.kill_child_process();
        if (m.model) {
            // The manager follows the files: a model that stays on disk stays recorded.
            if (auto deleted = ss::delete_model_files(m.data_dir(), *m.model); !deleted) {
                // A failed deletion may have removed part of the files, so the record is read from
                // the disk again before the error is returned.
                m.model = ss::detect_installed_model(m.data_dir());
                return reject(deleted.error());
            }
        }
        m.model = ss::detect_installed_model(m.data_dir());
        m.model_verified.reset();
        const auto exe = ss::server_exe_path(m.data_dir());
        std::error_code ec;
        // A binary that is not there is no error. One that cannot be removed ends the command
        // here, with the server variant and the local connections still recorded.
        if (std::filesystem::exists(exe, ec)) {
            std::filesystem::remove(exe, ec);
            if (ec) return reject("Failed to delete server binary: " + ec.message());
            log::write(log::Level::Info, ss::kWhisperLogTarget, "Deleted whisper server binary");
        }
        m.server_variant.reset();
        ss::remove_path_logged(m.data_dir() / ss::kWhisperServerFolder);
        for (const auto& leftover : ss::list_server_swap_leftovers(m.data_dir())) ss::remove_path_logged(leftover);
    }
    // The block above has released the manager: this call locks the settings and catalogs, and the
    // broadcast after it locks the manager again.
    auto removed = remove_local_connections(*state);
    if (!removed) return reject(removed.error());
    broadcast_whisper_status(*state);
    if (state->app_handle) (void)state->app_handle->windows().emit_all("refresh", "");
    return json(nullptr);
}

CommandResult detect_gpu_command(CommandContext& ctx, const WhisperCatalogs& catalogs) {
    cmd_log("[cmd] whisper_detect_gpu called");
    QVX_TRY_ARG(state, ctx.app_state());
    ss::GpuDetectionInput input;
    {
        auto settings = state::lock_settings(*state);
        if (!settings) return reject(settings.error());
        if (auto failed = (*settings)->whisper_gpu_failed_variant) {
            // The settings and the server code have separate enums, so the values are matched by
            // name instead of cast. With no failed variant recorded the input keeps its default.
            switch (*failed) {
                case config::WhisperServerVariant::Cpu: input.failed_variant = ss::WhisperServerVariant::Cpu; break;
                case config::WhisperServerVariant::Cuda: input.failed_variant = ss::WhisperServerVariant::Cuda; break;
                case config::WhisperServerVariant::OpenBlas: input.failed_variant = ss::WhisperServerVariant::OpenBlas; break;
            }
        }
    }
    // The settings lock has ended by now, so reading the hardware does not hold up other users of
    // the settings.
    input.controllers = ss::read_video_controllers();
    input.memory_bytes = ss::total_physical_memory();
    return ss::detect_gpu_answer(input, catalogs.servers);
}

}  // namespace

// The answer comes from the first source that has one: a running install, the manager if it is
// free, the board during a start, and last the manager after waiting for its lock.
nlohmann::ordered_json whisper_status_reply(state::AppState& state) {
    if (auto install = state.whisper_download_progress->read()) {
        ss::WhisperStatus busy;
        busy.install = install;
        return ss::whisper_status_json(busy);
    }
    auto held = state.whisper_manager->try_lock();
    if (!held && state.whisper_status_board) {
        // A start holds the manager until its server answers: say so at once instead.
        if (auto starting = state.whisper_status_board->during_start()) return ss::whisper_status_json(*starting);
    }
    // Reached without the lock when something other than a start on the board holds the manager,
    // such as a stop or a removal; then the reply waits. A failed lock gives an empty status, not
    // an error.
    auto manager = held ? Result<Guarded<std::unique_ptr<ss::WhisperManager>>::Guard>(std::move(*held)) : lock_manager(state);
    if (!manager || !**manager) return ss::whisper_status_json({});
    (void)(**manager)->running_port();
    return ss::whisper_status_json((**manager)->status_snapshot());
}

void watch_local_server(ss::WhisperManagerOptions& options, std::weak_ptr<state::AppHandle> app) {
    // Both callbacks hold the app weakly, so the manager's options do not keep it alive, and do
    // nothing once it is gone. This one locks the manager, so it must not be called by a thread
    // already holding that lock.
    options.on_child_end = [app](pid_t pid) {
        auto a = app.lock();
        if (!a) return;
        auto state = a->managed.try_get<state::AppState>();
        if (!state) return;
        auto manager = lock_manager(*state);
        if (manager) (**manager)->notice_child_end(pid);
    };
    // Uses the status it is handed and leaves the manager unlocked.
    options.on_unexpected_exit = [app](std::uint32_t exit_code, const ss::WhisperStatus& status) {
        auto a = app.lock();
        if (!a) return;
        (void)a->windows().emit_all("whisper-status", ss::whisper_status_json(status));
        (void)a->windows().emit_all("whisper-server-exited", nlohmann::json{{"exit_code", exit_code}});
    };
}

// The snapshot is copied under the lock and sent after its release; if the manager cannot be
// locked, nothing is sent.
void broadcast_whisper_status(state::AppState& state) {
    ss::WhisperStatus status;
    {
        auto manager = lock_manager(state);
        if (!manager) return;
        status = (**manager)->status_snapshot();
    }
    emit_status(state, status);
}

namespace {

// A start waiting for the manager or running: the status is answered from the board meanwhile.
struct PendingStart {
    // Constructor and destructor pair the two board calls, so a start that returns early with an
    // error is also taken off the board.
    explicit PendingStart(std::shared_ptr<ss::ServerStatusBoard> b) : board(std::move(b)) {
        if (board) board->start_begins();
    }
    ~PendingStart() {
        if (board) board->start_ends();
    }
    // A copy would call start_ends a second time for a single start_begins.
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;
    std::shared_ptr<ss::ServerStatusBoard> board;
};

}  // namespace

Result<std::uint16_t> start_server_with_fallback(state::AppState& state) {
    std::uint16_t port = 0;
    bool started_now = false;
    {
        // Declared before the manager's guard and so destroyed after it: the start is on the board
        // while it waits for the lock and for as long as it holds it.
        PendingStart pending(state.whisper_status_board);
        auto manager = lock_manager(state);
        if (!manager) return fail(manager.error());
        // A server that already runs gives its port at once, with no status event and no warm-up.
        if (auto running = (**manager)->running_port()) {
            port = *running;
        } else {
            // The GPU fallback needs a downloadable CPU build; this platform's catalogue
            // has none, so a failed start is the answer.
            auto started = (**manager)->start_server();
            if (!started) return fail(started.error());
            port = *started;
            started_now = true;
            emit_status(state, (**manager)->status_snapshot());
        }
    }
    // Done for a running server too, which corrects a connection that still carries an old port.
    // It locks the settings and the connection catalog, hence its place after the manager's block.
    resync_local_connection_endpoint(state, port);
    if (started_now) spawn_warm_up(state, port);
    return port;
}

// An empty optional means the request goes on with the connection's own address; an error stops
// it. Problems reading the settings or the catalog count as "does not apply", while one with the
// manager is an error.
Result<std::optional<std::string>> LocalServerEndpointHook::endpoint_for(const domain::ProviderConfig& connection) {
    auto app = app_.lock();
    if (!app) return std::optional<std::string>();
    auto state = app->managed.try_get<state::AppState>();
    if (!state) return std::optional<std::string>();
    {
        // Only the program's own local connection: one the user made elsewhere keeps its address.
        auto settings = state::lock_settings(*state);
        if (!settings || !(*settings)->whisper_local_connection_id ||
            *(*settings)->whisper_local_connection_id != connection.connection_id || !state->connection_catalog)
            return std::optional<std::string>();
        auto catalog = state->connection_catalog->lock();
        if (!catalog) return std::optional<std::string>();
        // A matching id is not enough: the marked connection may have become the user's, and then
        // the search gives another connection or none.
        auto index = locate_local_connection(**settings, (*catalog)->connections);
        if (!index || (*catalog)->connections[*index].connection_id != connection.connection_id)
            return std::optional<std::string>();
    }
    {
        // The user stopped the server: a dictation says so instead of starting it again.
        auto manager = lock_manager(*state);
        if (!manager) return fail(manager.error());
        // The flag alone does not refuse the request: if a server is running after all, its port
        // is used.
        if ((**manager)->stopped_by_user && !(**manager)->running_port())
            return fail(infrastructure::locale::translate_key("whisper.error.server_stopped"));
    }
    auto port = start_server_with_fallback(*state);
    if (!port) return fail(infrastructure::locale::translate_key("whisper.error.server_failed") + ": " + port.error());
    return std::optional<std::string>(local_inference_url(*port));
}

// Used for its effect, the started server; the address itself is dropped.
Result<void> LocalServerEndpointHook::prepare(const domain::ProviderConfig& connection) {
    auto endpoint = endpoint_for(connection);
    if (!endpoint) return fail(endpoint.error());
    return ok();
}

void register_whisper_commands(CommandTable& table, WhisperCatalogs catalogs) {
    table.add_async("whisper_get_status", get_status);
    // A start holds the manager until its server answers (up to the health time-out); the
    // stop and the removal wait for it: threads of their own, never the command pool's.
    table.add_waiting("whisper_start_server", start_server_command);
    table.add_waiting("whisper_stop_server", stop_server_command);
    table.add_waiting("whisper_delete_model", delete_model_command);
    // The catalogs are captured by value because the parameter ends when registration returns,
    // long before the command runs.
    table.add_async("whisper_detect_gpu", [catalogs](CommandContext& ctx) { return detect_gpu_command(ctx, catalogs); });
    register_whisper_install_commands(table, catalogs);
}

}  // namespace qvx::commands::speech_server
