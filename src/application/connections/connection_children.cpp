/*
 * Creates child connections under a parent from the provider's child presets and keeps
 * capabilities and routing defaults consistent between them. A new child is checked, built from
 * the parent's settings and the preset, and inserted behind its siblings; then competing default
 * claims are settled by preset priority and the capabilities that children cover are taken off the
 * parent. The functions change the caller's catalog and settings in place, so the order of the
 * steps matters. Helpers for naming, default replacement and copying overrides serve the same
 * parent and child rules.
 */
#include "application/connections/connection_children.hpp"

#include <algorithm>
#include <set>

#include "application/connections/connection_rules.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::connections {

using domain::Capability;
using domain::ConnectionDefinition;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

namespace {

// The priority comes from the first preset with this model id. A model that no preset lists gets
// 0, the lowest rank, so any preset with a positive priority outranks it.
std::uint32_t child_priority(const domain::ProviderPreset& preset, const std::string& model_id) {
    for (const auto& cp : preset.child_presets)
        if (cp.model_id == model_id) return cp.default_priority;
    return 0;
}

// Names that are not known capabilities are dropped without an error; the others keep their order.
std::vector<Capability> valid_caps(const std::vector<std::string>& names) {
    std::vector<Capability> out;
    for (const auto& n : names)
        if (auto c = capability_from_name(n)) out.push_back(*c);
    return out;
}

bool is_blank(std::string_view s) {
    // The unsigned char parameter matters: std::isspace is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed. Empty text counts as blank.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// Strips trailing "-name" parts from the right while each names one of the given capabilities. If
// x and y are both listed, "Home-x-y" shrinks to "Home-x" and then to "Home"; "Home-z-x" stops at
// "Home-z" when z is not listed. A part is kept when nothing but blanks would remain before it, so
// "-x" stays whole.
std::string connection_base_name(std::string_view name, const std::vector<Capability>& capabilities) {
    std::size_t end = name.size();
    while (true) {
        auto dash = name.substr(0, end).rfind('-');
        if (dash == std::string_view::npos) break;
        std::string_view tail = name.substr(dash + 1, end - dash - 1);
        if (capability_list_contains_name(capabilities, tail) && !is_blank(name.substr(0, dash)))
            end = dash;
        else
            break;
    }
    return std::string(name.substr(0, end));
}

// Decides whether a new child may claim the default for a capability. It may when the slot is
// empty, held by the parent, or points to a connection that no longer exists. Against a sibling it
// needs a strictly higher priority: 6 beats 5, while 5 against 5 leaves the sibling in place. A
// default held by an unrelated connection is never taken.
bool should_replace_routing_default(config::SettingsSchema& settings, const std::string& parent_id,
                                    const ConnectionList& catalog, const domain::ProviderPreset& preset,
                                    std::uint32_t new_priority, Capability capability) {
    const auto& current = routing_default_slot(settings, capability);
    if (!current) return true;
    if (*current == parent_id) return true;
    const auto* holder = find_connection_by_id(catalog, *current);
    if (!holder) return true;
    if (connection_has_parent_id(*holder, parent_id))
        return new_priority > child_priority(preset, holder->model_id);
    return false;
}

// Removes from the parent each capability that at least one child has, and hands routing defaults
// still pointing at the parent to a child. Returns whether anything changed; without children that
// have capabilities nothing is touched.
bool strip_child_capabilities_from_parent(const std::string& parent_id, ConnectionList& catalog,
                                          config::SettingsSchema& settings) {
    std::vector<Capability> covered;
    for (const auto& c : catalog)
        if (connection_has_parent_id(c, parent_id))
            for (Capability cap : c.capabilities)
                if (!has_capability(covered, cap)) covered.push_back(cap);
    if (covered.empty()) return false;
    bool changed = false;
    if (auto* parent = find_connection_by_id(catalog, parent_id)) {
        for (Capability cap : covered) {
            changed |= std::erase(parent->capabilities, cap) > 0;
            changed |= std::erase(parent->default_for, cap) > 0;
        }
    }
    for (Capability cap : covered) {
        const auto& current = routing_default_slot(settings, cap);
        if (!current || *current != parent_id) continue;
        // Prefers the first child in catalog order that claims the capability as a default, and
        // falls back to the first child that merely has it.
        const ConnectionDefinition* pick = nullptr;
        for (const auto& c : catalog)
            if (connection_has_parent_id(c, parent_id) && has_capability(c.capabilities, cap) &&
                has_capability(c.default_for, cap)) {
                pick = &c;
                break;
            }
        if (!pick)
            for (const auto& c : catalog)
                if (connection_has_parent_id(c, parent_id) && has_capability(c.capabilities, cap)) {
                    pick = &c;
                    break;
                }
        if (!pick) continue;
        // The id is copied because pick points into the catalog that is handed to the call.
        std::string id = pick->connection_id;
        assign_capability_default(settings, catalog, domain::enum_text(cap), id);
        changed = true;
    }
    return changed;
}

// Works in both directions: a child record takes its overrides from its parent, and a parent
// record pushes its own to each child. A child whose parent is not in the catalog stays as it is.
void sync_parent_child_overrides(ConnectionDefinition& record, ConnectionList& catalog) {
    if (record.parent_id) {
        if (const auto* parent = find_connection_by_id(catalog, *record.parent_id))
            copy_connection_overrides(record, *parent);
        return;
    }
    for (auto& c : catalog)
        if (connection_has_parent_id(c, record.connection_id)) copy_connection_overrides(c, record);
}

// Each refusal returns before the insert, so a failed call adds no connection. After the insert
// the steps build on each other: sibling claims are settled first, then the routing defaults
// applied, then the parent stripped, and finally references cleaned up against the finished
// catalog.
Result<ChildCreation> create_child_connection_record(config::SettingsSchema& settings,
                                                     const providers::ProviderRegistry& registry,
                                                     infrastructure::catalogs::ActionCatalogStore& actions,
                                                     ConnectionList& catalog, const std::string& parent_id,
                                                     const std::string& preset_id) {
    const auto* parent_ptr = find_connection_by_id(catalog, parent_id);
    if (!parent_ptr) return fail(translate_key("error.parent_not_found"));
    if (parent_ptr->parent_id) return fail(translate_key("error.no_grandchildren"));
    // A copy, since the insert further down can move the elements and leave parent_ptr dangling.
    const ConnectionDefinition parent = *parent_ptr;
    const auto* preset = registry.find_provider_preset(parent.provider_id);
    if (!preset)
        return fail(fill_placeholder(translate_key("error.provider_unknown"), "{provider_id}", parent.provider_id));
    const domain::ChildPreset* child_preset = nullptr;
    for (const auto& cp : preset->child_presets)
        if (cp.preset_id == preset_id) {
            child_preset = &cp;
            break;
        }
    if (!child_preset) return fail(translate_key("error.child_preset_not_found"));
    // Compared as sets, so order and repeats do not matter. A sibling with the same model but a
    // different set of capabilities is no duplicate.
    std::set<std::string> wanted(child_preset->capabilities.begin(), child_preset->capabilities.end());
    for (const auto& c : catalog) {
        if (!connection_has_parent_id(c, parent_id) || c.model_id != child_preset->model_id) continue;
        std::set<std::string> have;
        for (Capability cap : c.capabilities) have.insert(std::string(domain::enum_text(cap)));
        if (have == wanted) return fail(translate_key("error.child_already_exists"));
    }

    ConnectionDefinition child;
    child.connection_id = domain::new_uuid_text();
    child.display_name = connection_base_name(parent.display_name, parent.capabilities) + " \xE2\x80\x94 " +
                         translate_key(child_preset->name_key);
    child.provider_id = parent.provider_id;
    child.temperature = parent.temperature;
    child.max_completion_tokens = parent.max_completion_tokens;
    child.keep_alive_minutes = parent.keep_alive_minutes;
    child.request_param_enabled = parent.request_param_enabled;
    child.stream = parent.stream;
    copy_connection_overrides(child, parent);
    child.parent_id = parent_id;
    child.model_id = child_preset->model_id;
    child.capabilities = valid_caps(child_preset->capabilities);
    // Asked before the child is in the catalog, so its claims are weighed against the connections
    // that already exist.
    for (Capability cap : valid_caps(child_preset->default_for))
        if (should_replace_routing_default(settings, parent_id, catalog, *preset, child_preset->default_priority, cap))
            child.default_for.push_back(cap);
    auto caps = preset->model_caps.find(child.model_id);
    bool audio_model = caps != preset->model_caps.end() &&
                       std::find(caps->second.begin(), caps->second.end(), "audio") != caps->second.end();
    if (audio_model) {
        child.system_prompt = translate_key("prompt.audio_instruct");
        child.system_prompt_transcribe = translate_key("prompt.audio_transcription");
        child.audio_mode = domain::ConnectionAudioMode::Transcribe;
    } else {
        child.system_prompt = kDefaultConnectionSystemPrompt;
    }
    child.system_prompt_promptbar = kDefaultPromptbarSystemPrompt;
    child.system_prompt_chat = kDefaultChatSystemPrompt;
    clear_secret_custom_values(child);
    fill_default_connection_prompts(child);
    if (auto valid = validate_connection_fields(child); !valid) return fail(valid.error());

    // After the parent and the run of its children that directly follows it.
    auto at = std::find_if(catalog.begin(), catalog.end(),
                           [&](const ConnectionDefinition& c) { return c.connection_id == parent_id; });
    // The parent was found at the start and the catalog has not changed since, so the iterator is
    // valid to advance. For parent P in the order P, c1, c2, Q the new child gets index 3, ahead
    // of Q.
    ++at;
    while (at != catalog.end() && connection_has_parent_id(*at, parent_id)) ++at;
    // Taken before the insert, which can invalidate the iterator; the index still names the child
    // afterwards.
    std::size_t index = static_cast<std::size_t>(at - catalog.begin());
    catalog.insert(at, child);

    const std::uint32_t mine = child_preset->default_priority;
    // Loops over a copy because the body can erase from child.default_for.
    for (Capability cap : std::vector<Capability>(child.default_for)) {
        for (auto& s : catalog) {
            if (s.connection_id == child.connection_id || !connection_has_parent_id(s, parent_id) ||
                !has_capability(s.default_for, cap))
                continue;
            // Here a tie goes to the new child: with priority 5 it takes the claim from a sibling
            // at 5, but gives up its own to a sibling at 7. Either way the two do not both keep
            // the capability as a default.
            if (mine >= child_priority(*preset, s.model_id))
                std::erase(s.default_for, cap);
            else
                std::erase(child.default_for, cap);
        }
    }
    // child is a separate object from the catalog entry, so it is written back before the call,
    // which gets both, and again after it to store whatever the call changed in child.
    catalog[index] = child;
    apply_connection_routing_defaults(child, catalog, settings);
    catalog[index] = child;
    strip_child_capabilities_from_parent(parent_id, catalog, settings);
    ChildCreation out;
    out.voice_action_ids = auto_enable_actions_for_capabilities(child.capabilities, actions);
    infrastructure::catalogs::clear_refs_lacking_capability(actions, catalog);
    clear_stale_feature_connection_ids(settings, catalog);
    // Read back from the catalog at the end, so the returned record includes what the later steps
    // changed in the stored entry.
    out.child = catalog[index];
    return out;
}

}  // namespace qvx::application::connections
