#pragma once
#include "commands/command.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

// Every command the program answers, by exact name.
commands::CommandTable build_command_table();

// Selects the command by its exact name (bytes, case-sensitive, whole name).
// Synchronous commands reply before this returns; asynchronous ones run on the
// shared runtime and reply when done. Returns false for an unknown name, without
// replying or logging: the window system then rejects the call itself.
bool dispatch_command(const state::AppHandlePtr& app, const commands::CommandTable& table,
                      platform::CommandInvocation invocation);

}  // namespace qvx::lib
