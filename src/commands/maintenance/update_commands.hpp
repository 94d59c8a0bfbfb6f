#pragma once
// The update commands: check_for_update, postpone_update and install_update.
// The update server comes from the build settings, or from an
// infrastructure::UpdateServer record managed on the application handle (tests).
#include <atomic>
#include <functional>

#include "commands/command.hpp"
#include "core/result.hpp"

namespace qvx::commands::maintenance {

struct UpdateHooks {
    // After a successful installation: ends this process and starts the new version
    // (hidden when the flag is set). Runs on the main thread.
    std::function<void(state::AppHandle&, bool hidden)> relaunch;
};

// Whether this build (or the managed test record) names an update server; without one no
// update check is ever sent.
bool update_server_configured(const state::AppHandle& app);

// Sets last_update_check to now (UTC) and saves the settings.
Result<void> record_update_check(state::AppState& state, const Clock& clock);

// Process-wide flags of the installation.
std::atomic<bool>& install_in_progress();
std::atomic<bool>& install_now_requested();

void register_update_commands(CommandTable& table, UpdateHooks hooks);

}  // namespace qvx::commands::maintenance
