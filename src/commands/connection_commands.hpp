#pragma once
// The connection commands: list, create, update, delete, reorder, routing defaults and
// child connections (connection_commands.cpp); the secret commands (secret_commands.cpp);
// the editor's tools: test, unload, token statistics, request parameters and model
// listing (connection_tool_commands.cpp).
#include <string>

#include "commands/command.hpp"

namespace qvx::commands {

void register_connection_commands(CommandTable& table);
void register_secret_commands(CommandTable& table);
void register_connection_tool_commands(CommandTable& table);

// Logs a failed save of connections.json and tells the windows with "action-error" of
// kind "save".
void emit_save_error(state::AppHandle& app, const std::string& error);

}  // namespace qvx::commands
