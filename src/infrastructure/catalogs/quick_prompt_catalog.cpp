/*
 * Start-up either loads the quick-prompt list from its own JSON file or, when that file is not
 * there, takes it over from the older shared library. The list then loses repeated ids, gains the
 * built-ins it lacks and is saved, and only after that save are the taken-over entries cut from
 * the library. Later changes replace or restore the list in memory first and save afterwards, so a
 * failed save leaves memory ahead of the disk. The list of deleted built-in ids ties these steps
 * together: a replacement adds to it, the start-up top-up obeys it and a restore clears the
 * built-ins from it.
 */
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/builtin_quick_prompts.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/catalogs/legacy_prompt_library.hpp"

namespace qvx::infrastructure::catalogs {

namespace fs = std::filesystem;
using domain::QuickPromptAction;
using domain::QuickPromptCatalog;
using domain::QuickPromptContentType;
using domain::QuickPromptDefinition;

namespace {

// The type check must come first, since get_ref throws on a value that is not a string. Migration
// and stripping share this test, so the ids taken over are the ids removed.
bool is_quick_deleted_id(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= 3 && text.compare(0, 3, "qp-") == 0;
}

// A missing key and a value that read_variant rejects both end as Image, so one odd entry cannot
// stop the take-over.
QuickPromptContentType content_type_of(const nlohmann::json& metadata) {
    auto it = metadata.find("for_content_type");
    if (it == metadata.end()) return QuickPromptContentType::Image;
    auto index = json::read_variant(json::Reader(), json::from_nlohmann(*it),
                                    std::span<const std::string_view>(
                                        domain::EnumNames<QuickPromptContentType>::names));
    // The index is a position in EnumNames::names, so the cast holds only while the enumerators
    // are numbered from 0 in the order of that array.
    return index ? static_cast<QuickPromptContentType>(*index) : QuickPromptContentType::Image;
}

// When metadata is absent or is not an object, the enabled flag, content type and both actions
// keep the defaults of QuickPromptDefinition.
QuickPromptDefinition quick_prompt_from_legacy(const nlohmann::json& entry) {
    QuickPromptDefinition p;
    p.id = legacy_text_member(entry, "id");
    p.label = legacy_text_member(entry, "label");
    p.prompt_text = legacy_text_member(entry, "prompt_text");
    p.is_default = legacy_bool_member(entry, "is_default");
    auto metadata = entry.find("metadata");
    if (metadata != entry.end() && metadata->is_object()) {
        p.enabled = legacy_bool_member(*metadata, "enabled");
        p.for_content_type = content_type_of(*metadata);
        // The two actions have different fallbacks: an unrecognised left_action becomes Fill, an
        // unrecognised right_action ExecuteCopy. With "other" in both, the prompt fills on the
        // left and copies on the right.
        const std::string left = legacy_text_member(*metadata, "left_action");
        p.left_action = left == "execute_copy"    ? QuickPromptAction::ExecuteCopy
                        : left == "execute_paste" ? QuickPromptAction::ExecutePaste
                                                  : QuickPromptAction::Fill;
        const std::string right = legacy_text_member(*metadata, "right_action");
        p.right_action = right == "fill"            ? QuickPromptAction::Fill
                         : right == "execute_paste" ? QuickPromptAction::ExecutePaste
                                                    : QuickPromptAction::ExecuteCopy;
    }
    return p;
}

}  // namespace

// Each early return hands back an empty catalog without strip_text, which tells
// open_quick_prompt_store to seed the built-ins and leave the legacy file alone.
QuickPromptMigration migrate_quick_prompts_from_prompt_library(const fs::path& legacy_path) {
    QuickPromptMigration out;
    if (!path_metadata_readable(legacy_path)) {
        log::info("Fresh install: seeding default quick prompts");
        return out;
    }
    auto file = read_store_file(legacy_path);
    // The file can vanish between the metadata check and this read. That case carries no error
    // text of its own, so the ENOENT text is logged instead.
    if (!file || file->missing) {
        log::warn("Failed to read prompt_library.json for QP migration: {}",
                  file ? os_error_text(ENOENT) : file.error());
        return out;
    }
    auto root = parse_legacy_prompt_library(file->contents);
    if (!root) {
        log::warn("Failed to parse prompt_library.json for QP migration: {}", root.error());
        return out;
    }
    std::size_t found = 0;
    if (root->is_object()) {
        auto entries = root->find("entries");
        if (entries != root->end() && entries->is_array()) {
            for (const auto& entry : *entries) {
                if (!legacy_entry_has_category(entry, "quick")) continue;
                out.catalog.prompts.push_back(quick_prompt_from_legacy(entry));
                ++found;
            }
        }
        auto deleted = root->find("deleted_default_ids");
        if (deleted != root->end() && deleted->is_array()) {
            for (const auto& id : *deleted)
                if (is_quick_deleted_id(id)) out.catalog.deleted_default_ids.push_back(id.get<std::string>());
        }
    }
    // Deleted ids alone are enough to ask for stripping: with no quick entries but one "qp-" id,
    // the text is still handed over although the log below reports no prompts found.
    if (found > 0 || !out.catalog.deleted_default_ids.empty()) out.strip_text = std::move(file->contents);
    if (found > 0) {
        log::info("Migrated {} quick prompts from prompt_library.json", found);
    } else {
        log::info("No quick prompts found in prompt_library.json, seeding defaults");
    }
    return out;
}

// Works on the text the migration parsed instead of reading the file again, so what is cut matches
// what was taken over.
void strip_quick_prompts_from_prompt_library(const fs::path& legacy_path, std::string_view text) {
    auto root = parse_legacy_prompt_library(text);
    if (!root || !root->is_object()) return;
    std::size_t removed = 0;
    if (auto entries = root->find("entries"); entries != root->end() && entries->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        // The category is tested before the move, because a moved-from entry is null and would no
        // longer show its category. Entries quick, user, quick leave one kept and removed at 2.
        for (auto& entry : *entries) {
            if (legacy_entry_has_category(entry, "quick")) {
                ++removed;
            } else {
                kept.push_back(std::move(entry));
            }
        }
        *entries = std::move(kept);
    }
    if (auto deleted = root->find("deleted_default_ids"); deleted != root->end() && deleted->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (auto& id : *deleted) {
            if (is_quick_deleted_id(id)) {
                ++removed;
            } else {
                kept.push_back(std::move(id));
            }
        }
        *deleted = std::move(kept);
    }
    // The counter covers entries and deleted ids together, so either kind is enough to cause the
    // rewrite.
    if (removed == 0) return;
    if (auto written = atomic_write_file(legacy_path, json::write_pretty(*root)); !written) {
        log::error("Failed to strip quick prompts from prompt_library.json: {}", written.error());
        return;
    }
    log::info("Stripped quick prompt entries from prompt_library.json");
}

// insert reports true only for the first sight of an id, and the id is copied into the set before
// the record is moved. Ids a, b, a keep a and b in that order and return 1.
std::size_t dedup_quick_prompts(std::vector<QuickPromptDefinition>& prompts) {
    std::set<std::string> seen;
    std::vector<QuickPromptDefinition> kept;
    kept.reserve(prompts.size());
    for (auto& p : prompts)
        if (seen.insert(p.id).second) kept.push_back(std::move(p));
    // Must be computed before the assignment below: moving records out leaves prompts at its old
    // length.
    std::size_t removed = prompts.size() - kept.size();
    prompts = std::move(kept);
    if (removed > 0) log::warn("{}: removed {} duplicate entries", kQuickPromptsLabel, removed);
    return removed;
}

// With built-ins A, B and C, A present and C deleted, only B is appended. The order of the
// existing list is not touched.
void add_missing_default_quick_prompts(QuickPromptCatalog& catalog) {
    std::set<std::string> present;
    for (const auto& p : catalog.prompts) present.insert(p.id);
    const std::set<std::string> deleted(catalog.deleted_default_ids.begin(), catalog.deleted_default_ids.end());
    for (auto& builtin : default_quick_prompts()) {
        if (present.count(builtin.id) || deleted.count(builtin.id)) continue;
        catalog.prompts.push_back(std::move(builtin));
    }
}

// Whether quick_prompts.json is there decides the route, so the first successful save is what ends
// the take-over on later starts.
QuickPromptStore open_quick_prompt_store(const fs::path& data_dir) {
    QuickPromptStore store;
    store.file_path = data_dir / kQuickPromptsFile;
    std::optional<std::string> strip_text;
    bool keep_damaged_file = false;

    if (!path_metadata_readable(store.file_path)) {
        auto migration = migrate_quick_prompts_from_prompt_library(data_dir / kPromptLibraryFile);
        store.catalog = std::move(migration.catalog);
        strip_text = std::move(migration.strip_text);
    } else {
        auto loaded = load_catalog_text(store.file_path, kQuickPromptsLabel, domain::read_quick_prompt_catalog);
        if (loaded.catalog) store.catalog = std::move(*loaded.catalog);
        // Both states mark the store as corrupt, but only BackupFailed blocks the save further
        // down, since then the damaged file has no copy.
        store.corrupt_on_load = loaded.state == FileState::Recovered || loaded.state == FileState::BackupFailed;
        keep_damaged_file = loaded.state == FileState::BackupFailed;
    }

    // These passes also run when the file was damaged, so the session still gets the built-ins in
    // memory.
    dedup_quick_prompts(store.catalog.prompts);
    add_missing_default_quick_prompts(store.catalog);

    // Has to return before the save, which would overwrite the sole copy of the damaged content.
    if (keep_damaged_file) {
        log::error("{}: corrupt file preserved (backup failed). Manual recovery required.", kQuickPromptsLabel);
        return store;
    }
    if (auto saved = save_quick_prompt_catalog(store.file_path, store.catalog); !saved) {
        log::error("Failed to save quick_prompts.json on init \u2014 quick prompts may not persist: {}",
                   saved.error());
        return store;  // the legacy file keeps what was taken over until a start saves it
    }
    // If this rewrite fails it is only logged. The old entries then stay in the library, but the
    // next start finds quick_prompts.json and does not import them again.
    if (strip_text) strip_quick_prompts_from_prompt_library(data_dir / kPromptLibraryFile, *strip_text);
    return store;
}

Result<void> save_quick_prompt_catalog(const fs::path& path, const QuickPromptCatalog& catalog) {
    return save_catalog_json(kQuickPromptsLabel, path, domain::quick_prompt_catalog_to_json(catalog));
}

// The old list is compared with the new one before it is replaced. If it holds built-ins A and B
// plus a user's X, and the new list holds only A, then B is remembered as deleted and X is not,
// because X is not a default.
Result<void> update_quick_prompts(QuickPromptStore& store, std::vector<QuickPromptDefinition> prompts) {
    std::set<std::string> builtin_ids;
    for (const auto& p : default_quick_prompts()) builtin_ids.insert(p.id);
    std::set<std::string> new_ids;
    for (const auto& p : prompts) new_ids.insert(p.id);
    std::set<std::string> deleted(store.catalog.deleted_default_ids.begin(), store.catalog.deleted_default_ids.end());
    for (const auto& old : store.catalog.prompts) {
        // The check against the shipped ids keeps out records that are flagged as default but no
        // longer built in; the deleted set prevents the same id being listed twice.
        if (!old.is_default || new_ids.count(old.id) || !builtin_ids.count(old.id) || deleted.count(old.id)) continue;
        store.catalog.deleted_default_ids.push_back(old.id);
        deleted.insert(old.id);
    }
    store.catalog.prompts = std::move(prompts);
    if (auto saved = save_quick_prompt_catalog(store.file_path, store.catalog); !saved)
        return fail("Failed to save quick prompts: " + saved.error());
    return ok();
}

// A built-in that is present is overwritten whole, edits included, but keeps its place in the
// list. The count covers every built-in, not just changed ones: with three built-ins and two
// present, one is appended and the count is 3.
QuickPromptRestore restore_default_quick_prompts(QuickPromptStore& store) {
    QuickPromptRestore out;
    const auto builtins = default_quick_prompts();
    std::set<std::string> builtin_ids;
    for (const auto& p : builtins) builtin_ids.insert(p.id);
    auto& deleted = store.catalog.deleted_default_ids;
    // Only ids of current built-ins are forgotten; other ids stay in the list.
    std::erase_if(deleted, [&](const std::string& id) { return builtin_ids.count(id) > 0; });
    for (const auto& builtin : builtins) {
        auto it = std::find_if(store.catalog.prompts.begin(), store.catalog.prompts.end(),
                               [&](const QuickPromptDefinition& p) { return p.id == builtin.id; });
        if (it != store.catalog.prompts.end()) {
            *it = builtin;
        } else {
            store.catalog.prompts.push_back(builtin);
        }
        ++out.count;
    }
    // A failed save does not undo the restore in memory, so count stays valid beside save_error.
    if (auto saved = save_quick_prompt_catalog(store.file_path, store.catalog); !saved) out.save_error = saved.error();
    return out;
}

}  // namespace qvx::infrastructure::catalogs
