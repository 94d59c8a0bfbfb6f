#pragma once
// The speech server manager: owns the one local speech server child process. It picks the
// server program (a whisper.cpp whisper-server the user placed in the data folder or on
// PATH, with a downloaded ggml model; otherwise the program's own recogniser with its
// packaged English model), chooses a free loopback port, starts the server, waits for its
// health, checks that the answering socket is the child's own, notices its exit and ends it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "infrastructure/speech_server/install_progress.hpp"
#include "infrastructure/speech_server/speech_server_files.hpp"
#include "infrastructure/speech_server/speech_server_process.hpp"

namespace qvx::infrastructure::speech_server {

inline constexpr std::uint16_t kFirstServerPort = 8178;
inline constexpr std::uint16_t kLastServerPort = 8183;

enum class ServerEngine { Own, WhisperCpp };
std::string_view server_engine_name(ServerEngine engine);  // "pocketsphinx", "whisper.cpp"

struct ServerProgramPaths {
    // The program's own server and the guard, beside the program's executable.
    std::filesystem::path own_server;
    std::filesystem::path child_guard;
    // The folder of the packaged English model the own server loads.
    std::filesystem::path own_model;
    // The PATH searched for whisper-server; empty: PATH is not searched.
    std::string search_path;
};
// Beside /proc/self/exe, the packaged model and $PATH.
ServerProgramPaths default_server_program_paths();

struct WhisperStatus;
class ServerStatusBoard;

struct WhisperManagerOptions {
    ServerProgramPaths programs;
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds health_timeout{90'000};
    std::chrono::milliseconds health_poll{250};
    std::chrono::milliseconds health_request_timeout{2'000};
    std::chrono::milliseconds kill_grace{1'000};
    std::uint16_t first_port = kFirstServerPort;
    std::uint16_t last_port = kLastServerPort;
    // The number of logical processors (sysconf when empty).
    std::function<unsigned()> logical_processors;
    // Where the server's output goes (none: /dev/null).
    std::filesystem::path server_log;
    // Called on a thread of its own the moment a started child ends, before it is reaped;
    // the owner answers with `notice_child_end` under the manager's lock.
    std::function<void(pid_t)> on_child_end;
    // Called under the manager's lock when the exit watch finds the child ended on its own:
    // its exit code and the status after.
    std::function<void(std::uint32_t, const WhisperStatus&)> on_unexpected_exit;
    // Where every status snapshot is also left, so the status can be answered while a start
    // holds the manager (none: it is not).
    std::shared_ptr<ServerStatusBoard> status_board;
};

struct ServerLaunch {
    ServerEngine engine = ServerEngine::Own;
    std::filesystem::path program;
    std::filesystem::path model;
    // The build the thread count follows: the recorded one for the data folder's server,
    // a CPU build for one found on PATH, none for the program's own.
    std::optional<WhisperServerVariant> variant;
};

// Half the logical processors (1 to 16) for the CPU builds; none for CUDA and for no build.
std::optional<unsigned> server_thread_count(std::optional<WhisperServerVariant> variant, unsigned logical_processors);

// program --model M --port P --host 127.0.0.1 --split-on-word --language auto --beam-size 5 [--threads N]
std::vector<std::string> server_command_line(const std::filesystem::path& program, const std::filesystem::path& model,
                                             std::uint16_t port, std::optional<unsigned> threads);

struct WhisperStatus {
    bool installed = false;
    std::optional<std::string> model_variant;
    std::optional<std::string> model_filename;
    bool server_running = false;
    std::optional<std::uint16_t> server_port;
    bool server_binary_installed = false;
    std::optional<std::string> server_variant;
    std::optional<bool> model_verified;
    std::optional<bool> server_verified;
    std::optional<WhisperInstallProgress> install;
    // What the server runs on this platform: "pocketsphinx" (the program's own) or "whisper.cpp".
    std::optional<std::string> engine;
    // Where the whisper.cpp server that a start would run was found.
    std::optional<std::string> server_path;
    // A start is under way ("server_starting"): the server does not answer yet.
    bool starting = false;
};
nlohmann::ordered_json whisper_status_json(const WhisperStatus& status);

// The last status snapshot taken under the manager's lock and the number of starts waiting
// for that lock or running. A start holds the manager for up to the health time-out; the
// status is answered from here meanwhile instead of waiting for it.
class ServerStatusBoard {
public:
    void record(const WhisperStatus& status);
    void start_begins();
    void start_ends();
    // While a start is pending: the last status, marked starting when the server did not
    // run. None when no start is pending.
    std::optional<WhisperStatus> during_start() const;

private:
    mutable std::mutex mutex_;
    WhisperStatus last_;
    int starts_ = 0;
};

class WhisperManager {
public:
    WhisperManager(std::filesystem::path data_dir, std::shared_ptr<InstallProgressSlot> progress,
                   WhisperManagerOptions options);
    ~WhisperManager();
    WhisperManager(const WhisperManager&) = delete;
    WhisperManager& operator=(const WhisperManager&) = delete;

    // The port of a healthy server of our own child, or one error text; stopped after any error.
    Result<std::uint16_t> start_server();
    // The exit watch: the port while the child runs; a child that ended is logged and cleared.
    std::optional<std::uint16_t> running_port();
    void kill_child_process();
    // The child `pid` has ended: when it is still this manager's running server, the exit
    // watch reaps it, logs it and reports it.
    void notice_child_end(pid_t pid);

    // Which program a start would run, or none when no server program can be found.
    std::optional<ServerLaunch> resolve_launch() const;
    bool server_available() const { return resolve_launch().has_value(); }

    WhisperStatus status_snapshot() const;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::shared_ptr<InstallProgressSlot>& install_progress() const { return progress_; }
    const WhisperManagerOptions& options() const { return options_; }
    std::optional<ServerProcess> child() const { return child_; }

    std::optional<WhisperModelVariant> model;
    std::optional<WhisperServerVariant> server_variant;
    std::optional<bool> model_verified;
    std::optional<bool> server_verified;
    // Set by the user's Stop Server: a transcription does not start the server again behind
    // the user's back; a start by the user clears it.
    bool stopped_by_user = false;

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<InstallProgressSlot> progress_;
    WhisperManagerOptions options_;
    std::optional<ServerProcess> child_;
    std::optional<std::uint16_t> port_;
};

// Creates the manager: detects the installed model and build and clears the leftovers of
// an interrupted build swap (putting back a build it moved aside).
std::unique_ptr<WhisperManager> open_whisper_manager(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<InstallProgressSlot> progress,
                                                     WhisperManagerOptions options);

// One second of silence posted to /inference so the first dictation does not pay for the
// model's first use; its outcome is only logged.
void warm_up_server(std::uint16_t port);

}  // namespace qvx::infrastructure::speech_server
