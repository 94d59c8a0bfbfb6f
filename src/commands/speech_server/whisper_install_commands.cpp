// The install commands of the local speech server: the model download, its cancel, and
// the install completion that makes the server usable (its connection, its build, its start).
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/speech_server/whisper_commands.hpp"
#include "commands/speech_server/whisper_connection.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"

namespace qvx::commands::speech_server {

namespace ss = infrastructure::speech_server;

namespace {

constexpr std::string_view kInstallLogTarget = "quorvalentix_lib::commands::whisper";

template <typename... Args>
void install_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    // The level is asked before formatting, so a line that would be dropped costs no string
    // building.
    if (!log::would_log(level, kInstallLogTarget)) return;
    log::write(level, kInstallLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

// Empties the progress slot however the command ends.
struct ProgressRecordScope {
    state::AppState& state;
    // Both commands declare this scope outside their locked blocks, so on an early return the
    // block's manager guard is released before this runs. The slot is emptied first, so the status
    // goes out with the record already gone.
    ~ProgressRecordScope() {
        state.whisper_download_progress->clear();
        broadcast_whisper_status(state);
    }
};

// Turns the caller's text into a build: "cuda" gives Cuda, both spellings of openblas give
// OpenBlas, and any other text, even an unknown word, gives Cpu. No text at all is a different
// case: it takes the catalogue's CPU fallback, or OpenBlas when the catalogue yields none.
ss::WhisperServerVariant parse_server_variant_arg(const std::optional<std::string>& text,
                                                  const ss::ServerBuildCatalog& catalog) {
    if (!text) return ss::cpu_fallback_variant(catalog).value_or(ss::WhisperServerVariant::OpenBlas);
    if (*text == "cuda") return ss::WhisperServerVariant::Cuda;
    if (*text == "openblas" || *text == "open_blas") return ss::WhisperServerVariant::OpenBlas;
    return ss::WhisperServerVariant::Cpu;
}

// The match is on the exact text, so a cancel is recognised only while the failing step words it
// precisely like this. A cancel gets its own kind and no log line; every other text is logged as
// an error and returned without a kind.
CommandError classify_install_error(const std::string& text) {
    if (text == "Download cancelled") return {text, CommandErrorKind::Cancelled};
    install_log(log::Level::Error, "[whisper] install failed: {}", text);
    return {text, std::nullopt};
}

// Fails when the lock cannot be had or when the slot holds no manager, so callers may dereference
// a successful result fully: `***manager` passes through the Result, the guard and the unique_ptr.
// The manager stays locked for as long as the returned guard lives.
Result<Guarded<std::unique_ptr<ss::WhisperManager>>::Guard> lock_install_manager(state::AppState& state) {
    auto guard = state.whisper_manager->lock();
    if (!guard) return fail(guard.error());
    if (!**guard) return fail(std::string("Whisper manager is not available"));
    return std::move(*guard);
}

// The server's share of the progress total. It is 0 when the wanted build is already in place, and
// also when the catalogue has no download for it; a present binary of another variant still counts
// the full size of the new one.
std::uint64_t server_bytes_needed(const ss::WhisperManager& manager, ss::WhisperServerVariant variant,
                                  const ss::ServerBuildCatalog& catalog) {
    if (ss::server_binary_present(manager.data_dir()) && manager.server_variant == variant) return 0;
    auto download = catalog(variant);
    return download ? download->size : 0;
}

// The settings lock is held across the change and the save, so no other holder of the lock can
// alter the settings between the two.
Result<void> save_server_variant_setting(state::AppState& state, ss::WhisperServerVariant variant) {
    auto settings = state::lock_settings(state);
    if (!settings) return fail(settings.error());
    (*settings)->whisper_server_variant = std::string(ss::whisper_server_variant_name(variant));
    return config::save_settings(**settings, state.settings_path);
}

// Fetches, unpacks and swaps in the build when the catalogue has it and it is not installed.
Result<void> install_server_build_if_needed(state::AppState& state, ss::WhisperServerVariant variant,
                                            const ss::ServerBuildCatalog& catalog) {
    // Filled under the lock and used after it is released, so the manager is not held during the
    // transfer. Each later step that needs the manager locks it anew and checks again that it is
    // there.
    std::optional<ss::ServerDownloadJob> job;
    {
        auto manager = lock_install_manager(state);
        if (!manager) return fail(manager.error());
        auto& m = ***manager;
        if (!catalog(variant)) {
            // No build of this platform to fetch: the server program comes with the program.
            if (m.server_available()) return ok();
            return fail(infrastructure::locale::translate_key("whisper.error.variant_unavailable"));
        }
        auto prepared = ss::prepare_server_download(m, variant, catalog);
        if (!prepared) return fail(prepared.error());
        // The wanted build needs no download, which counts as success; the caller goes on to write
        // the marker and start the server.
        if (std::holds_alternative<ss::NothingToDownload>(*prepared)) return ok();
        job = std::get<ss::ServerDownloadJob>(*prepared);
    }
    install_log(log::Level::Info, "[whisper] downloading server binary ({})...", ss::whisper_server_variant_name(variant));
    state.whisper_download_progress->set_stage(ss::InstallStage::DownloadingServer);
    auto downloaded = ss::download_server_build(*job);
    if (!downloaded) return fail(downloaded.error());
    {
        // The outcome of the size check is recorded before a mismatch ends the install. A mismatch
        // returns ahead of unpacking, so the build in place is not touched.
        auto manager = lock_install_manager(state);
        if (!manager) return fail(manager.error());
        (**manager)->server_verified = !downloaded->size_check_message.has_value();
        if (downloaded->size_check_message) return fail(*downloaded->size_check_message);
    }
    state.whisper_download_progress->set_stage(ss::InstallStage::Finishing);
    // Unpacking runs without the manager lock, like the download; only the swap below takes it.
    auto unpacked = ss::unpack_server_archive(*downloaded);
    if (!unpacked) return fail(unpacked.error());
    std::optional<std::filesystem::path> old;
    {
        auto manager = lock_install_manager(state);
        if (!manager) return fail(manager.error());
        auto installed = ss::install_server_build(***manager, *unpacked);
        if (!installed) return fail(installed.error());
        old = *installed;
    }
    // What the swap left behind is deleted after the guard is gone, so the manager is not kept
    // locked while files are removed.
    if (old) ss::remove_path_logged(*old);
    return ok();
}

}  // namespace

// Runs in a fixed order: connection, server build, variant marker, setting, start. The first
// failure ends it and earlier steps are not undone, so a failed build download leaves the
// connection in place. Both install commands call it after beginning the progress record, whose
// stages it moves on.
Result<std::string> finish_install(state::AppState& state, ss::WhisperServerVariant variant, bool promote_default,
                                   const WhisperCatalogs& catalogs) {
    install_log(log::Level::Info, "[whisper] finish_install with variant={}, promote_default={}",
                ss::whisper_server_variant_name(variant), promote_default);
    std::uint16_t port = ss::kFirstServerPort;
    {
        auto manager = lock_install_manager(state);
        if (!manager) return fail(manager.error());
        // A server that is already running keeps its port in the connection; otherwise the first
        // server port is assumed.
        if (auto running = (**manager)->running_port()) port = *running;
    }
    auto id = ensure_local_connection(state, port, promote_default);
    if (!id) return fail(id.error());
    // Sent here as well as at the end, so windows can show the connection while the build is still
    // downloading.
    if (state.app_handle) (void)state.app_handle->windows().emit_all("refresh", "");

    if (auto installed = install_server_build_if_needed(state, variant, catalogs.servers); !installed)
        return fail(installed.error());
    {
        auto manager = lock_install_manager(state);
        if (!manager) return fail(manager.error());
        const auto folder = (**manager)->data_dir() / ss::kWhisperServerFolder;
        std::error_code ec;
        // Without the server folder, as can happen when the server comes with the program, neither
        // the marker nor `server_variant` changes, but the setting below is still saved. The
        // error_code overload makes a missing folder a plain false instead of an exception.
        if (std::filesystem::is_directory(folder, ec)) {
            std::ofstream marker(folder / ss::kWhisperVariantFile, std::ios::binary | std::ios::trunc);
            marker << ss::whisper_server_variant_name(variant);
            // Closed before the check because buffered bytes may reach the disk only now; a failed
            // flush then shows in the stream's state. `server_variant` is updated only after the
            // marker was written.
            marker.close();
            if (!marker) return fail("Failed to write variant marker: " + std::string(std::strerror(errno)));
            (**manager)->server_variant = variant;
        }
    }
    // Set again here because the build step returns early, without reaching this stage, when there
    // was nothing to download.
    state.whisper_download_progress->set_stage(ss::InstallStage::Finishing);
    if (auto saved = save_server_variant_setting(state, variant); !saved) return fail(saved.error());
    auto started = start_server_with_fallback(state);
    if (!started) return fail(started.error());
    if (state.app_handle) (void)state.app_handle->windows().emit_all("refresh", "");
    return *id;
}

namespace {

// Completes an install without fetching a model: it sizes the server download, begins the progress
// record and leaves the rest to `finish_install`. The reply carries the connection's id.
CommandResult install_complete_command(CommandContext& ctx, const WhisperCatalogs& catalogs) {
    QVX_TRY_ARG(server_variant, ctx.optional_arg<std::string>("serverVariant"));
    QVX_TRY_ARG(promote, ctx.arg<bool>("promoteSttDefault"));
    QVX_TRY_ARG(state, ctx.app_state());
    const auto variant = parse_server_variant_arg(server_variant, catalogs.servers);
    install_log(log::Level::Info, "[cmd] whisper_install_complete called with variant={}, promote_stt_default={}",
                ss::whisper_server_variant_name(variant), promote);
    std::uint64_t server_total = 0;
    {
        auto manager = lock_install_manager(*state);
        if (!manager) return reject(classify_install_error(manager.error()));
        server_total = server_bytes_needed(***manager, variant, catalogs.servers);
    }
    // The model share is 0, so the total is the server build alone. The scope is declared only
    // after this succeeds, so a refused call does not empty a record it did not begin.
    if (auto begun = state->whisper_download_progress->begin(0, server_total); !begun)
        return reject(classify_install_error(begun.error()));
    ProgressRecordScope scope{*state};
    auto id = finish_install(*state, variant, promote, catalogs);
    if (!id) return reject(classify_install_error(id.error()));
    json reply;
    reply["connection_id"] = *id;
    return reply;
}

// Installs a model and then the server around it. The manager is locked only for short stretches:
// to read its state, to report a failed check, and to switch to the new model. The download runs
// between them unlocked, and the old model's files go only after the new one is in place.
CommandResult download_model_command(CommandContext& ctx, const WhisperCatalogs& catalogs) {
    QVX_TRY_ARG(variant_text, ctx.arg<std::string>("variant"));
    QVX_TRY_ARG(server_variant, ctx.optional_arg<std::string>("serverVariant"));
    QVX_TRY_ARG(state, ctx.app_state());
    install_log(log::Level::Info, "[cmd] whisper_download_model called with variant={}, server_variant={}", variant_text,
                server_variant ? fmt::format("Some({:?})", *server_variant) : std::string("None"));
    std::optional<ss::WhisperModelVariant> model;
    for (const auto& info : ss::whisper_model_variants())
        if (info.name == variant_text) model = info.variant;
    // An unknown name and a model absent from the catalogue get the same message, and both end the
    // call before any progress record exists.
    if (!model) return reject(classify_install_error(infrastructure::locale::translate_key("whisper.error.download_failed")));
    auto entry = catalogs.models(*model);
    if (!entry) return reject(classify_install_error(infrastructure::locale::translate_key("whisper.error.download_failed")));
    const auto build = parse_server_variant_arg(server_variant, catalogs.servers);

    bool complete = false, first_model = false;
    std::optional<ss::WhisperModelVariant> previous;
    std::uint64_t server_total = 0;
    std::filesystem::path data_dir;
    {
        auto manager = lock_install_manager(*state);
        if (!manager) return reject(classify_install_error(manager.error()));
        auto& m = ***manager;
        data_dir = m.data_dir();
        complete = ss::model_file_complete(data_dir, *model, *entry);
        // With model A installed and B requested, `previous` is A and `first_model` is false. With
        // A requested again, `previous` stays empty, so its files are not deleted. With no model
        // installed, `previous` is empty too and `first_model` is true.
        if (m.model != model) previous = m.model;
        first_model = !m.model;
        server_total = server_bytes_needed(m, build, catalogs.servers);
    }
    // A complete model file counts as 0 bytes: with a 500 MB model already there and a 20 MB build
    // missing, the total is 20 MB.
    if (auto begun = state->whisper_download_progress->begin(complete ? 0 : entry->size, server_total); !begun)
        return reject(classify_install_error(begun.error()));
    ProgressRecordScope scope{*state};

    std::error_code ec;
    std::filesystem::create_directories(data_dir / ss::kWhisperModelFolder, ec);
    if (ec) return reject(classify_install_error("Failed to create model directory: " + ec.message()));
    // The check's outcome; none when the file was already complete and nothing was fetched.
    std::optional<ss::ModelCheck> checked;
    // Looked at again instead of reusing `complete`, since the lock was released after that first
    // look and the file may have changed.
    if (!ss::model_file_complete(data_dir, *model, *entry)) {
        auto downloaded = ss::download_model_file(data_dir, *model, *entry, state->whisper_download_progress.get());
        if (!downloaded) return reject(classify_install_error(downloaded.error()));
        checked = *downloaded;
    }
    if (checked == ss::ModelCheck::DigestMismatch) {
        // The file was set aside: the model stays as it was, and the status says the check failed.
        if (auto manager = lock_install_manager(*state)) {
            (**manager)->model_verified = false;
            if (state->app_handle)
                (void)state->app_handle->windows().emit_all("whisper-status",
                                                           ss::whisper_status_json((**manager)->status_snapshot()));
        }
        return reject(classify_install_error(
            fmt::format("Model {} failed its SHA-256 check and was not installed", ss::whisper_model_info(*model).file_name)));
    }
    {
        auto manager = lock_install_manager(*state);
        if (!manager) return reject(classify_install_error(manager.error()));
        auto& m = ***manager;
        // When nothing was fetched there is no fresh check, so the earlier verdict is kept.
        if (checked) m.model_verified = true;
        m.model = model;
        if (state->app_handle)
            (void)state->app_handle->windows().emit_all("whisper-status", ss::whisper_status_json(m.status_snapshot()));
        if (previous) {
            // The child process is stopped before the old model's files are deleted, so it is not
            // left running on a model that is gone. The manager stays locked throughout, and
            // `finish_install` starts the server again.
            m.kill_child_process();
            if (auto deleted = ss::delete_model_files(data_dir, *previous); !deleted)
                return reject(classify_install_error(deleted.error()));
        }
    }
    {
        // Reached after the manager's guard is released, so this command does not hold the two
        // locks together.
        auto settings = state::lock_settings(*state);
        if (!settings) return reject(classify_install_error(settings.error()));
        (*settings)->whisper_installed_model = variant_text;
        if (auto saved = config::save_settings(**settings, state->settings_path); !saved)
            return reject(classify_install_error(saved.error()));
    }
    // Only a first model asks for promotion to the speech-to-text default; replacing a model does
    // not ask for it.
    auto id = finish_install(*state, build, first_model, catalogs);
    if (!id) return reject(classify_install_error(id.error()));
    json reply;
    reply["connection_id"] = *id;
    return reply;
}

// Only leaves the request and replies at once. The install thread ends by itself, and its scope
// empties the progress slot.
CommandResult cancel_download_command(CommandContext& ctx) {
    install_log(log::Level::Info, "[cmd] whisper_cancel_download called");
    QVX_TRY_ARG(state, ctx.app_state());
    state->whisper_download_progress->request_cancel();
    return json(nullptr);
}

// An installation waits minutes for its downloads and the server's start: it runs on a
// thread of its own and replies from there, so it never holds a worker of the small command
// pool (a cancel and every other command must still get through).
// The install threads still running, so the exit can wait for them. Never destroyed: a
// thread the exit stopped waiting for may still end after the static destructors ran.
struct InstallThreads {
    // Guards `running`; `idle` is signalled after each decrement.
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

InstallThreads& install_threads() {
    static auto* threads = new InstallThreads;
    return *threads;
}

CommandHandler on_own_thread(std::function<CommandResult(CommandContext&)> body) {
    return [body = std::move(body)](CommandContext& ctx) -> CommandResult {
        // The thread takes the call with its reply; the context left to the dispatcher has
        // none, so nothing is sent when this returns.
        auto context = std::make_shared<CommandContext>(ctx);
        ctx = CommandContext(ctx.app_ptr(), platform::CommandInvocation{ctx.name(), nullptr, ctx.window_label(), nullptr});
        {
            std::lock_guard lock(install_threads().mutex);
            // Counted before the thread exists, so an exit that looks in between cannot see zero
            // and leave early.
            ++install_threads().running;
        }
        std::thread([body, context] {
            // This start value is the reply when something other than a std::exception is thrown,
            // as that handler sets nothing.
            CommandResult result = reject(std::string("command failed"));
            try {
                result = body(*context);
            } catch (const std::exception& e) {
                log::error("[cmd] {} failed: {}", context->name(), e.what());
                result = reject(std::string(e.what()));
            } catch (...) {
            }
            // The reply goes out before the count drops, so an exit waiting for zero waits for the
            // reply as well.
            context->respond(result);
            {
                std::lock_guard lock(install_threads().mutex);
                --install_threads().running;
            }
            install_threads().idle.notify_all();
        }).detach();
        return json(nullptr);
    };
}

}  // namespace

// Asks for the cancel first, then waits. The wait releases the mutex, so threads can lower the
// count. Returns true as soon as none is running, at once if there were none, and false when the
// bound passes first.
bool end_install_threads_for_exit(state::AppState& state, std::chrono::milliseconds bound) {
    if (state.whisper_download_progress) state.whisper_download_progress->request_cancel();
    std::unique_lock lock(install_threads().mutex);
    return install_threads().idle.wait_for(lock, bound, [] { return install_threads().running == 0; });
}

// The catalogues are captured by value because the handlers are called after this function's
// reference may be gone. The cancel is registered without a thread of its own, since it does not
// wait.
void register_whisper_install_commands(CommandTable& table, const WhisperCatalogs& catalogs) {
    table.add_async("whisper_install_complete",
                    on_own_thread([catalogs](CommandContext& ctx) { return install_complete_command(ctx, catalogs); }));
    table.add_async("whisper_download_model",
                    on_own_thread([catalogs](CommandContext& ctx) { return download_model_command(ctx, catalogs); }));
    table.add_async("whisper_cancel_download", cancel_download_command);
}

}  // namespace qvx::commands::speech_server
