#pragma once
// The prompt library: the merged view of the prompts of eligible actions, the user
// prompts and the prompts stored on connections. Only its user entries are stored.
#include <string>
#include <vector>

#include "domain/action_definition.hpp"
#include "domain/connection_definition.hpp"
#include "domain/prompt_library_entry.hpp"
#include "domain/user_prompt.hpp"

namespace qvx::infrastructure::catalogs {

// Enabled actions that need no speech-to-text and have a non-empty prompt, in list order.
std::vector<domain::PromptLibraryEntry> action_library_entries(const std::vector<domain::ActionDefinition>& actions);
std::vector<domain::PromptLibraryEntry> user_library_entries(const std::vector<domain::UserPromptDefinition>& prompts);

// The labels of the three connection prompt fields in the active language.
struct ConnectionFieldLabels {
    std::string system_prompt;
    std::string system_prompt_transcribe;
    std::string transcription_hint;
};
ConnectionFieldLabels translated_connection_field_labels();

// Up to three entries per connection (system prompt, speech-to-text prompt,
// transcription hint), each only when the field is present and not empty.
std::vector<domain::PromptLibraryEntry> connection_library_entries(
    const std::vector<domain::ConnectionDefinition>& connections, const ConnectionFieldLabels& labels);

// The "user" entries as user prompts (metadata dropped); other categories are ignored.
std::vector<domain::UserPromptDefinition> user_prompts_from_library(
    const std::vector<domain::PromptLibraryEntry>& entries);

}  // namespace qvx::infrastructure::catalogs
