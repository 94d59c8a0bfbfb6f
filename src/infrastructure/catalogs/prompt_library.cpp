/*
 * Turns actions, user prompts and connections into one common entry type, each tagged with its
 * category and with metadata that fits its source, and turns user entries back into prompts. The
 * functions share no state: each reads its input list and returns a new one in the same order.
 * Connection entries need labels, which are translated beforehand and passed in, so the conversion
 * itself does no lookup.
 */
#include "infrastructure/catalogs/prompt_library.hpp"

#include <algorithm>
#include <optional>

#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::catalogs {

using domain::PromptLibraryCategory;
using domain::PromptLibraryEntry;

std::vector<PromptLibraryEntry> action_library_entries(const std::vector<domain::ActionDefinition>& actions) {
    std::vector<PromptLibraryEntry> out;
    for (const auto& action : actions) {
        // The order of the tests matters: prompt_text is optional and may be dereferenced only
        // once it is known to be present.
        if (!action.enabled || !action.prompt_text || action.prompt_text->empty()) continue;
        const auto& needs = action.capability_requirements;
        // A single Stt requirement rules the action out, whatever else it needs.
        if (std::any_of(needs.begin(), needs.end(),
                        [](const auto& need) { return need.capability == domain::Capability::Stt; }))
            continue;
        PromptLibraryEntry entry;
        entry.id = action.id;
        entry.category = PromptLibraryCategory::Action;
        entry.label = action.name;
        entry.prompt_text = *action.prompt_text;
        entry.is_default = action.kind == domain::ActionKind::Custom;
        // An action without a prompt type is recorded as "prompt", so template_type is present in
        // every action entry.
        entry.metadata = nlohmann::json{{"template_type", action.prompt_type.value_or("prompt")}};
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<PromptLibraryEntry> user_library_entries(const std::vector<domain::UserPromptDefinition>& prompts) {
    std::vector<PromptLibraryEntry> out;
    out.reserve(prompts.size());
    for (const auto& prompt : prompts) {
        PromptLibraryEntry entry;
        entry.id = prompt.id;
        entry.category = PromptLibraryCategory::User;
        entry.label = prompt.label;
        entry.prompt_text = prompt.prompt_text;
        entry.is_default = prompt.is_default;
        // A default-constructed json value would be null; this makes it an empty object, {}.
        entry.metadata = nlohmann::json::object();
        out.push_back(std::move(entry));
    }
    return out;
}

ConnectionFieldLabels translated_connection_field_labels() {
    using locale::translate_key;
    return {translate_key("label.pl_system_prompt"), translate_key("label.pl_stt_prompt"),
            translate_key("label.pl_transcription_hint")};
}

std::vector<PromptLibraryEntry> connection_library_entries(const std::vector<domain::ConnectionDefinition>& connections,
                                                           const ConnectionFieldLabels& labels) {
    std::vector<PromptLibraryEntry> out;
    for (const auto& connection : connections) {
        // The rows hold references, not copies. That works because the connection and the labels
        // outlive the table, which is rebuilt for each connection.
        const struct {
            const std::optional<std::string>& text;
            const char* field;
            const std::string& label;
        } fields[] = {{connection.system_prompt, "system_prompt", labels.system_prompt},
                      {connection.system_prompt_transcribe, "system_prompt_transcribe",
                       labels.system_prompt_transcribe},
                      {connection.transcription_hint, "transcription_hint", labels.transcription_hint}};
        for (const auto& f : fields) {
            if (!f.text || f.text->empty()) continue;
            PromptLibraryEntry entry;
            // The field name keeps the ids of one connection apart: "c1" can give
            // "c1_system_prompt" and "c1_transcription_hint".
            entry.id = connection.connection_id + "_" + f.field;
            entry.category = PromptLibraryCategory::Connection;
            entry.label = connection.display_name + " \u2014 " + f.label;
            entry.prompt_text = *f.text;
            entry.is_default = true;
            entry.metadata = nlohmann::json{{"connection_id", connection.connection_id}, {"prompt_field", f.field}};
            out.push_back(std::move(entry));
        }
    }
    return out;
}

// Reverses user_library_entries: id, label, text and default flag survive the round trip. The
// values are given by position, so they must follow the member order of UserPromptDefinition.
std::vector<domain::UserPromptDefinition> user_prompts_from_library(const std::vector<PromptLibraryEntry>& entries) {
    std::vector<domain::UserPromptDefinition> out;
    for (const auto& entry : entries)
        if (entry.category == PromptLibraryCategory::User)
            out.push_back({entry.id, entry.label, entry.prompt_text, entry.is_default});
    return out;
}

}  // namespace qvx::infrastructure::catalogs
