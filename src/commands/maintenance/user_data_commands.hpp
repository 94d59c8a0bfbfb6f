#pragma once
// delete_all_user_data: removes every secret of the program, the data folders and the
// start-at-log-in entry, then quits or restarts.
#include <functional>

#include "commands/command.hpp"

namespace qvx::commands::maintenance {

// What the pass needs of the shell (which lies above the commands).
struct UserDataHooks {
    // The process-wide flag that makes the exit path remove the folders once more.
    std::function<void(bool)> set_deletion_requested;
    std::function<void(state::AppHandle&)> remove_folders;
    // Queued on the main thread.
    std::function<void(state::AppHandle&)> restart;
    std::function<void(state::AppHandle&)> quit;
};

// The pass itself (blocking); the reply is null or the notice text.
json wipe_user_data(const state::AppHandlePtr& app, bool restart_after, const UserDataHooks& hooks);

void register_user_data_commands(CommandTable& table, UserDataHooks hooks);

}  // namespace qvx::commands::maintenance
