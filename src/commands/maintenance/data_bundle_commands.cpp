/*
 * Writes the program's stores into one bundle text and brings actions and user prompts back from
 * such a file. The export copies each store under its own lock, one after the other, and builds
 * the text once the locks are released. The import reads and checks the whole file before it
 * changes a store, then backs up and applies the actions, then the user prompts, and finally
 * announces a refresh. Connections, quick prompts and settings are exported, but the import does
 * not apply them.
 */
#include "commands/maintenance/data_bundle_commands.hpp"

#include <cerrno>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/action_validation.hpp"
#include "commands/settings/settings_side_effects.hpp"
#include "config/settings_write.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/maintenance/data_bundle.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/utf8.hpp"
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"
#include "platform/file_dialogs.hpp"

namespace qvx::commands::maintenance {

namespace {

using infrastructure::locale::translate_key;

std::string serialization_error(const std::string& detail) { return translate_key("error.serialization") + ": " + detail; }

// A larger file than a bundle may be fails without being read.
Result<std::string> read_bundle_file(const std::string& path) {
    // The size limit is handed to the reader. A missing file is not a read error there, so it is
    // turned into the system's "no such file" text here.
    auto read = infrastructure::catalogs::read_store_file(path, infrastructure::maintenance::kMaxDataBundleBytes);
    if (!read) return fail(std::move(read.error()));
    if (read->missing) return fail(os_error_text(ENOENT));
    // Checked before parsing, so that badly encoded text gets a read error instead of the message
    // for an invalid format.
    if (!infrastructure::locale::is_valid_utf8(read->contents)) return fail("stream did not contain valid UTF-8");
    return std::move(read->contents);
}

// A cancelled dialog uses the same shape with zero counts and an empty path, so the reply has the
// same keys either way.
json import_summary(std::size_t actions, std::size_t prompts, const std::string& backup, std::size_t cleared,
                    std::size_t chains) {
    return json{{"actions_imported", actions},
                {"user_prompts_imported", prompts},
                {"backup_path", backup},
                {"connection_ids_cleared", cleared},
                {"chains_cleared", chains}};
}

CommandResult export_data_bundle(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto text = export_data_bundle_text(*state);
    if (!text) return reject(text.error());
    // The reply is one JSON string holding the bundle text, not the bundle as a nested object.
    return json(std::move(*text));
}

// The count stays 0 when the repaired catalog could not be saved; import_actions still returns
// normally in that case.
struct ImportedActions {
    std::size_t count = 0;
    std::size_t connection_ids_cleared = 0;
    std::size_t chains_cleared = 0;
    std::string backup_path;
};

Result<ImportedActions> import_actions(CommandContext& ctx, state::AppState& state, infrastructure::catalogs::ActionCatalog actions,
                                       const std::string& stamp, const actions::ActionCommandHooks& hooks) {
    ImportedActions done;
    std::filesystem::path store_path;
    {
        // Only the path is copied under the lock, so the backup below runs without holding the
        // catalog.
        auto catalog = state.action_catalog->lock();
        if (!catalog) return fail(catalog.error());
        store_path = (*catalog)->path;
    }
    // The backup comes before the first change to the catalog, and a failed backup ends the import
    // with the store untouched.
    auto backup = infrastructure::maintenance::backup_before_import(store_path, "actions", stamp);
    if (!backup) return fail(translate_key("error.file.write_failed") + ": " + backup.error());
    done.backup_path = *backup;

    std::vector<std::string> existing;
    {
        // The ids known to this installation are collected first. Actions from another machine may
        // name connections that do not exist here, and those references are cleared before the
        // actions reach the catalog.
        auto connections = state.connection_catalog->lock();
        if (!connections) return fail(connections.error());
        for (const auto& c : (*connections)->connections) existing.push_back(c.connection_id);
    }
    done.connection_ids_cleared = infrastructure::maintenance::clear_missing_connection_ids(actions.actions, existing);

    // The parameter named `actions` does not hide the namespace here, because a name before `::`
    // is looked up only among namespaces and types.
    actions::SystemTriggerLists system;
    {
        auto settings = state::lock_settings(state);
        if (!settings) return fail(settings.error());
        // Without the hook both lists stay empty, so there are no system triggers to conflict
        // with. The settings lock ends with this block, before the catalog is locked again.
        if (hooks.system_triggers) system = hooks.system_triggers(**settings);
    }
    {
        auto catalog = state.action_catalog->lock();
        if (!catalog) return fail(catalog.error());
        auto& store = **catalog;
        // A failed save leaves the catalog in memory as it was, like the file.
        auto before_actions = store.actions;
        // Together with the actions, these are the fields put back after a failure. If the repair
        // comes to change another field of the store, that field needs a copy here too.
        auto before_deleted = store.deleted_default_ids;
        auto before_version = store.catalog_version;
        auto repaired = infrastructure::catalogs::repair_action_catalog(store, std::move(actions));
        if (repaired) {
            // Runs on the repaired catalog, so it sees the action list that results from the
            // import and not just the list in the file.
            infrastructure::catalogs::sanitize_system_trigger_conflicts(store, system.hotkeys, system.mouse_triggers);
            done.count = repaired->actions;
            done.chains_cleared = repaired->chains_cleared;
        } else {
            store.actions = std::move(before_actions);
            store.deleted_default_ids = std::move(before_deleted);
            store.catalog_version = before_version;
            log::warn("Failed to persist action catalog: {}", repaired.error());
            // The failure reaches the user through this event; the command itself goes on to the
            // user prompts.
            application::action_orchestrator::emit_action_error(ctx.app(), repaired.error(), "", "save", "warning", false, std::nullopt);
        }
    }
    // Called with the catalog lock released, after a successful save and after a restored catalog
    // alike.
    if (hooks.refresh_hotkeys) hooks.refresh_hotkeys(state);
    return done;
}

struct ImportedPrompts {
    std::size_t count = 0;
    std::string backup_path;
};

Result<ImportedPrompts> import_user_prompts(state::AppState& state,
                                           const std::vector<domain::UserPromptDefinition>& imported,
                                           const std::string& stamp) {
    ImportedPrompts done;
    // One lock covers the backup, the merge and the replacement, so no other change to the prompts
    // can slip in between them.
    auto store = state::lock_user_prompt_catalog(state);
    if (!store) return fail(store.error());
    std::error_code ec;
    // A store that was never written has nothing to back up, and the backup path stays empty. With
    // the error code overload, a failed lookup counts as a missing file instead of throwing.
    if (std::filesystem::exists((*store)->file_path, ec)) {
        auto backup = infrastructure::maintenance::backup_before_import((*store)->file_path, "user_prompts", stamp);
        if (!backup) return fail(translate_key("error.file.write_failed") + ": " + backup.error());
        done.backup_path = *backup;
    }
    auto merged = infrastructure::maintenance::merge_user_prompts((*store)->catalog.prompts, imported);
    if (auto saved = infrastructure::catalogs::replace_user_prompts(**store, std::move(merged)); !saved)
        return fail(saved.error());
    // This is the number of prompts in the bundle, whether or not the merge found some of them in
    // the store already.
    done.count = imported.size();
    return done;
}

CommandResult import_data_bundle(CommandContext& ctx, const actions::ActionCommandHooks& hooks) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto dialogs = ctx.app().platform.file_dialogs;
    if (!dialogs) return reject(translate_key("error.no_file_dialog"));
    platform::OpenFileRequest request;
    platform::dialog_add_filter(request, "JSON", {"json"});
    auto chosen = dialogs->open_file(request);
    if (!chosen) return reject(chosen.error());
    // The outer result reports a dialog that failed; an empty inner value means that no file was
    // chosen, which is not an error.
    if (!*chosen) return import_summary(0, 0, "", 0, 0);

