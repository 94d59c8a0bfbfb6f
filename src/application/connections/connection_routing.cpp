/*
 * Keeps two records of each default in agreement: the settings slot that names the connection
 * serving a capability, and the default_for flags on the connections themselves. Saving a
 * connection claims or gives up slots, while deleting connections hands their slots to the next
 * capable one in the catalog. Feature settings that name a connection directly are cleared or
 * restored through a separate table. Another routine switches on the actions that wait for a
 * capability. Capability names are turned into enum values first, and an unknown name ends the
 * call with nothing changed.
 */
#include "application/connections/connection_routing.hpp"

#include <algorithm>

#include "application/connections/connection_rules.hpp"
#include "core/log.hpp"

namespace qvx::application::connections {

using domain::Capability;
using domain::ConnectionDefinition;

namespace {

void remove_cap(std::vector<Capability>& list, Capability c) { std::erase(list, c); }
// Refuses duplicates, so a default_for list that starts without repeats stays that way however
// often a repair adds the same capability.
void add_cap(std::vector<Capability>& list, Capability c) {
    if (!has_capability(list, c)) list.push_back(c);
}

bool contains_id(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Pairs a settings field, held as a pointer to member, with the capability its connection must
// have and the slot that identifies it in saved picks.
struct FeatureSetting {
    std::optional<std::string> config::SettingsSchema::*member;
    Capability needs;
    infrastructure::catalogs::ConnectionPickSlot slot;
};
// The clear and restore functions below walk this table instead of naming the fields, so a feature
// setting without a row here is neither cleared after a delete nor restored.
constexpr FeatureSetting kFeatureSettings[] = {
    {&config::SettingsSchema::chat_llm_connection_id, Capability::Llm, infrastructure::catalogs::ConnectionPickSlot::ChatLlm},
    {&config::SettingsSchema::chat_stt_connection_id, Capability::Stt, infrastructure::catalogs::ConnectionPickSlot::ChatStt},
    {&config::SettingsSchema::promptbar_llm_connection_id, Capability::Llm,
     infrastructure::catalogs::ConnectionPickSlot::PromptbarLlm},
    {&config::SettingsSchema::promptbar_stt_connection_id, Capability::Stt,
     infrastructure::catalogs::ConnectionPickSlot::PromptbarStt},
};

}  // namespace

// Name lookup and the repair loops iterate over this list, so a capability left out of it could
// not be found by name and its slot would not be handed on.
const std::vector<Capability>& routing_capability_order() {
    static const std::vector<Capability> order{Capability::Llm, Capability::Stt, Capability::Vision, Capability::Tts,
                                               Capability::Sts};
    return order;
}

std::optional<Capability> capability_from_name(std::string_view name) {
    for (Capability c : routing_capability_order())
        if (domain::enum_text(c) == name) return c;
    return std::nullopt;
}

// Returns a reference into the settings, so assigning to the result changes the routing default
// directly. The reference must not outlive the settings object.
std::optional<std::string>& routing_default_slot(config::SettingsSchema& s, Capability c) {
    auto& r = s.routing_defaults;
    switch (c) {
        case Capability::Llm: return r.default_llm_connection_id;
        case Capability::Stt: return r.default_stt_connection_id;
        case Capability::Vision: return r.default_vision_connection_id;
        case Capability::Tts: return r.default_tts_connection_id;
        case Capability::Sts: return r.default_sts_connection_id;
    }
    // Reached only by a value outside the listed enumerators; a reference has to refer to
    // something, so the llm slot stands in.
    return r.default_llm_connection_id;
}

bool capability_list_contains_name(const std::vector<Capability>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](Capability c) { return domain::enum_text(c) == name; });
}

// Writes the settings side only. The default_for flags stay as they are, so use
// assign_capability_default when both sides have to change.
void reassign_routing_default(config::SettingsSchema& settings, std::string_view capability,
                              const std::optional<std::string>& connection_id) {
    auto c = capability_from_name(capability);
    if (!c) return;
    routing_default_slot(settings, *c) = connection_id;
}

