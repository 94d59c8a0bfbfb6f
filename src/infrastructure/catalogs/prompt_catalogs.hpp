#pragma once
// The first two steps of building the application state: the quick-prompt store, then
// the user-prompt store, each taking its prompts over once from prompt_library.json.
#include <filesystem>
#include <string>
#include <vector>

#include "infrastructure/catalogs/quick_prompt_catalog.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"

namespace qvx::infrastructure::catalogs {

struct PromptCatalogs {
    QuickPromptStore quick_prompts;
    UserPromptStore user_prompts;
};

// Opens both stores in that order, with the "[create_app_state]" lines around each.
PromptCatalogs open_prompt_catalogs(const std::filesystem::path& data_dir);

// The names for the corrupt-catalog notice: "Quick Prompts", "User Prompts" (in that order).
std::vector<std::string> corrupt_prompt_catalog_names(const PromptCatalogs& catalogs);

}  // namespace qvx::infrastructure::catalogs
