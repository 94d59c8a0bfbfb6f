/*
 * Repairs the action catalog held in an ActionCatalogStore: a pass walks store.actions, edits
 * entries in place and saves once at its end. For an imported catalog, repair_action_catalog runs
 * the id, chain, trigger and built-in passes in a fixed order, with unique ids first because the
 * chain pass looks targets up by id. The system-trigger and connection passes take lists from
 * their caller, since the catalog does not hold them. The connection passes share
 * kConnectionMembers. A failed save inside a pass is only logged, while repair_action_catalog
 * returns the error of its own final save.
 */
#include "infrastructure/catalogs/action_repair.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/log.hpp"
#include "domain/enum_codec.hpp"
#include "domain/hotkey_forms.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"

namespace qvx::json {
// Lets json::read_into build the picks for connection_picks_from_value. The specialization has to
// stand above that function, because it must be declared before the first use that would
// instantiate the template.
template <>
struct Codec<infrastructure::catalogs::ConnectionPick> {
    static Result<void> read(const Reader& r, const Node& n, infrastructure::catalogs::ConnectionPick& out) {
        using P = infrastructure::catalogs::ConnectionPick;
        // Only slot is marked required. A pick without action_id still reads, and
        // restore_connection_picks then skips it.
        static const std::array<Field<P>, 2> fields{field<&P::slot>("slot", kRequired),
                                                    field<&P::action_id>("action_id")};
        // Fields are read into a separate object, so a failure halfway leaves out as it was.
        P fresh;
        if (auto res = read_struct(r, n, "ConnectionPick", std::span<const Field<P>>(fields), fresh); !res) return res;
        out = std::move(fresh);
        return ok();
    }
};
}  // namespace qvx::json