void assign_capability_default(config::SettingsSchema& settings, ConnectionList& catalog, std::string_view capability,
                               const std::optional<std::string>& connection_id) {
    auto c = capability_from_name(capability);
    if (!c) return;
    // Without an id the capability is stripped from every record; with one, the chosen record is
    // spared and keeps a flag it already has.
    for (auto& record : catalog)
        if (!connection_id || record.connection_id != *connection_id) remove_cap(record.default_for, *c);
    if (connection_id) {
        // The flag is added only when the record exists and lists the capability, so default_for
        // does not gain something the connection cannot do.
        if (auto* chosen = find_connection_by_id(catalog, *connection_id);
            chosen && has_capability(chosen->capabilities, *c))
            add_cap(chosen->default_for, *c);
    }
    reassign_routing_default(settings, capability, connection_id);
}

// Works in three passes: decide what the record claims, write the claims to slots and flags, then
// give away slots it held but no longer claims. Each pass skips the catalog entry with the
// record's own id, so the new flags exist only in record until the caller stores it.
void apply_connection_routing_defaults(ConnectionDefinition& record, ConnectionList& catalog,
                                       config::SettingsSchema& settings) {
    const std::string& id = record.connection_id;
    std::vector<Capability> claimed;
    // Drops flags for capabilities the record does not have, as well as repeated ones: default_for
    // {llm, llm, tts} with capabilities {llm} yields {llm}.
    for (Capability c : record.default_for)
        if (has_capability(record.capabilities, c) && !has_capability(claimed, c)) claimed.push_back(c);
    // Claims unrequested capabilities in two cases: the slot is empty and no other connection
    // could fill it, or the slot names a connection that is gone from the catalog. No slot is
    // written during this pass, so each decision rests on the settings as they were on entry.
    for (Capability c : record.capabilities) {
        const auto& current = routing_default_slot(settings, c);
        if (!current) {
            bool other_can = std::any_of(catalog.begin(), catalog.end(), [&](const ConnectionDefinition& o) {
                return o.connection_id != id && has_capability(o.capabilities, c);
            });
            if (!other_can) add_cap(claimed, c);
        } else if (*current != id && !find_connection_by_id(catalog, *current)) {
            add_cap(claimed, c);
        }
    }
    record.default_for = claimed;
    for (Capability c : claimed) {
        routing_default_slot(settings, c) = id;
        for (auto& other : catalog)
            if (other.connection_id != id) remove_cap(other.default_for, c);
    }
    // Covers a default the user has switched off and a capability the record has lost. If the llm
    // slot names this record but llm was not claimed, the first other llm connection in catalog
    // order gets both flag and slot; with no such connection the slot becomes empty.
    for (Capability c : routing_capability_order()) {
        if (has_capability(claimed, c)) continue;
        auto& slot = routing_default_slot(settings, c);
        if (!slot || *slot != id) continue;
        auto next = std::find_if(catalog.begin(), catalog.end(), [&](const ConnectionDefinition& o) {
            return o.connection_id != id && has_capability(o.capabilities, c);
        });
        if (next != catalog.end()) {
            add_cap(next->default_for, c);
            slot = next->connection_id;
        } else {
            slot.reset();
        }
    }
}

// Touches only slots that name a removed id. Candidates are checked against removed_ids too, so
// the result is the same whether or not the deleted records are still in the catalog.
void reassign_routing_defaults_after_delete(config::SettingsSchema& settings, ConnectionList& catalog,
                                            const std::vector<std::string>& removed_ids) {
    for (Capability c : routing_capability_order()) {
        auto& slot = routing_default_slot(settings, c);
        if (!slot || !contains_id(removed_ids, *slot)) continue;
        auto next = std::find_if(catalog.begin(), catalog.end(), [&](const ConnectionDefinition& o) {
            return !contains_id(removed_ids, o.connection_id) && has_capability(o.capabilities, c);
        });
        if (next != catalog.end()) {
            add_cap(next->default_for, c);
            slot = next->connection_id;
        } else {
            slot.reset();
        }
    }
}

