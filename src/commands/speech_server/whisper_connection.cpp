/*
 * Keeps the program's own connection to the local speech server in step with that server. The
 * connection is recognised by the id kept in the settings or, failing that, by its name, provider,
 * model and address, so that connections the user made or took over are left alone.
 * ensure_local_connection creates or repairs it after an install, resync_local_connection_endpoint
 * follows a changed port, and remove_local_connections deletes it with its references. All three
 * lock the settings before the connection catalog, and an action catalog lock comes after both;
 * another order could deadlock with them.
 */
#include "commands/speech_server/whisper_connection.hpp"

#include <algorithm>

#include "application/connections/connection_routing.hpp"
#include "application/connections/connection_rules.hpp"
#include "commands/connections/connection_command_support.hpp"
#include "commands/hotkeys/hotkey_commands.hpp"
#include "commands/save_error.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::commands::speech_server {

namespace {

constexpr std::string_view kLocalConnectionName = "Local Whisper STT";
constexpr std::string_view kWhisperCommandsTarget = "quorvalentix_lib::commands::whisper";

// Recognises the addresses local_inference_url builds, whatever the port. Head and tail are 17 and
// 10 characters, so an address of 31 leaves 4 for the port.
bool points_at_local_server(const domain::ConnectionDefinition& c) {
    if (c.provider_id != "localai" || c.model_id != "whisper-1" || !c.endpoint_url) return false;
    std::string_view url = *c.endpoint_url;
    constexpr std::string_view head = "http://127.0.0.1:", tail = "/inference";
    // The length is checked first: it leaves at least one character for the port and keeps the
    // subtractions from wrapping below zero.
    if (url.size() <= head.size() + tail.size() || url.substr(0, head.size()) != head ||
        url.substr(url.size() - tail.size()) != tail)
        return false;
    std::string_view port = url.substr(head.size(), url.size() - head.size() - tail.size());
    // One leading plus is tolerated, so "+8080" reads as 8080, while "+" alone leaves nothing and
    // is refused.
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    // With at most five digits and nothing else, stoul below cannot throw; 99999 gets that far and
    // fails the range check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(port)) <= 65535;
}

// A copy the program made before it kept the id: its name, its provider and model, the
// local address. A connection the user made to the local server has a name of its own.
bool is_program_copy(const domain::ConnectionDefinition& c) {
    return c.display_name == kLocalConnectionName && points_at_local_server(c);
}

// The marked connection is the program's while the user has not made it another one: it
// stays with the local provider and keeps the program's name or its model. Repointed to
// another provider, or renamed with another model, it is the user's.
bool still_program_connection(const domain::ConnectionDefinition& c) {
    return c.provider_id == "localai" && (c.display_name == kLocalConnectionName || c.model_id == "whisper-1");
}

bool has_stt(const std::vector<domain::Capability>& list) {
    return std::find(list.begin(), list.end(), domain::Capability::Stt) != list.end();
}

}  // namespace

// points_at_local_server tests for this same head and tail, so the two must change together or the
// program no longer recognises its own copies.
std::string local_inference_url(std::uint16_t port) { return fmt::format("http://{}:{}{}", "127.0.0.1", port, "/inference"); }

// Searches without touching the settings, so it also serves callers that only ask. The kept id
// wins over the position in the list.
std::optional<std::size_t> locate_local_connection(const config::SettingsSchema& settings,
                                                   const std::vector<domain::ConnectionDefinition>& connections) {
    if (settings.whisper_local_connection_id) {
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (connections[i].connection_id == *settings.whisper_local_connection_id &&
                still_program_connection(connections[i]))
                return i;
    }
    // Reached when no id is kept, its connection is gone, or the user has taken that connection
    // over. The first copy in the list is then used.
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (is_program_copy(connections[i])) return i;
    return std::nullopt;
}

// Like locate_local_connection, but moves the kept id to what was found, or clears it. This
// changes the settings in memory only; saving them is up to the caller.
std::optional<std::size_t> find_local_connection(config::SettingsSchema& settings,
                                                 const std::vector<domain::ConnectionDefinition>& connections) {
    auto index = locate_local_connection(settings, connections);
    if (index)
        settings.whisper_local_connection_id = connections[*index].connection_id;
    else
        settings.whisper_local_connection_id.reset();
    return index;
}

// The kept connection is tested apart from the copies because it may have been renamed or given
// another model and so no longer look like one. One that meets both tests is listed once.
std::vector<std::string> program_local_connection_ids(const config::SettingsSchema& settings,
                                                      const std::vector<domain::ConnectionDefinition>& connections) {
    std::vector<std::string> ids;
    auto kept = locate_local_connection(settings, connections);
    for (std::size_t i = 0; i < connections.size(); ++i)
        if ((kept && i == *kept) || is_program_copy(connections[i])) ids.push_back(connections[i].connection_id);
    return ids;
}

