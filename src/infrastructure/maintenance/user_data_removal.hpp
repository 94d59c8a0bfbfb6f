#pragma once
// Removal of everything the program stored for the user: every secret of the
// program's service in the credential store, and the data folders. A symbolic link
// is removed as a link; what it points to is never touched.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.hpp"

namespace qvx::infrastructure::maintenance {

// The name under which WebKit keeps the web views' data ($XDG_DATA_HOME) and
// cache ($XDG_CACHE_HOME): the program's name as main() sets it.
inline constexpr const char* kWebDataFolder = "quorvalentix";

// The folders a full deletion removes, in order: the data folder, the program's
// folder in $XDG_CONFIG_HOME ("Quorvalentix"), then the web views' folders in
// $XDG_DATA_HOME and $XDG_CACHE_HOME (kWebDataFolder).
std::vector<std::filesystem::path> user_data_folders(const std::filesystem::path& data_dir,
                                                     const std::string& home_dir);

// Removes the folder's entries one by one (a failing entry never stops the others,
// each failure is logged as a warning), then the folder itself when it is empty.
// A missing folder does nothing. Returns the paths that could not be removed.
std::vector<std::string> delete_tree_logged(const std::filesystem::path& folder);
// Removes the folder when it exists and is empty; failures are ignored.
void remove_directory(const std::filesystem::path& folder);
// Both halves for every folder; the paths that stayed.
std::vector<std::string> remove_user_data_folders(const std::vector<std::filesystem::path>& folders);

// (service, account) of an entry the store refused to remove.
using KeptSecret = std::pair<std::string, std::string>;
struct SecretWipe {
    std::vector<KeptSecret> kept;
    std::size_t removed = 0;
};
// Deletes "<id>::api_key" and "<id>::custom_fields" of every connection id, then
// every other entry of the service the store lists (other categories, connections
// no longer in the catalog). A missing entry counts as deleted.
SecretWipe delete_all_program_secrets(platform::SecretStore& store, const std::vector<std::string>& connection_ids);

// "• <service> — <account>" lines joined by line feeds.
std::string format_kept_items(const std::vector<KeptSecret>& kept);
std::string format_kept_paths(const std::vector<std::string>& paths);

}  // namespace qvx::infrastructure::maintenance
