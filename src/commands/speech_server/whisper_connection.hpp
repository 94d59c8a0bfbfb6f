#pragma once
// The connection of the local speech server ("Local Whisper STT"). It is found by the id
// the settings keep for it (whisper_local_connection_id), never by its display name alone,
// so a user's own connection of that name is never rewritten, pointed at this machine or
// removed. The marked connection stays the program's while it keeps the provider "localai"
// and the program's name or model "whisper-1"; repointed to another provider, or renamed
// with another model, it is the user's and is no longer followed. A connection from before
// that id was kept is adopted only when it is a copy the program made: its name, provider
// "localai", model "whisper-1" and http://127.0.0.1:PORT/inference. A connection the user
// made to the local server under a name of its own is never adopted, merged or removed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_schema.hpp"
#include "domain/connection_definition.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::speech_server {

std::string local_inference_url(std::uint16_t port);  // http://127.0.0.1:PORT/inference

// The index of the local connection in the list, when there is one.
std::optional<std::size_t> locate_local_connection(const config::SettingsSchema& settings,
                                                   const std::vector<domain::ConnectionDefinition>& connections);
// The same, keeping the mark in `settings` in line: an adopted copy is marked, a mark on a
// connection that is gone or the user's now is dropped.
std::optional<std::size_t> find_local_connection(config::SettingsSchema& settings,
                                                 const std::vector<domain::ConnectionDefinition>& connections);
// The ids of the local connection and of every other copy the program made, in catalog order.
std::vector<std::string> program_local_connection_ids(const config::SettingsSchema& settings,
                                                      const std::vector<domain::ConnectionDefinition>& connections);

// Points the local connection at the port (saved, "refresh" sent, when it changed).
void resync_local_connection_endpoint(state::AppState& state, std::uint16_t port);

// Creates or repairs the local connection and makes it the speech-to-text default when
// asked, when there is none, or when the default names no connection; its id.
Result<std::string> ensure_local_connection(state::AppState& state, std::uint16_t port, bool promote_default);

// Removes the local connection and every copy the program made of it, moving a routing
// default that names one to the first remaining connection with that capability (or
// clearing it); the ids removed.
Result<std::vector<std::string>> remove_local_connections(state::AppState& state);

}  // namespace qvx::commands::speech_server
