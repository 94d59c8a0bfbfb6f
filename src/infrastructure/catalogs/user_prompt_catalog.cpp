/*
 * The user-prompt list is opened from its own JSON file or, when that is not there, filled from
 * the "user" entries of the older shared library. Repeated ids are dropped and the list is saved
 * before the library is rewritten without those entries, so at each step the prompts exist in at
 * least one file. Built-ins are not topped up here: the single one is seeded only when the library
 * is absent too. After start-up the list changes only as a whole, in memory first and then on
 * disk.
 */
#include "infrastructure/catalogs/user_prompt_catalog.hpp"

#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/catalogs/legacy_prompt_library.hpp"
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"

namespace qvx::infrastructure::catalogs {

namespace fs = std::filesystem;
using domain::UserPromptCatalog;
using domain::UserPromptDefinition;

UserPromptDefinition default_user_prompt() {
    return {"up-email-from-notes", "Email from Notes",
            "Turn the following notes into a polished, professional email. Keep the same language. Include a "
            "greeting and sign-off. Output only the email.",
            true};
}

// strip_text is set only when at least one entry was taken over. The other outcomes leave the
// library untouched, including the fresh install, where the list holds just the built-in.
UserPromptMigration migrate_user_prompts_from_prompt_library(const fs::path& legacy_path) {
    UserPromptMigration out;
    if (!path_metadata_readable(legacy_path)) {
        log::info("Fresh install: seeding default user prompts");
        out.prompts.push_back(default_user_prompt());
        return out;
    }
    auto file = read_store_file(legacy_path);
    // A file that vanished after the check above lands here and gives an empty list, not the
    // built-in.
    if (!file || file->missing) {
        log::warn("Failed to read prompt_library.json for user prompt migration: {}",
                  file ? os_error_text(ENOENT) : file.error());
        return out;
    }
    auto root = parse_legacy_prompt_library(file->contents);
    if (!root) {
        log::warn("Failed to parse prompt_library.json for user prompt migration: {}", root.error());
        return out;
    }
    if (root->is_object()) {
        auto entries = root->find("entries");
        if (entries != root->end() && entries->is_array()) {
            for (const auto& entry : *entries) {
                if (!legacy_entry_has_category(entry, "user")) continue;
                out.prompts.push_back({legacy_text_member(entry, "id"), legacy_text_member(entry, "label"),
                                       legacy_text_member(entry, "prompt_text"),
                                       legacy_bool_member(entry, "is_default")});
            }
        }
    }
    // Returns before the text is moved into strip_text, so a library without user entries is never
    // rewritten on their account.
    if (out.prompts.empty()) {
        log::info("No user prompts found in prompt_library.json");
        return out;
    }
    out.strip_text = std::move(file->contents);
    log::info("Migrated {} user prompts from prompt_library.json", out.prompts.size());
    return out;
}

// Edits root in place. A root that is not an object, or has no entries array, is left as it is and
// gives false.
bool remove_user_prompt_entries(nlohmann::json& root) {
    if (!root.is_object()) return false;
    auto entries = root.find("entries");
    if (entries == root.end() || !entries->is_array()) return false;
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : *entries)
        if (!legacy_entry_has_category(entry, "user")) kept.push_back(std::move(entry));
    // Moving entries out does not shrink the source array, so its size is still the original
    // count. Five entries with two of category "user" compare 3 with 5 and give true.
    bool shorter = kept.size() < entries->size();
    *entries = std::move(kept);
    return shorter;
}

// Writes back the whole library from the given text, so anything written to the file after that
// text was read would be lost.
void strip_user_prompts_from_prompt_library(const fs::path& legacy_path, std::string_view text) {
    auto root = parse_legacy_prompt_library(text);
    if (!root || !remove_user_prompt_entries(*root)) return;
    if (auto written = atomic_write_file(legacy_path, json::write_pretty(*root)); !written) {
        log::error("Failed to strip user prompts from prompt_library.json: {}", written.error());
        return;
    }
    log::info("Stripped user prompt entries from prompt_library.json");
}

// The earlier record wins even if a later one with the same id differs: x, y, x keeps the first x
// and y and returns 1.
std::size_t dedup_user_prompts(std::vector<UserPromptDefinition>& prompts) {
    std::set<std::string> seen;
    std::vector<UserPromptDefinition> kept;
    kept.reserve(prompts.size());
    for (auto& p : prompts)
        if (seen.insert(p.id).second) kept.push_back(std::move(p));
    std::size_t removed = prompts.size() - kept.size();
    prompts = std::move(kept);
    if (removed > 0) log::warn("{}: removed {} duplicate entries", kUserPromptsLabel, removed);
    return removed;
}

// The quick-prompt store must have finished with the library first. Each store rewrites the whole
// file from the text it read, so overlapping runs could bring back entries the other had just
// removed.
UserPromptStore open_user_prompt_store(const fs::path& data_dir) {
    UserPromptStore store;
    store.file_path = data_dir / kUserPromptsFile;
    std::optional<std::string> strip_text;
    bool keep_damaged_file = false;

    // A saved file takes the other branch even when its list is empty, so a user who deleted the
    // built-in does not get it back on the next start.
    if (!path_metadata_readable(store.file_path)) {
        auto migration = migrate_user_prompts_from_prompt_library(data_dir / kPromptLibraryFile);
        store.catalog.prompts = std::move(migration.prompts);
        strip_text = std::move(migration.strip_text);
    } else {
        auto loaded = load_catalog_text(store.file_path, kUserPromptsLabel, domain::read_user_prompt_catalog);
        if (loaded.catalog) store.catalog = std::move(*loaded.catalog);
        store.corrupt_on_load = loaded.state == FileState::Recovered || loaded.state == FileState::BackupFailed;
        keep_damaged_file = loaded.state == FileState::BackupFailed;
    }

    dedup_user_prompts(store.catalog.prompts);

    // Saving now would replace damaged content that has no backup; the session goes on with the
    // list in memory.
    if (keep_damaged_file) {
        log::error("{}: corrupt file preserved (backup failed). Manual recovery required.", kUserPromptsLabel);
        return store;
    }
    if (auto saved = save_user_prompt_catalog(store.file_path, store.catalog); !saved) {
        log::error("Failed to save user_prompts.json on init \u2014 user prompts may not persist: {}", saved.error());
        return store;  // the legacy file keeps its user entries until a start saves them
    }
    // Reached only after a successful save. If the rewrite fails, the leftover entries are not
    // imported again, because user_prompts.json now exists.
    if (strip_text) strip_user_prompts_from_prompt_library(data_dir / kPromptLibraryFile, *strip_text);
    return store;
}

Result<void> save_user_prompt_catalog(const fs::path& path, const UserPromptCatalog& catalog) {
    return save_catalog_json(kUserPromptsLabel, path, domain::user_prompt_catalog_to_json(catalog));
}

// Unlike the quick prompts, no deleted ids are recorded, as no later pass adds built-ins back.
// Repeated ids are saved as given and dropped at the next start.
Result<void> replace_user_prompts(UserPromptStore& store, std::vector<UserPromptDefinition> prompts) {
    store.catalog.prompts = std::move(prompts);
    if (auto saved = save_user_prompt_catalog(store.file_path, store.catalog); !saved)
        return fail("Failed to save user prompts: " + saved.error());
    return ok();
}

}  // namespace qvx::infrastructure::catalogs