    auto text = read_bundle_file(**chosen);
    if (!text) return reject(translate_key("error.file.read_failed") + ": " + text.error());
    auto bundle = infrastructure::maintenance::read_data_bundle(*text);
    if (!bundle) return reject(translate_key("error.invalid_data_format"));
    // The check runs over the bundle before the first backup or store change, so a refused bundle
    // leaves the stores as they were.
    auto refused = infrastructure::maintenance::check_data_bundle(*bundle, [](domain::ActionDefinition& action) {
        return application::action_orchestrator::validate_action_fields(action);
    });
    // A refusal carries either a translation key or a finished message; the message is used when
    // the key is empty.
    if (refused) return reject(refused->key.empty() ? refused->message : translate_key(refused->key));

    // Both backups get the same stamp, so the files of one import can be matched.
    const std::string stamp = infrastructure::maintenance::backup_stamp(std::chrono::system_clock::now());
    ImportedActions actions;
    if (bundle->actions) {
        auto imported = import_actions(ctx, *state, std::move(*bundle->actions), stamp, hooks);
        if (!imported) return reject(imported.error());
        actions = std::move(*imported);
    }
    ImportedPrompts prompts;
    // An absent or empty prompt section is skipped completely, so it neither makes a backup nor
    // rewrites the store.
    if (bundle->user_prompts && !bundle->user_prompts->prompts.empty()) {
        auto imported = import_user_prompts(*state, bundle->user_prompts->prompts, stamp);
        if (!imported) return reject(imported.error());
        prompts = std::move(*imported);
    }
    settings::emit_refresh(ctx.app());
    // The reply has room for one path: the backup of the actions when there is one, otherwise that
    // of the prompts.
    const std::string& backup = !actions.backup_path.empty() ? actions.backup_path : prompts.backup_path;
    return import_summary(actions.count, prompts.count, backup, actions.connection_ids_cleared,
                          actions.chains_cleared);
}

}  // namespace