// Best effort: without a lock or a catalog it returns silently, and the server start that called
// it still succeeds.
void resync_local_connection_endpoint(state::AppState& state, std::uint16_t port) {
    const std::string url = local_inference_url(port);
    auto settings = state::lock_settings(state);
    if (!settings) return;
    if (!state.connection_catalog) return;
    auto catalog = state.connection_catalog->lock();
    if (!catalog) return;
    // Remembered because find_local_connection may change or clear the id, and that change has to
    // be saved as well.
    const auto marker_before = (*settings)->whisper_local_connection_id;
    auto index = find_local_connection(**settings, (*catalog)->connections);
    if (!index) {
        // The marked connection is the user's now: it is no longer followed.
        if (marker_before != (*settings)->whisper_local_connection_id)
            (void)config::save_settings(**settings, state.settings_path);
        return;
    }
    auto& connection = (*catalog)->connections[*index];
    if (connection.endpoint_url == url && marker_before == (*settings)->whisper_local_connection_id) return;
    // Compared before the assignment below, after which the two would be equal. A connection with
    // no address counts as changed.
    const bool endpoint_changed = connection.endpoint_url != url;
    connection.endpoint_url = url;
    if (endpoint_changed) {
        log::write(log::Level::Info, kWhisperCommandsTarget, fmt::format("[whisper] connection endpoint resynced to {}", url));
        if (auto saved = infrastructure::catalogs::save_connection_catalog(connections::connection_support::connections_path(state), **catalog);
            !saved && state.app_handle)
            emit_save_error(*state.app_handle, saved.error());
    }
    if (marker_before != (*settings)->whisper_local_connection_id) {
        (void)config::save_settings(**settings, state.settings_path);
    }
    // Windows reload only for a new address; a change of the kept id alone is saved without an
    // event.
    if (endpoint_changed && state.app_handle) (void)state.app_handle->windows().emit_all("refresh", "");
}

