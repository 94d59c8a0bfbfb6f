/*
 * Wipes what the program has stored for the user, as one blocking pass behind the
 * delete_all_user_data command. wipe_user_data collects the connection ids, deletes the secrets
 * with them, kills the speech server and closes the log file before it removes the data folders
 * and the autostart entry. What could not be removed is gathered into one notice, which becomes
 * the reply. The pass ends by queuing a restart, by handing back the notice, or by quitting after
 * a short delay.
 */
#include "commands/maintenance/user_data_commands.hpp"

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "infrastructure/maintenance/user_data_removal.hpp"

namespace qvx::commands::maintenance {

namespace {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

// Time for the reply to get back to the caller before the process ends, since the quit thread
// starts just before wipe_user_data returns.
constexpr auto kQuitDelay = std::chrono::milliseconds(1500);

// Empty when there is no catalog or its lock fails; the wipe then carries on with no ids.
std::vector<std::string> connection_ids(const state::AppState& state) {
    std::vector<std::string> ids;
    if (!state.connection_catalog) return ids;
    auto catalog = state.connection_catalog->lock();
    if (!catalog) return ids;
    for (const auto& connection : (*catalog)->connections) ids.push_back(connection.connection_id);
    return ids;
}

// Gives back the secrets that could not be deleted. A missing store, a failed lock and a missing
// backend also give an empty list, so no notice about secrets follows from them. The guard lives
// until the return, which keeps the store locked during the deletion.
std::vector<infrastructure::maintenance::KeptSecret> delete_secrets(const state::AppState& state,
                                                       const std::vector<std::string>& ids) {
    if (!state.secret_store) return {};
    auto guard = infrastructure::secrets::lock_secret_store(*state.secret_store);
    if (!guard) return {};
    auto backend = (*guard)->backend;
    if (!backend) return {};
    return infrastructure::maintenance::delete_all_program_secrets(*backend, ids).kept;
}

// Uses try_lock so that the wipe does not wait for whoever holds the manager; when it is busy the
// server is left running and only a warning is logged.
void stop_speech_server(state::AppState& state) {
    auto manager = state.whisper_manager->try_lock();
    if (!manager) {
        log::warn("Whisper manager busy — its server files may stay until the exit sweep");
        return;
    }
    if (**manager) (**manager)->kill_child_process();
}

CommandResult delete_all_user_data(CommandContext& ctx, const UserDataHooks& hooks) {
    QVX_TRY_ARG(restart_after, ctx.arg<bool>("restartAfter"));
    return wipe_user_data(ctx.app_ptr(), restart_after, hooks);
}

}  // namespace

json wipe_user_data(const state::AppHandlePtr& app, bool restart_after, const UserDataHooks& hooks) {
    auto state = app->managed.try_get<state::AppState>();
    if (!state) return json(translate_key("error.unknown"));

    // The order matters from here on: the ids are needed to delete the secrets, and the server
    // process and the log file must let go of their files before the folders are removed.
    const auto ids = connection_ids(*state);
    const auto kept_secrets = delete_secrets(*state, ids);
    stop_speech_server(*state);
    log::info("Deleting all user data (GDPR — full cleanup), then quitting");
    log::disable_log_file();

    std::string notice;
    if (!kept_secrets.empty())
        notice = fill_placeholder(translate_key("error.secret.keychain_items_kept.linux"), "{items}",
                                  infrastructure::maintenance::format_kept_items(kept_secrets));
    // Drops the open preview session with its takes; the lock is held for this statement only.
    if (auto preview = state::lock_audio_preview(*state)) (*preview)->reset();

    if (hooks.set_deletion_requested) hooks.set_deletion_requested(true);
    const auto folders = infrastructure::maintenance::user_data_folders(state->data_dir, app->platform.home_dir);
    auto kept_paths = infrastructure::maintenance::remove_user_data_folders(folders);

    if (app->platform.autostart) {
        if (auto removed = app->platform.autostart->disable(); !removed)
            log::info("Autostart entry not removed: {}", removed.error());
    }
    // Linux keeps no registry; the line stays so the log reads the same everywhere.
    log::info("Registry tree HKCU\\Software\\Quorvalentix deleted (or did not exist)");

    // Whatever was written since the first removal goes in a second one. Its result replaces the
    // first, so the notice names only the paths that are still there now.
    if (restart_after) {
        log::info("Restarting after the deletion");
        kept_paths = infrastructure::maintenance::remove_user_data_folders(folders);
    }
    // Both parts can be present: one kept secret and one kept folder give two paragraphs with a
    // blank line between them.
    if (!kept_paths.empty()) {
        if (!notice.empty()) notice += "\n\n";
        notice += fill_placeholder(translate_key("error.delete_all_data.files_kept"), "{items}",
                                   infrastructure::maintenance::format_kept_paths(kept_paths));
    }

    if (restart_after) {
        // The flag is taken back before the restart is queued, or the exit path would remove the
        // folders once more.
        if (hooks.set_deletion_requested) hooks.set_deletion_requested(false);
        // The queued task holds the handle weakly: it does not keep the application alive, and
        // does nothing if the handle is gone by then.
        std::weak_ptr<state::AppHandle> weak = app;
        if (app->platform.windows && hooks.restart) {
            app->platform.windows->post_to_main([weak, restart = hooks.restart] {
                if (auto handle = weak.lock()) restart(*handle);
            });
        } else {
            log::warn("Restart after the deletion not queued: no window event loop");
        }
    } else if (!notice.empty()) {
        log::info("Keychain items kept — quitting after the user read the notice");
    } else if (hooks.quit) {
        // The detached thread owns a copy of the shared handle, so the handle outlives the delay.
        std::thread([app, quit = hooks.quit] {
            app->clock().sleep_for(kQuitDelay);
            quit(*app);
        }).detach();
    }
    // Null means that nothing was kept; otherwise the reply is the notice as a string.
    if (notice.empty()) return nullptr;
    return json(notice);
}

void register_user_data_commands(CommandTable& table, UserDataHooks hooks) {
    table.add_async("delete_all_user_data",
                    [hooks](CommandContext& ctx) { return delete_all_user_data(ctx, hooks); });
}

}  // namespace qvx::commands::maintenance
