#pragma once
// The connection of the local speech server ("Local Whisper STT"). It is found by the id
// the settings keep for it (whisper_local_connection_id), never by its display name, so a
// user's own connection of that name is never rewritten, pointed at this machine or
// removed. A connection from before that id was kept is adopted only when it provably
// points at the local server (provider "localai", model "whisper-1",
// http://127.0.0.1:PORT/inference).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "domain/connection_definition.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::speech_server {

std::string local_inference_url(std::uint16_t port);  // http://127.0.0.1:PORT/inference

// The index of the local connection in the list, when there is one (adopting, and marking
// in `settings`, a connection that points at the local server when no marked one exists).
std::optional<std::size_t> find_local_connection(config::SettingsSchema& settings,
                                                 const std::vector<domain::ConnectionDefinition>& connections);

// Points the local connection at the port (saved, "refresh" sent, when it changed).
void resync_local_connection_endpoint(state::AppState& state, std::uint16_t port);

// Creates or repairs the local connection and makes it the speech-to-text default when
// asked, when there is none, or when the default names no connection; its id.
Result<std::string> ensure_local_connection(state::AppState& state, std::uint16_t port, bool promote_default);

// Removes the local connection (and moves the routing defaults off it); its id when one was removed.
Result<std::optional<std::string>> remove_local_connection(state::AppState& state);

}  // namespace qvx::commands::speech_server