// Returns the id of the one program connection, made or repaired to point at the port. The whole
// change happens under the settings and catalog locks, so no other holder of them sees duplicates
// half removed or two defaults.
Result<std::string> ensure_local_connection(state::AppState& state, std::uint16_t port, bool promote_default) {
    const std::string url = local_inference_url(port);
    bool created = false;
    std::string id;
    // Kept outside the block with the id, since the new connection is moved into the list before
    // its capabilities are used.
    std::vector<domain::Capability> capabilities;
    {
        auto settings = state::lock_settings(state);
        if (!settings) return fail(settings.error());
        if (!state.connection_catalog) return fail(std::string("Connection catalog is not available"));
        auto catalog = state.connection_catalog->lock();
        if (!catalog) return fail(catalog.error());
        auto& list = (*catalog)->connections;
        auto index = find_local_connection(**settings, list);
        auto& defaults = (*settings)->routing_defaults;
        // Every other copy the program made is a duplicate of the kept one; a connection the
        // user made to the local server is the user's and stays as it is.
        std::vector<std::string> duplicates;
        // With no connection found there are no copies either, so a non-empty list of duplicates
        // implies a valid index.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (index && i != *index && is_program_copy(list[i])) duplicates.push_back(list[i].connection_id);
        const auto is_duplicate = [&](const std::string& id) {
            return std::find(duplicates.begin(), duplicates.end(), id) != duplicates.end();
        };
        // A default whose connection has been deleted counts as no default.
        const bool default_exists =
            defaults.default_stt_connection_id &&
            std::any_of(list.begin(), list.end(),
                        [&](const auto& c) { return c.connection_id == *defaults.default_stt_connection_id; });
        // Decided before duplicates are erased, while the old default can still be found. The
        // local connection becomes the default when asked to, when there is no usable default, or
        // when it or one of its copies already is; a user's existing choice otherwise stays.
        const bool make_default = promote_default || !defaults.default_stt_connection_id || !default_exists ||
                                  (index && list[*index].connection_id == *defaults.default_stt_connection_id) ||
                                  is_duplicate(*defaults.default_stt_connection_id);
        if (!duplicates.empty()) {
            // Erasing shifts positions, so the id is copied first and the index looked up again:
            // with the kept connection at 2 and a duplicate at 0, it ends up at 1.
            const std::string kept = list[*index].connection_id;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const auto& c) { return is_duplicate(c.connection_id); }),
                       list.end());
            index = find_local_connection(**settings, list);
            if (defaults.default_stt_connection_id && is_duplicate(*defaults.default_stt_connection_id))
                defaults.default_stt_connection_id = kept;
        }
        // An existing connection gets the program's name, provider, model and address back, but
        // keeps its id, so references to it stay valid.
        if (index) {
            auto& c = list[*index];
            c.display_name = std::string(kLocalConnectionName);
            c.provider_id = "localai";
            c.model_id = "whisper-1";
            c.endpoint_url = url;
            c.parent_id.reset();
            // Speech-to-text is added if missing; other capabilities are kept.
            if (!has_stt(c.capabilities)) c.capabilities.push_back(domain::Capability::Stt);
            application::connections::fill_default_connection_prompts(c);
            id = c.connection_id;
            capabilities = c.capabilities;
        } else {
            domain::ConnectionDefinition c;
            c.connection_id = domain::new_uuid_text();
            c.display_name = std::string(kLocalConnectionName);
            c.provider_id = "localai";
            c.capabilities = {domain::Capability::Stt};
            c.model_id = "whisper-1";
            c.endpoint_url = url;
            application::connections::fill_default_connection_prompts(c);
            id = c.connection_id;
            capabilities = c.capabilities;
            list.push_back(std::move(c));
            created = true;
        }
        (*settings)->whisper_local_connection_id = id;
        // The default is recorded twice, in each connection's default_for and in the routing
        // defaults. Both are set here, and speech-to-text is taken from every other connection so
        // that one holds it.
        if (make_default) {
            for (auto& c : list) {
                auto& d = c.default_for;
                if (c.connection_id != id) {
                    d.erase(std::remove(d.begin(), d.end(), domain::Capability::Stt), d.end());
                } else if (has_stt(c.capabilities) && !has_stt(d)) {
                    d.push_back(domain::Capability::Stt);
                }
            }
            defaults.default_stt_connection_id = id;
        }
        // Only a new connection enables actions; repairing an existing one leaves the user's
        // action switches as they are.
        if (created && state.action_catalog) {
            auto actions = state.action_catalog->lock();
            if (!actions) return fail(actions.error());
            application::connections::auto_enable_actions_for_capabilities(capabilities, **actions);
        }
        // A failed catalog save is reported and the work goes on, whereas a failed settings save
        // ends the call with an error.
        if (auto saved = infrastructure::catalogs::save_connection_catalog(connections::connection_support::connections_path(state), **catalog);
            !saved && state.app_handle)
            emit_save_error(*state.app_handle, saved.error());
        if (auto saved = config::save_settings(**settings, state.settings_path); !saved) return fail(saved.error());
    }
    // Comes after the block so that the settings and catalog locks are free, and only for a new
    // connection, the one case in which actions may have been enabled.
    if (created) hotkeys::refresh_hotkey_registrations(state);
    return id;
}

// Returns the ids it removed. Without a connection catalog it succeeds with an empty list and
// leaves the settings untouched.
Result<std::vector<std::string>> remove_local_connections(state::AppState& state) {
    std::vector<std::string> removed;
    {
        auto settings = state::lock_settings(state);
        if (!settings) return fail(settings.error());
        if (!state.connection_catalog) return removed;
        auto catalog = state.connection_catalog->lock();
        if (!catalog) return fail(catalog.error());
        auto& list = (*catalog)->connections;
        // The ids are collected before the kept id is reset below, since the search relies on it.
        removed = program_local_connection_ids(**settings, list);
        if (!removed.empty()) {
            // Routing defaults and feature settings are moved off the removed ids while the list
            // still holds those connections; the erase follows.
            application::connections::reassign_routing_defaults_after_delete(**settings, list, removed);
            application::connections::clear_deleted_feature_connection_ids(**settings, removed);
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const auto& c) {
                                          return std::find(removed.begin(), removed.end(), c.connection_id) !=
                                                 removed.end();
                                      }),
                       list.end());
            if (auto saved = infrastructure::catalogs::save_connection_catalog(connections::connection_support::connections_path(state), **catalog);
                !saved && state.app_handle)
                emit_save_error(*state.app_handle, saved.error());
        }
        (*settings)->whisper_local_connection_id.reset();
        (*settings)->whisper_installed_model.reset();
        (*settings)->whisper_server_variant.reset();
        // Saved even if no connection was removed, because the kept id, installed model and server
        // variant were cleared either way.
        if (auto saved = config::save_settings(**settings, state.settings_path); !saved) return fail(saved.error());
    }
    // Runs after the settings and connection locks are released; removed lives outside the block
    // and carries the ids over to the actions that refer to them.
    if (!removed.empty() && state.action_catalog) {
        auto actions = state.action_catalog->lock();
        if (!actions) return fail(actions.error());
        infrastructure::catalogs::clear_deleted_connections(**actions, removed);
    }
    return removed;
}

}  // namespace qvx::commands::speech_server
