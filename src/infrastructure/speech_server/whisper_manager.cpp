/*
 * Decides which speech server to run and takes its one child process from port choice through
 * health checks to shutdown. start_server resolves a program, spawns it, and sets port_ only after
 * the child has proved healthy and owns the port; a child without a port is therefore one still
 * starting. Later exits are found by running_port, called directly or through notice_child_end,
 * and cleanup goes through kill_child_process. WhisperManager has no lock of its own, so callers
 * must serialise access to it; ServerStatusBoard has one and can be read while a start is blocking
 * the manager.
 */
#include "infrastructure/speech_server/whisper_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/speech_server/speech_server_http.hpp"

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

template <typename... Args>
void manager_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    // Tested before formatting, so a disabled level costs no string building.
    if (!log::would_log(level, kWhisperLogTarget)) return;
    log::write(level, kWhisperLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

// The regular file test matters because access() with X_OK also succeeds on folders that can be
// entered. Missing and unreadable paths give false without throwing.
bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The first match in PATH order wins. An empty search path yields no folders and so no result.
std::optional<fs::path> find_on_path(std::string_view name, const std::string& search_path) {
    std::istringstream folders(search_path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder.front() != '/') continue;  // never the current folder
        fs::path candidate = fs::path(folder) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string local_url(std::uint16_t port, std::string_view path) {
    return fmt::format("http://{}:{}{}", "127.0.0.1", port, path);
}

// Builds a 16-bit mono PCM file in memory. For 16000 samples at rate 16000 the data is 32000
// bytes, the RIFF size is 32036 and the whole string is 32044 bytes.
std::string silent_wav(std::uint32_t samples, std::uint32_t rate) {
    const std::uint32_t data = samples * 2;
    std::string wav;
    // Shifts out the low byte first, so the fields are little-endian, as WAV needs, on any host.
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto put16 = [&](std::uint16_t v) { wav += static_cast<char>(v & 0xFF); wav += static_cast<char>(v >> 8); };
    wav += "RIFF";
    // The size leaves out the 8 bytes of "RIFF" and the size itself: 4 for "WAVE", 24 for the
    // format chunk and 8 for the data chunk's header make 36.
    put32(36 + data);
    wav += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    wav += "data";
    put32(data);
    wav.append(data, '\0');
    return wav;
}

}  // namespace

std::string_view server_engine_name(ServerEngine engine) {
    return engine == ServerEngine::Own ? "pocketsphinx" : "whisper.cpp";
}

ServerProgramPaths default_server_program_paths() {
    ServerProgramPaths paths;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read both paths stay empty: an empty server path fails the
    // executable test in resolve_launch, and an empty guard makes the spawn run the server
    // directly.
    if (!ec) {
        paths.own_server = self.parent_path() / "quorvalentix-speech-server";
        paths.child_guard = self.parent_path() / "quorvalentix-child-guard";
    }
    paths.own_model = "/usr/share/pocketsphinx/model/en-us";
    if (const char* path = std::getenv("PATH")) paths.search_path = path;
    return paths;
}

std::optional<unsigned> server_thread_count(std::optional<WhisperServerVariant> variant, unsigned logical_processors) {
    if (!variant || *variant == WhisperServerVariant::Cuda) return std::nullopt;
    if (logical_processors == 0) return 1u;
    // 8 processors give 4 threads, 1 gives 0 raised to 1, and 64 gives 32 cut to 16.
    return std::clamp(logical_processors / 2, 1u, 16u);
}

// Each value is an argument of its own and no shell is involved, so spaces in paths need no
// quoting.
std::vector<std::string> server_command_line(const fs::path& program, const fs::path& model, std::uint16_t port,
                                             std::optional<unsigned> threads) {
    std::vector<std::string> argv{program.string(), "--model", model.string(), "--port", std::to_string(port),
                                  "--host", "127.0.0.1", "--split-on-word", "--language", "auto", "--beam-size", "5"};
    if (threads) {
        argv.push_back("--threads");
        argv.push_back(std::to_string(*threads));
    }
    return argv;
}

nlohmann::ordered_json whisper_status_json(const WhisperStatus& s) {
    // An absent value is written as null rather than left out, so every key is present in each
    // answer.
    auto opt = [](const auto& v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json j;
    j["installed"] = s.installed;
    j["model_variant"] = opt(s.model_variant);
    j["model_filename"] = opt(s.model_filename);
    j["server_running"] = s.server_running;
    j["server_port"] = opt(s.server_port);
    j["server_binary_installed"] = s.server_binary_installed;
    j["server_variant"] = opt(s.server_variant);
    j["model_verified"] = opt(s.model_verified);
    j["server_verified"] = opt(s.server_verified);
    j["install"] = s.install ? install_progress_json(*s.install) : nlohmann::ordered_json(nullptr);
    j["engine"] = opt(s.engine);
    j["server_path"] = opt(s.server_path);
    j["server_starting"] = s.starting;
    return j;
}

void ServerStatusBoard::record(const WhisperStatus& status) {
    std::lock_guard lock(mutex_);
    // The two fields reset below do not belong in a stored copy: install progress would be out of
    // date when read later, and during_start works out `starting` itself.
    last_ = status;
    last_.install.reset();
    last_.starting = false;
}

void ServerStatusBoard::start_begins() {
    std::lock_guard lock(mutex_);
    // A count rather than a flag, because several starts can wait for the manager at once; the
    // board leaves the pending state only when the last one ends. Each start_begins needs its
    // start_ends.
    ++starts_;
}

void ServerStatusBoard::start_ends() {
    std::lock_guard lock(mutex_);
    if (starts_ > 0) --starts_;
}

std::optional<WhisperStatus> ServerStatusBoard::during_start() const {
    std::lock_guard lock(mutex_);
    if (starts_ == 0) return std::nullopt;
    WhisperStatus s = last_;
    // A last status that showed a running server is returned as it is, since a start then normally
    // just finds the port already in use by our child. Otherwise the port is cleared, as nothing
    // answers there yet.
    if (!s.server_running) {
        s.starting = true;
        s.server_port.reset();
    }
    return s;
}

WhisperManager::WhisperManager(fs::path data_dir, std::shared_ptr<InstallProgressSlot> progress,
                               WhisperManagerOptions options)
    : data_dir_(std::move(data_dir)), progress_(std::move(progress)), options_(std::move(options)) {
    // The default clock is only borrowed, so the shared pointer gets a deleter that does nothing.
    if (!options_.clock) options_.clock = std::shared_ptr<Clock>(&default_clock(), [](Clock*) {});
}

// Can block for up to the kill grace, and then until the killed child is reaped.
WhisperManager::~WhisperManager() { kill_child_process(); }

// Looks at the disk on every call, so a program added or removed is noticed at the next start or
// status. A whisper.cpp server counts only when a model is set; without one, or without such a
// server, the choice falls to the own server. It does not test whether the model file exists;
// start_server does that.
std::optional<ServerLaunch> WhisperManager::resolve_launch() const {
    if (model) {
        const fs::path model_path = data_dir_ / kWhisperModelFolder / whisper_model_info(*model).file_name;
        const fs::path placed = server_exe_path(data_dir_);
        if (is_executable_file(placed))
            return ServerLaunch{ServerEngine::WhisperCpp, placed, model_path,
                                server_variant.value_or(WhisperServerVariant::Cpu)};
        if (auto found = find_on_path(kWhisperServerExe, options_.programs.search_path))
            return ServerLaunch{ServerEngine::WhisperCpp, *found, model_path, WhisperServerVariant::Cpu};
    }
    if (is_executable_file(options_.programs.own_server))
        return ServerLaunch{ServerEngine::Own, options_.programs.own_server, options_.programs.own_model, std::nullopt};
    return std::nullopt;
}

std::optional<std::uint16_t> WhisperManager::running_port() {
    if (!child_) return std::nullopt;
    if (auto code = process_exit_code(*child_)) {
        manager_log(log::Level::Warn, "Whisper server process exited unexpectedly (exit code {})", *code);
        // Clears child_ and port_ before the callback, so the snapshot passed to it already shows
        // a stopped server. It also ends whatever the child left in its process group.
        kill_child_process();
        if (options_.on_unexpected_exit) options_.on_unexpected_exit(*code, status_snapshot());
        return std::nullopt;
    }
    return port_;
}

void WhisperManager::notice_child_end(pid_t pid) {
    // A child still starting is start_server's to judge; one already stopped is nobody's.
    if (child_ && child_->pid == pid && port_) (void)running_port();
}

// Does nothing harmful without a child, so the error paths and the destructor can call it freely.
void WhisperManager::kill_child_process() {
    if (child_) end_process_group(*child_, options_.kill_grace);
    child_.reset();
    port_.reset();
}

// Returns the current port at once when the child still runs. Otherwise it blocks through the
// whole start, for about the health time-out at worst. Once the child is spawned, each way out
// either sets port_ or calls kill_child_process, so no half-started child is left behind.
Result<std::uint16_t> WhisperManager::start_server() {
    if (auto port = running_port()) return *port;

    auto launch = resolve_launch();
    if (!launch)
        return fail(fmt::format("Whisper server binary not found at {}. Download it first.",
                                server_exe_path(data_dir_).string()));
    if (launch->engine == ServerEngine::WhisperCpp) {
        if (!model) return fail("No Whisper model installed");
        std::error_code ec;
        if (!fs::exists(launch->model, ec)) return fail(fmt::format("Model file not found: {}", launch->model.string()));
    }

    std::optional<std::uint16_t> chosen;
    // The counter is wider than the port type, so a last port of 65535 still ends the loop instead
    // of wrapping to 0.
    for (unsigned p = options_.first_port; p <= options_.last_port; ++p) {
        if (loopback_port_free(static_cast<std::uint16_t>(p))) {
            chosen = static_cast<std::uint16_t>(p);
            break;
        }
    }
    if (!chosen) return fail(fmt::format("No available port in range {}-{}", options_.first_port, options_.last_port));
    const std::uint16_t port = *chosen;
    manager_log(log::Level::Info, "Starting whisper server on port {} with model {}", port,
                launch->engine == ServerEngine::WhisperCpp ? launch->model.filename().string() : launch->model.string());

    const unsigned processors = options_.logical_processors
                                    ? options_.logical_processors()
                                    : static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    auto argv = server_command_line(launch->program, launch->model, port, server_thread_count(launch->variant, processors));
    auto spawned = spawn_guarded_process(argv, options_.programs.child_guard, options_.server_log);
    if (!spawned) return fail("Failed to spawn whisper server: " + spawned.error());
    child_ = *spawned;
    if (options_.on_child_end) {
        const pid_t pid = child_->pid;
        // The callback and the pid are copied into the lambda, so the watching thread holds no
        // reference to this manager. A failed watch does not stop the start.
        if (!watch_process_end(*child_, [notify = options_.on_child_end, pid] { notify(pid); }))
            manager_log(log::Level::Warn, "Cannot watch the speech server process {}: its end is seen at the next status", pid);
    }

    const std::string health = local_url(port, "/health");
    Clock& clock = *options_.clock;
    const auto started = clock.monotonic_now();
    for (unsigned attempt = 1;; ++attempt) {
        // Checked only at the top of a round, so the real wait can run past the limit by one poll
        // pause and one request.
        if (clock.monotonic_now() - started >= options_.health_timeout) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.health_timeout).count();
            manager_log(log::Level::Warn, "Whisper server failed to become healthy within {} ms", ms);
            kill_child_process();
            // Rounds up to whole seconds: 90000 ms reads as 90 and 1500 ms as 2.
            return fail(fmt::format("{} (timeout {} s)", locale::translate_key("whisper.error.server_failed"),
                                    (ms + 999) / 1000));
        }
        clock.sleep_for(options_.health_poll);
        // Asked before each request, so a server that dies while loading its model is reported
        // with its exit code instead of after the full time-out.
        if (auto code = process_exit_code(*child_)) {
            manager_log(log::Level::Warn, "Whisper server exited during startup (exit code {})", *code);
            kill_child_process();
            return fail(fmt::format("{} (exit code {})", locale::translate_key("whisper.error.server_failed"), *code));
        }
        auto status = http_get_status(health, options_.health_request_timeout);
        if (!status) {
            manager_log(log::Level::Debug, "Health check attempt {}: {}", attempt, status.error());
            // A refused connection or a request time-out is normal while the server loads, so it
            // only leads to another attempt.
            continue;
        }
        if (*status < 200 || *status > 299) {
            manager_log(log::Level::Debug, "Health check attempt {}: HTTP {}", attempt, http_status_text(*status));
            continue;
        }
        // The answer must come from our child: any other program that took the port in
        // between would otherwise receive the user's audio.
        if (!process_owns_listening_socket(child_->pid, port)) {
            manager_log(log::Level::Warn, "Another program answered on port {} instead of the local speech server", port);
            kill_child_process();
            return fail(fmt::format("{}: another program answered on port {}",
                                    locale::translate_key("whisper.error.server_failed"), port));
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started);
        manager_log(log::Level::Info, "Whisper server healthy on port {} after {} ms (attempt {})", port,
                    elapsed.count(), attempt);
        // From here on the server counts as running, for status_snapshot as well as for
        // notice_child_end.
        port_ = port;
        return port;
    }
}

