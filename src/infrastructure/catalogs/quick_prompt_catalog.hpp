#pragma once
// The quick-prompt store: quick_prompts.json, its one-time take-over from the older
// prompt_library.json, the start-up passes and the changes the commands make.
// Every operation on a store assumes the caller holds the store's lock through the save.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/quick_prompt.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kQuickPromptsLabel = "QuickPrompts";
inline constexpr const char* kQuickPromptsFile = "quick_prompts.json";
inline constexpr const char* kPromptLibraryFile = "prompt_library.json";

struct QuickPromptStore {
    std::filesystem::path file_path;
    domain::QuickPromptCatalog catalog;
    // quick_prompts.json existed at start but could not be read or parsed.
    bool corrupt_on_load = false;
};

// What the take-over found in prompt_library.json.
struct QuickPromptMigration {
    domain::QuickPromptCatalog catalog;
    // The legacy text, when its quick entries or "qp-" ids must be stripped once the
    // new catalog has been saved.
    std::optional<std::string> strip_text;
};

// Version 1 with the quick entries and "qp-" deleted ids of the legacy file; an empty
// catalog when it is missing or unreadable (the seeding pass then adds the built-ins).
QuickPromptMigration migrate_quick_prompts_from_prompt_library(const std::filesystem::path& legacy_path);

// Rewrites the legacy file without its quick entries and "qp-" ids (keys sorted at every
// level). Writes nothing when nothing was removed or the text does not parse.
void strip_quick_prompts_from_prompt_library(const std::filesystem::path& legacy_path, std::string_view text);

// Keeps the first record of every id; logs the number removed. Returns it.
std::size_t dedup_quick_prompts(std::vector<domain::QuickPromptDefinition>& prompts);
// Appends every built-in whose id is neither present nor deleted.
void add_missing_default_quick_prompts(domain::QuickPromptCatalog& catalog);

// Opens the store at start-up; never fails (every failure is logged). The legacy file
// is stripped only after quick_prompts.json was saved, so a failed save cannot lose
// the prompts taken over.
QuickPromptStore open_quick_prompt_store(const std::filesystem::path& data_dir);

// Pretty JSON through atomic_write_file; errors "QuickPrompts: write error: …".
Result<void> save_quick_prompt_catalog(const std::filesystem::path& path, const domain::QuickPromptCatalog& catalog);

// Replaces the list as given, remembering the built-ins the user removed, and saves.
// The error is "Failed to save quick prompts: …"; the new list stays in memory.
Result<void> update_quick_prompts(QuickPromptStore& store, std::vector<domain::QuickPromptDefinition> prompts);

struct QuickPromptRestore {
    std::size_t count = 0;                  // built-ins reset or added
    std::optional<std::string> save_error;  // the save's error text
};
// Resets every built-in in place (or appends it) and forgets the deleted built-in ids.
QuickPromptRestore restore_default_quick_prompts(QuickPromptStore& store);

}  // namespace qvx::infrastructure::catalogs
