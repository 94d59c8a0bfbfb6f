#pragma once
// The action catalog: every action in one ordered list, mirrored in actions.json.
// Every operation assumes the caller holds the catalog's lock for its whole run,
// including the save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "core/result.hpp"
#include "domain/action_definition.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kActionsLabel = "Actions";

// The root record of actions.json.
struct ActionCatalog {
    std::int32_t catalog_version = 1;
    std::vector<domain::ActionDefinition> actions;
    std::vector<std::string> deleted_default_ids;
    bool operator==(const ActionCatalog&) const = default;
};

// Object or array form; only white space may follow the root value.
Result<ActionCatalog> read_action_catalog(std::string_view text);
// The same reading of one value inside a larger parsed document.
Result<ActionCatalog> read_action_catalog_node(const json::Reader& reader, const json::Node& node);
// All three members in order.
nlohmann::ordered_json action_catalog_to_json(const ActionCatalog& catalog);

struct ActionCatalogStore {
    std::filesystem::path path;
    std::vector<domain::ActionDefinition> actions;
    std::vector<std::string> deleted_default_ids;
    std::int32_t catalog_version = 2;
    // Reading or parsing an existing file failed at load (for the start-up notice).
    bool catalog_was_corrupt = false;
    // The damaged file could not be copied aside: it is not overwritten until a copy succeeds.
    bool damaged_file_unsaved = false;
    // save_to_file's folder for the built-ins.
    std::optional<std::string> desktop_folder;
};

// The start-up load: defaults for a missing file; a damaged file is copied aside first.
// Runs the load passes and ensure_default_customs (not the settings or connection passes).
ActionCatalogStore load_action_catalog(const std::filesystem::path& path, std::optional<std::string> desktop_folder);

// Writes the whole catalog through atomic_write_file. Errors: "Actions: write error: …";
// while a damaged file is kept it is copied aside before the first write.
Result<void> save_action_catalog(ActionCatalogStore& store);

// The first action with the id, or nullptr.
const domain::ActionDefinition* find_action(const ActionCatalogStore& store, std::string_view id);

// Appends the action (its sequence untouched) and saves.
Result<void> add_action(ActionCatalogStore& store, domain::ActionDefinition action);
// Replaces the stored action of the same id and saves; toggling enabled or hidden clears
// the four auto-enable flags. An unknown id is the error "Action not found" (nothing saved).
Result<void> update_action_in_catalog(ActionCatalogStore& store, domain::ActionDefinition action);
// Puts every chain together at the place of its first member and renumbers sequence from
// 0; without chains nothing changes and nothing is saved.
Result<void> rebuild_action_list(ActionCatalogStore& store);
// Unlinks chains into it, remembers a deleted built-in, removes and saves.
Result<void> remove_action(ActionCatalogStore& store, std::string_view id);
// The named actions first in the given order, the others after them in their list order.
Result<void> reorder_actions_by_ids(ActionCatalogStore& store, const std::vector<std::string>& ids);

struct RestoreResult {
    std::size_t restored = 0;
    // The save after the built-ins came back.
    std::optional<std::string> save_error;
    // Links to actions that need audio, cleared afterwards, and the save that followed.
    std::size_t chain_links_cleared = 0;
    std::optional<std::string> chain_save_error;
};
// Brings every built-in back (edited ones replaced in place, missing ones appended);
// a built-in trigger already taken by a system trigger or a user action is left unset.
// Then no action may chain to one that needs audio.
RestoreResult restore_built_in_actions(ActionCatalogStore& store, const std::vector<std::string>& system_hotkeys,
                                       const std::vector<std::string>& system_mouse_triggers);

}  // namespace qvx::infrastructure::catalogs
