/*
 * Opens the quick-prompt and user-prompt stores one after the other, and later turns the corrupt
 * flag each store carries into a display name for a notice.
 */
#include "infrastructure/catalogs/prompt_catalogs.hpp"

#include "core/log.hpp"

namespace qvx::infrastructure::catalogs {

PromptCatalogs open_prompt_catalogs(const std::filesystem::path& data_dir) {
    PromptCatalogs out;
    log::info("[create_app_state] Creating quick prompt catalog...");
    out.quick_prompts = open_quick_prompt_store(data_dir);
    log::info("[create_app_state] Quick prompt catalog initialized");
    log::info("[create_app_state] Creating user prompt catalog...");
    out.user_prompts = open_user_prompt_store(data_dir);
    log::info("[create_app_state] User prompt catalog initialized");
    return out;
}

// Depends on the flags in the opened stores. If neither is set the list is empty, so there is
// nothing to report.
std::vector<std::string> corrupt_prompt_catalog_names(const PromptCatalogs& catalogs) {
    std::vector<std::string> names;
    if (catalogs.quick_prompts.corrupt_on_load) names.emplace_back("Quick Prompts");
    if (catalogs.user_prompts.corrupt_on_load) names.emplace_back("User Prompts");
    return names;
}

}  // namespace qvx::infrastructure::catalogs