Result<std::string> export_data_bundle_text(const state::AppState& state) {
    // Each block below holds one lock at a time and copies what it needs. The bundle is therefore
    // consistent within each store, but a change made between two blocks can show in the later
    // one.
    infrastructure::maintenance::DataBundleSections sections;
    {
        auto catalog = state.action_catalog->lock();
        if (!catalog) return fail(catalog.error());
        sections.actions.catalog_version = (*catalog)->catalog_version;
        sections.actions.actions = (*catalog)->actions;
        sections.actions.deleted_default_ids = (*catalog)->deleted_default_ids;
    }
    {
        auto prompts = state::lock_user_prompt_catalog(state);
        if (!prompts) return fail(prompts.error());
        sections.user_prompts.prompts = (*prompts)->catalog.prompts;
    }
    {
        auto connections = state.connection_catalog->lock();
        if (!connections) return fail(connections.error());
        // A connection that cannot be written fails the export: a bundle without its
        // connections would pass for a complete backup.
        auto value = infrastructure::maintenance::export_connections_value((*connections)->connections);
        if (!value) return fail(serialization_error(value.error()));
        sections.connections = std::move(*value);
    }
    {
        auto quick = state::lock_quick_prompt_catalog(state);
        if (!quick) return fail(quick.error());
        sections.quick_prompts = infrastructure::maintenance::export_quick_prompts_value((*quick)->catalog.prompts);
    }
    {
        auto settings = state::lock_settings(state);
        if (!settings) return fail(settings.error());
        auto value = config::settings_to_json_value(**settings);
        if (!value) return fail(serialization_error(value.error()));
        sections.settings = std::move(*value);
    }
    // Must stay ahead of build_data_bundle, which writes the settings value into the text.
    infrastructure::maintenance::strip_unexported_settings(sections.settings);
    sections.exported_at = infrastructure::maintenance::format_export_time(domain::current_instant());
    sections.app_version = QVX_VERSION;
    auto text = infrastructure::maintenance::build_data_bundle(sections);
    if (!text) return fail(serialization_error(text.error()));
    return text;
}

void register_data_bundle_commands(CommandTable& table, actions::ActionCommandHooks hooks) {
    table.add_sync("export_data_bundle", export_data_bundle);
    // The hooks are captured by value because the parameter is gone once registration returns.
    table.add_async("import_data_bundle", [hooks](CommandContext& ctx) { return import_data_bundle(ctx, hooks); });
}

}  // namespace qvx::commands::maintenance