namespace qvx::infrastructure::catalogs {

using domain::ActionDefinition;
using domain::Capability;

namespace {

// A failed save does not undo the pass: the repaired actions stay in memory and the caller gets no
// error.
void save_after(ActionCatalogStore& store, std::string_view pass) {
    if (auto saved = save_action_catalog(store); !saved) log::error("Save failed after {}: {}", pass, saved.error());
}

// Voice-changer and audio-isolation actions work on recorded audio; no trigger starts them.
bool is_runnable(const ActionDefinition& a) {
    // Audio generation without a config counts as runnable, so its binding takes part in the
    // duplicate check like that of an ordinary action.
    if (a.mode != domain::ActionMode::AudioGeneration || !a.audio_gen_config) return true;
    auto type = a.audio_gen_config->generation_type;
    return type != domain::AudioGenerationType::VoiceChanger && type != domain::AudioGenerationType::AudioIsolation;
}

// Clears bindings that several actions share and returns how many it cleared. The member pointer
// picks the field, so hotkeys and mouse triggers use the same code. Runnable actions are grouped
// by binding text, and a group of two or more loses the binding on every member. Non-runnable
// actions are kept apart, so they cannot cost a runnable action its trigger: with "x2" on one
// runnable action and one voice changer, only the voice changer is cleared and the result is 1.
std::size_t dedupe_binding(ActionCatalogStore& store, std::optional<std::string> ActionDefinition::*binding,
                           std::string_view label) {
    std::map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::size_t> stale;
    for (std::size_t i = 0; i < store.actions.size(); ++i) {
        const auto& value = store.actions[i].*binding;
        if (!value) continue;
        if (is_runnable(store.actions[i]))
            groups[*value].push_back(i);
        else
            stale.push_back(i);
    }
    std::size_t count = 0;
    for (const auto& [text, members] : groups) {
        // A text held by one runnable action is no conflict. With three holders, all three are
        // cleared and count grows by 3, as no holder is preferred.
        if (members.size() < 2) continue;
        std::string names;
        for (auto i : members) names += (names.empty() ? "" : ", ") + store.actions[i].name;
        log::warn("Duplicate {} '{}' on actions [{}] — clearing all", label, text, names);
        for (auto i : members) (store.actions[i].*binding).reset();
        count += members.size();
    }
    // The loop above reset only members of groups, so the bindings at these indexes are still set
    // and can be dereferenced.
    for (auto i : stale) {
        auto& action = store.actions[i];
        // A non-runnable action keeps its binding when no runnable action had the same text.
        if (!groups.count(*(action.*binding))) continue;
        log::warn("Stale {} '{}' on '{}' (no trigger can run it) — cleared, the runnable action keeps it", label,
                  *(action.*binding), action.name);
        (action.*binding).reset();
        ++count;
    }
    return count;
}

// The capabilities a connection member of the action can be served by.
std::vector<Capability> needed_for(const ActionDefinition& a, std::optional<std::string> ActionDefinition::*member) {
    // Members are told apart by comparing member pointers. Whatever matches none of these three is
    // treated as the audio generation connection, so a new connection member needs its own branch
    // here.
    if (member == &ActionDefinition::llm_connection_id) return {Capability::Llm};
    if (member == &ActionDefinition::stt_connection_id) return {Capability::Stt};
    if (member == &ActionDefinition::vision_connection_id) return {Capability::Vision};
    // Without a config the kind of audio is unknown, so either capability is accepted.
    if (!a.audio_gen_config) return {Capability::Tts, Capability::Sts};
    auto type = a.audio_gen_config->generation_type;
    if (type == domain::AudioGenerationType::TextToSpeech || type == domain::AudioGenerationType::SoundEffects)
        return {Capability::Tts};
    return {Capability::Sts};
}

// restore_connection_picks indexes this array with the numeric value of ConnectionPickSlot, so the
// order must match the first four enumerators: ActionLlm is 0 and ActionAudioGen is 3.
constexpr std::array<std::optional<std::string> ActionDefinition::*, 4> kConnectionMembers{
    &ActionDefinition::llm_connection_id, &ActionDefinition::stt_connection_id,
    &ActionDefinition::vision_connection_id, &ActionDefinition::audio_gen_connection_id};

}  // namespace

Result<std::vector<ConnectionPick>> connection_picks_from_value(const nlohmann::ordered_json& value) {
    std::vector<ConnectionPick> out;
    // One bad pick fails the whole call; the picks read before it are not returned.
    if (auto res = json::read_into(json::Reader(), json::from_nlohmann(value), out); !res)
        return fail(std::move(res.error()));
    return out;
}

std::size_t renew_duplicate_action_ids(ActionCatalogStore& store) {
    std::unordered_set<std::string> taken;
    // All ids are collected before any is renewed, so a fresh id cannot collide with an action
    // further down the list.
    for (const auto& a : store.actions) taken.insert(a.id);
    std::unordered_set<std::string> seen;
    std::size_t renewed = 0;
    for (auto& a : store.actions) {
        // insert reports false only for an id already met. For ids a, b, a the third action is
        // renewed, and links that name a go on meaning the first.
        if (seen.insert(a.id).second) continue;
        std::string fresh = domain::new_uuid_text();
        while (taken.count(fresh)) fresh = domain::new_uuid_text();
        log::warn("Actions: duplicate action id '{}' ('{}') given the new id '{}'; the first action keeps the id", a.id,
                  a.name, fresh);
        taken.insert(fresh);
        seen.insert(fresh);
        a.id = std::move(fresh);
        ++renewed;
    }
    if (renewed > 0) save_after(store, "renew_duplicate_action_ids");
    return renewed;
}

// Clears links in two steps, first those whose target does not exist, then those whose chain never
// ends. Returns the sum of both. Ids should be unique before this runs, because link keeps just
// one target for each id.
std::size_t sanitize_chains(ActionCatalogStore& store) {
    std::unordered_set<std::string> ids;
    for (const auto& a : store.actions) ids.insert(a.id);
    std::size_t cleared = 0;
    for (auto& a : store.actions) {
        if (a.chained_action_id && !ids.count(*a.chained_action_id)) {
            log::warn("Clearing chained_action_id on '{}': target '{}' not found", a.id, *a.chained_action_id);
            a.chained_action_id.reset();
            ++cleared;
        }
    }
    // Built after the missing targets are gone and not updated while links are cleared below, so
    // the outcome does not depend on the order of the actions.
    std::unordered_map<std::string, std::string> link;
    for (const auto& a : store.actions)
        if (a.chained_action_id) link[a.id] = *a.chained_action_id;
    for (auto& a : store.actions) {
        if (!a.chained_action_id) continue;
        // Follows the chain from this action until it ends or repeats an id. With A to B, B to C
        // and C to B, the walk from A meets B twice, so A loses its link although it is not in the
        // loop itself; B and C lose theirs too, which makes 3.
        std::unordered_set<std::string> seen{a.id};
        std::string current = *a.chained_action_id;
        while (true) {
            if (seen.count(current)) {
                log::warn("Cycle detected in chain starting at '{}', clearing link", a.id);
                a.chained_action_id.reset();
                ++cleared;
                break;
            }
            seen.insert(current);
            auto next = link.find(current);
            // An id without an entry has no further link, so the chain ends and the action keeps
            // its link.
            if (next == link.end()) break;
            current = next->second;
        }
    }
    if (cleared > 0) save_after(store, "sanitize_chains");
    return cleared;
}

std::size_t sanitize_hotkey_conflicts(ActionCatalogStore& store) {
    // Hotkeys and mouse triggers are checked separately. An action that loses both counts twice.
    std::size_t count = dedupe_binding(store, &ActionDefinition::direct_hotkey, "hotkey") +
                        dedupe_binding(store, &ActionDefinition::mouse_trigger, "mouse trigger");
    if (count > 0) {
        log::info("Sanitized {} conflicting hotkey/mouse-trigger assignments", count);
        save_after(store, "sanitize_hotkey_conflicts");
    }
    return count;
}

void normalize_hotkeys(ActionCatalogStore& store) {
    bool changed = false;
    for (auto& a : store.actions) {
        if (a.direct_hotkey) {
            auto canonical = domain::canonicalize_hotkey(*a.direct_hotkey);
            // Text that is already canonical is left alone, so a catalog with nothing to rewrite
            // causes no save.
            if (canonical != *a.direct_hotkey) {
                log::info("Normalized hotkey for '{}': '{}' -> '{}'", a.name, *a.direct_hotkey, canonical);
                a.direct_hotkey = std::move(canonical);
                changed = true;
            }
        }
        if (a.mouse_trigger) {
            auto canonical = domain::canonicalize_mouse_trigger(*a.mouse_trigger);
            if (canonical != *a.mouse_trigger) {
                log::info("Normalized mouse_trigger for '{}': '{}' -> '{}'", a.name, *a.mouse_trigger, canonical);
                a.mouse_trigger = std::move(canonical);
                changed = true;
            }
        }
    }
    if (changed) save_after(store, "normalize_hotkeys");
}

// Adds the built-ins whose id is missing from the catalog. Existing actions are matched by id
// alone, so the user's edits to a built-in are not overwritten.
void ensure_default_customs(ActionCatalogStore& store) {
    std::unordered_set<std::string> known;
    for (const auto& a : store.actions) known.insert(a.id);
    // Ids of deleted built-ins count as known; without this, a built-in the user removed would
    // come back on the next run.
    for (const auto& id : store.deleted_default_ids) known.insert(id);
    bool added = false;
    for (auto& builtin : default_action_set(store.desktop_folder)) {
        if (known.count(builtin.id)) continue;
        log::info("Adding default custom action: {}", builtin.id);
        // The built-in goes before the first action with a higher sequence, or to the end if there
        // is none. With sequences 0, 1, 10, a built-in of 2 lands before 10; equal sequences place
        // it after the existing action.
        auto at = std::find_if(store.actions.begin(), store.actions.end(),
                               [&](const ActionDefinition& a) { return a.sequence > builtin.sequence; });
        // The id must be recorded before the move on the next line takes the string out of
        // builtin.
        known.insert(builtin.id);
        store.actions.insert(at, std::move(builtin));
        added = true;
    }
    if (added) save_after(store, "ensure_default_customs");
}

void sanitize_system_trigger_conflicts(ActionCatalogStore& store, const std::vector<std::string>& system_hotkeys,
                                       const std::vector<std::string>& system_mouse_triggers) {
    std::set<std::string> hotkeys, mouse;
    // Both sides are compared in canonical form, so a different spelling of the same trigger still
    // counts as a conflict.
    for (const auto& h : system_hotkeys) hotkeys.insert(domain::canonicalize_hotkey(h));
    for (const auto& m : system_mouse_triggers) mouse.insert(domain::canonicalize_mouse_trigger(m));
    std::size_t count = 0;
    for (auto& a : store.actions) {
        if (a.direct_hotkey && hotkeys.count(domain::canonicalize_hotkey(*a.direct_hotkey))) {
            log::warn("Action '{}' hotkey '{}' conflicts with a system hotkey — clearing", a.name, *a.direct_hotkey);
            a.direct_hotkey.reset();
            // The double-tap flag qualifies the hotkey, so it is cleared with it and cannot carry
            // over to a hotkey set later.
            a.direct_hotkey_double_tap = false;
            ++count;
        }
        if (a.mouse_trigger && mouse.count(domain::canonicalize_mouse_trigger(*a.mouse_trigger))) {
            log::warn("Action '{}' mouse trigger '{}' conflicts with a system trigger — clearing", a.name,
                      *a.mouse_trigger);
            a.mouse_trigger.reset();
            ++count;
        }
    }
    if (count > 0) {
        log::info("Sanitized {} action bindings that conflicted with system triggers", count);
        save_after(store, "sanitize_system_trigger_conflicts");
    }
}

void clear_refs_lacking_capability(ActionCatalogStore& store,
                                   const std::vector<domain::ConnectionDefinition>& connections) {
    bool changed = false;
    for (auto& a : store.actions) {
        for (auto member : kConnectionMembers) {
            if (!(a.*member)) continue;
            auto conn = std::find_if(connections.begin(), connections.end(),
                                     [&](const domain::ConnectionDefinition& c) { return c.connection_id == *(a.*member); });
            // A reference to a connection that is not in the list is left alone here;
            // clear_deleted_connections removes references by deleted id.
            if (conn == connections.end()) continue;
            auto needs = needed_for(a, member);
            // One of the needed capabilities is enough. A voice changer on a connection that
            // offers only Tts loses the reference, because it needs Sts.
            bool able = std::any_of(needs.begin(), needs.end(), [&](Capability cap) {
                return std::find(conn->capabilities.begin(), conn->capabilities.end(), cap) != conn->capabilities.end();
            });
            if (!able) {
                (a.*member).reset();
                changed = true;
            }
        }
    }
    if (changed) save_after(store, "clear_refs_lacking_capability");
}

// Puts connection_id back into the action fields named by the picks. A pick that no longer fits is
// skipped without an error, so the others still apply.
void restore_connection_picks(ActionCatalogStore& store, const std::string& connection_id,
                              const std::vector<ConnectionPick>& picks) {
    bool changed = false;
    for (const auto& pick : picks) {
        auto slot = static_cast<std::size_t>(pick.slot);
        // The chat and promptbar slots have values from 4 up and no action field. This check also
        // keeps the array index below in range.
        if (!pick.action_id || slot >= kConnectionMembers.size()) continue;
        auto it = std::find_if(store.actions.begin(), store.actions.end(),
                               [&](const ActionDefinition& a) { return a.id == *pick.action_id; });
        if (it == store.actions.end()) continue;
        auto& member = (*it).*kConnectionMembers[slot];
        // A connection chosen in the meantime wins over the pick; an empty string counts as not
        // set.
        if (member && !member->empty()) continue;
        member = connection_id;
        changed = true;
    }
    if (changed) save_after(store, "restore_connection_picks");
}

void clear_deleted_connections(ActionCatalogStore& store, const std::vector<std::string>& deleted_ids) {
    std::unordered_set<std::string> deleted(deleted_ids.begin(), deleted_ids.end());
    bool changed = false;
    for (auto& a : store.actions) {
        for (auto member : kConnectionMembers) {
            if ((a.*member) && deleted.count(*(a.*member))) {
                (a.*member).reset();
                changed = true;
            }
        }
    }
    if (changed) save_after(store, "clear_deleted_connections");
}

Result<RepairSummary> repair_action_catalog(ActionCatalogStore& store, ActionCatalog incoming) {
    // The store's old content is replaced before any check, so a failed save below leaves the
    // imported actions in memory.
    store.actions = std::move(incoming.actions);
    store.deleted_default_ids = std::move(incoming.deleted_default_ids);
    store.catalog_version = incoming.catalog_version;
    renew_duplicate_action_ids(store);
    RepairSummary summary;
    summary.chains_cleared = sanitize_chains(store);
    sanitize_hotkey_conflicts(store);
    normalize_hotkeys(store);
    ensure_default_customs(store);
    // Saves even if no pass changed anything, since the import itself has not been written yet.
    if (auto saved = save_action_catalog(store); !saved) return fail(saved.error());
    // Counted after ensure_default_customs, so added built-ins are included.
    summary.actions = store.actions.size();
    return summary;
}

}  // namespace qvx::infrastructure::catalogs