void clear_deleted_feature_connection_ids(config::SettingsSchema& settings,
                                          const std::vector<std::string>& removed_ids) {
    for (const auto& f : kFeatureSettings) {
        auto& value = settings.*(f.member);
        if (value && contains_id(removed_ids, *value)) value.reset();
    }
}

// Resets a pick only when its connection is present and lacks the needed capability, for example
// after stt was taken off it. An id with no matching record is left alone here; deletions go
// through clear_deleted_feature_connection_ids.
void clear_stale_feature_connection_ids(config::SettingsSchema& settings, const ConnectionList& catalog) {
    for (const auto& f : kFeatureSettings) {
        auto& value = settings.*(f.member);
        if (!value) continue;
        const auto* record = find_connection_by_id(catalog, *value);
        if (record && !has_capability(record->capabilities, f.needs)) value.reset();
    }
}

// Fills only settings that are empty, so a connection picked for the feature in the meantime wins
// over the saved pick.
void restore_feature_connection_picks(config::SettingsSchema& settings, const std::string& connection_id,
                                      const std::vector<infrastructure::catalogs::ConnectionPick>& picks) {
    for (const auto& pick : picks)
        for (const auto& f : kFeatureSettings)
            if (pick.slot == f.slot && !(settings.*(f.member))) settings.*(f.member) = connection_id;
}

// Each capability selects one auto-enable flag on the actions; Vision has none and is skipped. An
// action's flag is cleared once handled, even if the action was already enabled, so a later
// connection does not switch on an action the user has since turned off.
std::vector<std::string> auto_enable_actions_for_capabilities(const std::vector<Capability>& capabilities,
                                                              infrastructure::catalogs::ActionCatalogStore& actions) {
    std::vector<std::string> needs_voice;
    for (Capability c : capabilities) {
        bool domain::ActionDefinition::*flag = nullptr;
        switch (c) {
            case Capability::Llm: flag = &domain::ActionDefinition::auto_enable_on_first_llm; break;
            case Capability::Stt: flag = &domain::ActionDefinition::auto_enable_on_first_stt; break;
            case Capability::Tts: flag = &domain::ActionDefinition::auto_enable_on_first_tts; break;
            case Capability::Sts: flag = &domain::ActionDefinition::auto_enable_on_first_sts; break;
            case Capability::Vision: break;
        }
        if (!flag) continue;
        // Ids are collected first so that the walk over actions.actions has ended before the
        // updates, which receive the same store, begin. Each action is then looked up afresh.
        std::vector<std::string> ids;
        for (const auto& a : actions.actions)
            if (a.*flag) ids.push_back(a.id);
        for (const auto& id : ids) {
            const auto* found = infrastructure::catalogs::find_action(actions, id);
            if (!found) continue;
            domain::ActionDefinition copy = *found;
            if (!copy.enabled) {
                copy.enabled = true;
                copy.hidden = false;
                // Only an action enabled by this call, with audio settings of one of these two
                // kinds and no voice yet, is reported to the caller.
                if (copy.audio_gen_config && !copy.audio_gen_config->voice_id &&
                    (copy.audio_gen_config->generation_type == domain::AudioGenerationType::TextToSpeech ||
                     copy.audio_gen_config->generation_type == domain::AudioGenerationType::VoiceChanger))
                    needs_voice.push_back(copy.id);
            }
            copy.*flag = false;
            // A failed save is logged and the loop moves on, so one failure does not keep the
            // remaining actions from being enabled.
            if (auto saved = infrastructure::catalogs::update_action_in_catalog(actions, copy); !saved)
                log::warn("Failed to persist action catalog after auto-enable: {}", saved.error());
        }
    }
    return needs_voice;
}

}  // namespace qvx::application::connections
