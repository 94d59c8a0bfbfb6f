#pragma once
// The connection commands: list, create, update, delete, reorder, routing defaults and
// child connections (connection_commands.cpp); the secret commands (secret_commands.cpp);
// the editor's tools: test, unload, token statistics, request parameters and model
// listing (connection_tool_commands.cpp).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/save_error.hpp"

namespace qvx::commands::connections {

void register_connection_commands(CommandTable& table);
void register_secret_commands(CommandTable& table);
void register_connection_tool_commands(CommandTable& table);

// Asks a connection's audio-generation provider for its voices and gives the id of the
// default one, nothing when it has none, or the failure text.
using DefaultVoiceLookup = std::function<Result<std::optional<std::string>>()>;
// Finds the connection and its provider and builds the voice listing; the failure text
// when that provider cannot list voices.
using AudioGenProviderResolver =
    std::function<Result<DefaultVoiceLookup>(const state::AppState& state, const std::string& connection_id)>;
// Installed by the speech-generation service; without one every connection fails to
// resolve and the actions keep no voice.
void set_audio_gen_provider_resolver(AudioGenProviderResolver resolver);

// Gives the listed speech actions that still have no voice the provider's default voice,
// saving actions.json once per changed action. Failures are logged only. Call it with no
// lock held: it waits for the provider, then takes the action catalog alone.
void populate_default_voice(state::AppState& state, const std::string& connection_id,
                            const std::vector<std::string>& action_ids);

}  // namespace qvx::commands::connections
