#pragma once
// The user-prompt store: user_prompts.json, its one-time take-over of the "user"
// entries of the older prompt_library.json, and the whole-list replacement.
// Every operation on a store assumes the caller holds the store's lock through the save.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "domain/user_prompt.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kUserPromptsLabel = "UserPrompts";
inline constexpr const char* kUserPromptsFile = "user_prompts.json";

struct UserPromptStore {
    std::filesystem::path file_path;
    domain::UserPromptCatalog catalog;
    // user_prompts.json existed at start but could not be read or parsed.
    bool corrupt_on_load = false;
};

// The built-in prompt seeded on a fresh install: "up-email-from-notes".
domain::UserPromptDefinition default_user_prompt();

struct UserPromptMigration {
    std::vector<domain::UserPromptDefinition> prompts;
    // The legacy text, when its "user" entries must be removed once the new catalog is saved.
    std::optional<std::string> strip_text;
};

// The built-in alone when the legacy file is missing; nothing when it is unreadable or
// holds no "user" entries; otherwise those entries in file order.
UserPromptMigration migrate_user_prompts_from_prompt_library(const std::filesystem::path& legacy_path);

// Drops every object entry whose "category" is "user"; true when the list got shorter.
bool remove_user_prompt_entries(nlohmann::json& root);
// Rewrites the legacy file without its "user" entries (keys sorted at every level).
void strip_user_prompts_from_prompt_library(const std::filesystem::path& legacy_path, std::string_view text);

// Keeps the first record of every id; logs the number removed. Returns it.
std::size_t dedup_user_prompts(std::vector<domain::UserPromptDefinition>& prompts);

// Opens the store at start-up (after the quick-prompt store); never fails. The legacy
// file is rewritten only after user_prompts.json was saved.
UserPromptStore open_user_prompt_store(const std::filesystem::path& data_dir);

// Pretty JSON through atomic_write_file; errors "UserPrompts: write error: …".
Result<void> save_user_prompt_catalog(const std::filesystem::path& path, const domain::UserPromptCatalog& catalog);

// Puts the list in place (no checks) and saves; the error is "Failed to save user prompts: …"
// and the new list stays in memory.
Result<void> replace_user_prompts(UserPromptStore& store, std::vector<domain::UserPromptDefinition> prompts);

}  // namespace qvx::infrastructure::catalogs