WhisperStatus WhisperManager::status_snapshot() const {
    WhisperStatus s;
    if (model) {
        const auto& info = whisper_model_info(*model);
        s.installed = true;
        s.model_variant = std::string(info.name);
        s.model_filename = std::string(info.file_name);
    }
    // Reports the stored state without asking the kernel; a child that has just ended still shows
    // as running until running_port is called.
    s.server_running = child_.has_value() && port_.has_value();
    s.server_port = port_;
    auto launch = resolve_launch();
    s.server_binary_installed = server_binary_present(data_dir_) || launch.has_value();
    if (server_variant) s.server_variant = std::string(whisper_server_variant_name(*server_variant));
    s.model_verified = model_verified;
    s.server_verified = server_verified;
    if (progress_) s.install = progress_->read();
    if (launch) s.engine = std::string(server_engine_name(launch->engine));
    if (launch && launch->engine == ServerEngine::WhisperCpp) s.server_path = launch->program.string();
    // Leaves a copy for readers who cannot wait, so even this const method has an effect outside
    // the manager.
    if (options_.status_board) options_.status_board->record(s);
    return s;
}

std::unique_ptr<WhisperManager> open_whisper_manager(const fs::path& data_dir, std::shared_ptr<InstallProgressSlot> progress,
                                                     WhisperManagerOptions options) {
    // Taken before `options` is moved into the manager below, which would leave options.clock
    // empty.
    Clock& clock = options.clock ? *options.clock : default_clock();
    auto files = inspect_speech_server_files(data_dir, clock);
    auto manager = std::make_unique<WhisperManager>(data_dir, std::move(progress), std::move(options));
    if (files.model) manager->model = files.model->variant;
    manager->server_variant = files.variant;
    return manager;
}

// Blocks for up to 120 seconds and uses no manager state, so it can run without holding the
// manager. Any HTTP answer, including an error status, is logged as done; only a failed request is
// a warning.
void warm_up_server(std::uint16_t port) {
    const std::string wav = silent_wav(16000, 16000);
    const auto started = std::chrono::steady_clock::now();
    auto status = http_post_wav(local_url(port, "/inference"), wav, "warmup.wav", std::chrono::seconds(120));
    if (!status) {
        manager_log(log::Level::Warn, "Whisper warm-up request failed: {}", status.error());
        return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    manager_log(log::Level::Info, "Whisper warm-up done: HTTP {} in {} ms", http_status_text(*status), ms);
}

}  // namespace qvx::infrastructure::speech_server
