/*
 * Deletes what the program keeps for a user: its folders on disk and its entries in the secret
 * store. user_data_folders works out the paths, and remove_user_data_folders empties each folder
 * and then removes it; delete_all_program_secrets is independent of both. Removal goes on past
 * single failures and collects what stayed, so that format_kept_items and format_kept_paths can
 * turn those lists into text for display. Links are removed as names and never followed.
 */
#include "infrastructure/maintenance/user_data_removal.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::infrastructure::maintenance {

namespace fs = std::filesystem;

namespace {

fs::path xdg_dir(const char* variable, const std::string& home_dir, const char* fallback) {
    // Only an absolute value counts, as the XDG rules ask. With XDG_CACHE_HOME set to "cache" and
    // the home "/home/u" the result is "/home/u/.cache".
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    // An empty path tells user_data_folders to leave the folder out; joining the fallback to an
    // empty home would give a path relative to the working directory.
    if (home_dir.empty()) return {};
    return fs::path(home_dir) / fallback;
}

// Removes one entry without following links: a link or a file is unlinked, a real
// folder is emptied entry by entry and then removed.
void remove_entry(const fs::path& path, std::vector<std::string>& kept) {
    std::error_code ec;
    // symlink_status looks at the link itself; status would report a link to a folder as a folder,
    // and the code below would then empty the link's target.
    auto status = fs::symlink_status(path, ec);
    if (ec) {
        kept.push_back(path.string());
        return;
    }
    if (status.type() == fs::file_type::directory) {
        fs::directory_iterator it(path, ec), end;
        if (ec) {
            log::warn("Failed to delete dir {}: {}", path.string(), ec.message());
            kept.push_back(path.string());
            return;
        }
        for (; it != end; it.increment(ec)) {
            // A failed step ends the walk. What was not reached keeps the folder from being empty,
            // so the removal below fails and lists it.
            if (ec) break;
            remove_entry(it->path(), kept);
        }
        // Removes only an empty folder, so one stuck file also lists its parents: if "/d/a/f"
        // stays, the list gets "/d/a/f" and then "/d/a".
        if (!fs::remove(path, ec) || ec) {
            if (ec) log::warn("Failed to delete dir {}: {}", path.string(), ec.message());
            kept.push_back(path.string());
        }
        return;
    }
    if (!fs::remove(path, ec) || ec) {
        log::warn("Failed to delete {}: {}", path.string(), ec ? ec.message() : std::string("not removed"));
        kept.push_back(path.string());
    }
}

}  // namespace

std::vector<fs::path> user_data_folders(const fs::path& data_dir, const std::string& home_dir) {
    std::vector<fs::path> folders;
    if (!data_dir.empty()) folders.push_back(data_dir);
    if (auto config = xdg_dir("XDG_CONFIG_HOME", home_dir, ".config"); !config.empty())
        folders.push_back(config / "Quorvalentix");
    // The web views' own storage and cache: WebKit keeps them under the program's
    // name (g_set_prgname) in the XDG data and cache folders.
    if (auto data = xdg_dir("XDG_DATA_HOME", home_dir, ".local/share"); !data.empty())
        folders.push_back(data / kWebDataFolder);
    if (auto cache = xdg_dir("XDG_CACHE_HOME", home_dir, ".cache"); !cache.empty())
        folders.push_back(cache / kWebDataFolder);
    return folders;
}

// Empties the folder but leaves the folder itself, which remove_directory takes away afterwards. A
// folder that does not exist gives an empty list.
std::vector<std::string> delete_tree_logged(const fs::path& folder) {
    std::vector<std::string> kept;
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) return kept;
    if (status.type() != fs::file_type::directory) {
        // The folder's name is a link (or a file): remove the name, never what it points to.
        remove_entry(folder, kept);
        return kept;
    }
    fs::directory_iterator it(folder, ec), end;
    if (ec) return kept;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        remove_entry(it->path(), kept);
    }
    return kept;
}

void remove_directory(const fs::path& folder) {
    std::error_code ec;
    // The type is tested without following links, and remove is not recursive, so a folder that
    // still holds kept entries stays.
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) fs::remove(folder, ec);
}

std::vector<std::string> remove_user_data_folders(const std::vector<fs::path>& folders) {
    std::vector<std::string> kept;
    for (const auto& folder : folders) {
        auto left = delete_tree_logged(folder);
        remove_directory(folder);
        kept.insert(kept.end(), left.begin(), left.end());
    }
    return kept;
}

// Works in two passes: first the two accounts each known connection can have, which needs no
// listing, then everything the store lists. If listing fails, the first pass has still been done.
SecretWipe delete_all_program_secrets(platform::SecretStore& store, const std::vector<std::string>& connection_ids) {
    SecretWipe wipe;
    const std::string service(secrets::kSecretService);
    auto remove = [&](const std::string& account) {
        auto outcome = secrets::delete_keyring_entry(store, service, account);
        if (outcome.outcome == secrets::DeleteOutcome::Failed) {
            log::warn("[secrets] could not delete {}: {}", account, outcome.error);
            // An account that failed in the first pass can turn up again in the listing; the
            // search keeps it from being shown twice.
            if (std::find(wipe.kept.begin(), wipe.kept.end(), KeptSecret{service, account}) == wipe.kept.end())
                wipe.kept.emplace_back(service, account);
        } else if (outcome.outcome == secrets::DeleteOutcome::Deleted) {
            // Counts real deletions only; an outcome that is neither Failed nor Deleted changes
            // nothing.
            ++wipe.removed;
        }
    };
    for (const auto& id : connection_ids) {
        remove(secrets::secret_account_name(id, secrets::kApiKeyCategory));
        remove(secrets::secret_account_name(id, secrets::kCustomFieldsCategory));
    }
    // Whatever else the service holds: other categories, secret custom fields and the
    // entries of connections that are no longer in the catalog.
    auto listed = store.list_accounts(service);
    if (!listed) {
        log::warn("[secrets] could not list the entries of {}: {}", service, listed.error().detail);
        return wipe;
    }
    for (const auto& account : *listed) remove(account);
    return wipe;
}

std::string format_kept_items(const std::vector<KeptSecret>& kept) {
    std::string text;
    for (const auto& [service, account] : kept) {
        // The break goes before every item but the first, so the text has none at its end and an
        // empty list gives empty text.
        if (!text.empty()) text += '\n';
        text += "• " + service + " — " + account;
    }
    return text;
}

std::string format_kept_paths(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty()) text += '\n';
        text += "• " + path;
    }
    return text;
}

}  // namespace qvx::infrastructure::maintenance
