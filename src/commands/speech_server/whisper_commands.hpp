#pragma once
// The local speech server's commands: status, start, stop, delete, model download and its
// cancel, install completion, GPU detection; the one start routine every starter uses; and
// the hook that starts the server before a transcription through the local connection.
#include <chrono>
#include <cstdint>
#include <memory>

#include "application/providers/provider_registry.hpp"
#include "commands/command.hpp"
#include "core/result.hpp"
#include "infrastructure/speech_server/model_download.hpp"
#include "infrastructure/speech_server/server_build_download.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"

namespace qvx::commands::speech_server {

// The catalogues the install commands download from: compiled in; tests hand their own.
struct WhisperCatalogs {
    infrastructure::speech_server::ModelCatalog models = infrastructure::speech_server::model_download_entry;
    infrastructure::speech_server::ServerBuildCatalog servers = infrastructure::speech_server::release_download_url;
};

void register_whisper_commands(CommandTable& table, WhisperCatalogs catalogs = {});
void register_whisper_install_commands(CommandTable& table, const WhisperCatalogs& catalogs);

// At exit: asks a running download to stop and waits up to `bound` for the threads of the
// model download and the install completion to end; whether they all did.
bool end_install_threads_for_exit(state::AppState& state, std::chrono::milliseconds bound);

// The install completion: the local connection, the server build when one is needed, the
// start; the local connection's id.
Result<std::string> finish_install(state::AppState& state, infrastructure::speech_server::WhisperServerVariant variant,
                                   bool promote_default, const WhisperCatalogs& catalogs = {});

// Starts the server when it does not run, emits "whisper-status" for a new start, points
// the local connection at the port and sends the warm-up; the port or the start error.
Result<std::uint16_t> start_server_with_fallback(state::AppState& state);
// A server that ends on its own is reaped the moment it ends, and every window gets the
// status and "whisper-server-exited" {exit_code}.
void watch_local_server(infrastructure::speech_server::WhisperManagerOptions& options, std::weak_ptr<state::AppHandle> app);
// The status (without the exit watch) to every window.
void broadcast_whisper_status(state::AppState& state);
// The status as whisper_get_status answers it (exit watch included).
nlohmann::ordered_json whisper_status_reply(state::AppState& state);

// Starts the local server before a speech-to-text request through the local connection
// and gives the address to use.
class LocalServerEndpointHook : public application::providers::PreparationHook {
public:
    explicit LocalServerEndpointHook(std::weak_ptr<state::AppHandle> app) : app_(std::move(app)) {}
    Result<void> prepare(const domain::ProviderConfig& connection) override;
    // The endpoint the request must use (none: the hook does not apply), or the start error.
    Result<std::optional<std::string>> endpoint_for(const domain::ProviderConfig& connection) override;

private:
    std::weak_ptr<state::AppHandle> app_;
};

}  // namespace qvx::commands::speech_server
