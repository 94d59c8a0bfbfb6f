#pragma once
// The quick-prompt and prompt-library commands: get_quick_prompts, update_quick_prompts,
// restore_default_quick_prompts, get_prompt_library, update_prompt_library and
// save_text_to_file.
#include <functional>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "domain/action_definition.hpp"
#include "domain/connection_definition.hpp"
#include "domain/prompt_library_entry.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::catalogs {

// Where the library reads the actions and connections from. Each reader locks its
// catalog, copies the list and lets go, or returns the lock's error text.
struct PromptLibrarySources {
    std::function<Result<std::vector<domain::ActionDefinition>>(const state::AppState&)> actions;
    std::function<Result<std::vector<domain::ConnectionDefinition>>(const state::AppState&)> connections;
};

// The readers of the application state's action and connection catalogs.
PromptLibrarySources default_prompt_library_sources();

// Actions, then user prompts, then connections, each catalog locked on its own in that
// order; a failed lock drops what was built and is the error.
Result<std::vector<domain::PromptLibraryEntry>> build_prompt_library(const state::AppState& state,
                                                                     const PromptLibrarySources& sources);

void register_prompt_library_commands(CommandTable& table,
                                      PromptLibrarySources sources = default_prompt_library_sources());

}  // namespace qvx::commands::catalogs
