/*
 * Keeps the list of actions in memory and mirrors it to a JSON file. Loading seeds the defaults,
 * repairs what it read, or sets a damaged file aside; afterwards each editing function changes the
 * store first and then rewrites the whole file through save_action_catalog. A failed save is
 * reported but not rolled back, so memory may be ahead of the file until a later save succeeds.
 * Actions refer to each other by id through their chain links, which is why removal, rebuilding
 * and restoring all have to look after those links.
 */
#include "infrastructure/catalogs/action_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "domain/hotkey_forms.hpp"
#include "infrastructure/catalogs/action_repair.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::json {

// The three names must stay equal to the keys action_catalog_to_json writes, or a saved catalog
// would not read back the same.
template <>
struct Codec<infrastructure::catalogs::ActionCatalog> {
    static Result<void> read(const Reader& r, const Node& n, infrastructure::catalogs::ActionCatalog& out) {
        using C = infrastructure::catalogs::ActionCatalog;
        static const std::array<Field<C>, 3> fields{
            field<&C::catalog_version>("catalog_version"),
            field<&C::actions>("actions"),
            field<&C::deleted_default_ids>("deleted_default_ids"),
        };
        // Filled apart from `out`, so a failed read leaves the caller's catalog as it was.
        C fresh;
        if (auto res = read_struct(r, n, "ActionCatalog", std::span<const Field<C>>(fields), fresh); !res) return res;
        out = std::move(fresh);
        return ok();
    }
};

}  // namespace qvx::json

namespace qvx::infrastructure::catalogs {

using domain::ActionDefinition;

// Syntax errors from the parse and shape errors from the codec come back through the same failure
// result, so the loader treats both as a damaged file.
Result<ActionCatalog> read_action_catalog(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    ActionCatalog out;
    if (auto res = json::read_into(json::Reader(*doc), doc->root, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<ActionCatalog> read_action_catalog_node(const json::Reader& reader, const json::Node& node) {
    ActionCatalog out;
    if (auto res = json::read_into(reader, node, out); !res) return fail(std::move(res.error()));
    return out;
}

// ordered_json keeps the insertion order; the plain json type would sort the keys and put
// "actions" first.
nlohmann::ordered_json action_catalog_to_json(const ActionCatalog& catalog) {
    nlohmann::ordered_json root;
    root["catalog_version"] = catalog.catalog_version;
    root["actions"] = domain::action_list_to_json(catalog.actions);
    root["deleted_default_ids"] = catalog.deleted_default_ids;
    return root;
}

Result<void> save_action_catalog(ActionCatalogStore& store) {
    // As long as the damaged file has no copy, each save tries the copy again and writes nothing
    // if it fails, because the write below would replace the only version of the user's data.
    if (store.damaged_file_unsaved) {
        if (!backup_catalog_file(store.path, kActionsLabel)) {
            std::string message =
                std::string(kActionsLabel) + ": corrupt file preserved (backup failed). Manual recovery required.";
            log::warn("{}", message);
            return fail(message);
        }
        // Cleared once the copy exists, so later saves go straight to the write, even if the write
        // below fails.
        store.damaged_file_unsaved = false;
    }
    ActionCatalog root{store.catalog_version, store.actions, store.deleted_default_ids};
    return save_catalog_json(kActionsLabel, store.path, action_catalog_to_json(root));
}

// Has three outcomes: a missing file gives saved defaults, a readable one gives its repaired
// contents, and a damaged one gives an empty list for ensure_default_customs to work on. The
// function has no error result; callers learn of damage from the store's two flags.
ActionCatalogStore load_action_catalog(const std::filesystem::path& path, std::optional<std::string> desktop_folder) {
    ActionCatalogStore store;
    store.path = path;
    store.desktop_folder = std::move(desktop_folder);

    auto file = read_store_file(path);
    // Only a file that is really absent counts as a first start. A file that exists but cannot be
    // read goes the damaged way below, so defaults do not overwrite it.
    if (file && file->missing) {
        log::info("No action catalog found, initializing defaults.");
        store.actions = default_action_set(store.desktop_folder);
        // A stable sort, so defaults with equal sequence numbers keep the order of the default
        // set.
        std::stable_sort(store.actions.begin(), store.actions.end(),
                         [](const ActionDefinition& a, const ActionDefinition& b) { return a.sequence < b.sequence; });
        // A failed first save is only logged; the program still starts with the defaults in
        // memory.
        if (auto saved = save_action_catalog(store); !saved) log::error("Save failed after seed_defaults: {}", saved.error());
        return store;
    }

    // Stays empty for each of the three failures below: reading, invalid UTF-8 and parsing. They
    // are then handled alike.
    std::optional<ActionCatalog> parsed;
    if (!file) {
        log::warn("{}: failed to read {}: {}", kActionsLabel, path.string(), file.error());
    } else if (!locale::is_valid_utf8(file->contents)) {
        log::warn("{}: failed to read {}: {}", kActionsLabel, path.string(), "stream did not contain valid UTF-8");
    } else if (auto catalog = read_action_catalog(file->contents); !catalog) {
        log::warn("{}: failed to parse {}: {}", kActionsLabel, path.string(), catalog.error());
    } else {
        parsed = std::move(*catalog);
    }

    if (parsed) {
        store.actions = std::move(parsed->actions);
        store.deleted_default_ids = std::move(parsed->deleted_default_ids);
        // Takes over the file's own number in place of the store's initial 2, so the next save
        // writes back the version that was read.
        store.catalog_version = parsed->catalog_version;
        // Ids come first because chain links name their target by id, and find_action sees only
        // the first of several equal ones.
        renew_duplicate_action_ids(store);
        sanitize_chains(store);
        sanitize_hotkey_conflicts(store);
        normalize_hotkeys(store);
    } else {
        store.catalog_was_corrupt = true;
        if (backup_catalog_file(path, kActionsLabel)) {
            log::warn("Action catalog parse failed. Starting with empty catalog + defaults only.");
        } else {
            log::error("{}: corrupt file preserved (backup failed). Manual recovery required.", kActionsLabel);
            // Without a copy the store is returned empty, skipping ensure_default_customs, and the
            // flag makes save_action_catalog try the copy again before it writes.
            store.damaged_file_unsaved = true;
            return store;
        }
    }
    ensure_default_customs(store);
    return store;
}

// The pointer leads into store.actions, so it must not be used after an action is added, removed
// or the list is reordered.
const ActionDefinition* find_action(const ActionCatalogStore& store, std::string_view id) {
    for (const auto& a : store.actions)
        if (a.id == id) return &a;
    return nullptr;
}

Result<void> add_action(ActionCatalogStore& store, ActionDefinition action) {
    store.actions.push_back(std::move(action));
    return save_action_catalog(store);
}

Result<void> update_action_in_catalog(ActionCatalogStore& store, ActionDefinition action) {
    auto it = std::find_if(store.actions.begin(), store.actions.end(),
                           [&](const ActionDefinition& a) { return a.id == action.id; });
    if (it == store.actions.end()) {
        log::warn("Attempted to update non-existent action {}", action.id);
        return fail(locale::translate_key("error.action_not_found"));
    }
    // Compared with the stored entry, so this has to run before the assignment below. The flags
    // are cleared in the incoming action, whatever the caller set there.
    if (action.enabled != it->enabled || action.hidden != it->hidden) {
        action.auto_enable_on_first_llm = false;
        action.auto_enable_on_first_stt = false;
        action.auto_enable_on_first_tts = false;
        action.auto_enable_on_first_sts = false;
    }
    *it = std::move(action);
    return save_action_catalog(store);
}

// Follows the links in both directions: back from an action to the head of its chain, then forward
// to place the members in order. With A linked to B and B to C, the list C, X, A, B becomes A, B,
// C, X with sequences 0 to 3. It relies on unique ids, as the list is put together by id.
Result<void> rebuild_action_list(ActionCatalogStore& store) {
    std::unordered_map<std::string, std::string> next;
    for (const auto& a : store.actions)
        if (a.chained_action_id) next[a.id] = *a.chained_action_id;
    // Returns before the renumbering, so a list without chains keeps its sequence values.
    if (next.empty()) return ok();
    // The reverse map holds one predecessor per target: when two actions chain to the same one,
    // the later in the list wins. The other still stands as the head of its own run.
    std::unordered_map<std::string, std::string> previous;
    for (const auto& a : store.actions)
        if (a.chained_action_id) previous[*a.chained_action_id] = a.id;

    auto first_with = [&](const std::string& id) -> const ActionDefinition* { return find_action(store, id); };
    std::unordered_set<std::string> placed;
    std::vector<ActionDefinition> rebuilt;
    rebuilt.reserve(store.actions.size());
    for (const auto& action : store.actions) {
        if (placed.count(action.id)) continue;
        std::string head = action.id;
        std::unordered_set<std::string> walked{head};
        for (auto p = previous.find(head); p != previous.end(); p = previous.find(head)) {
            // Ends the walk in a ring. For A to B and back to A, starting at A, the head moves to
            // B and stops there because A was already walked; the chain is then placed as B, A.
            if (placed.count(p->second) || walked.count(p->second)) break;
            head = p->second;
            walked.insert(head);
        }
        const ActionDefinition* head_action = first_with(head);
        if (!head_action) head_action = &action;
        // Copied, not moved, because first_with still searches store.actions by id in later rounds
        // and a moved-from entry could no longer be found.
        rebuilt.push_back(*head_action);
        placed.insert(head_action->id);
        for (auto n = next.find(head_action->id); n != next.end(); n = next.find(n->second)) {
            // Stops where the chain runs into an action already placed, which also ends a ring.
            if (placed.count(n->second)) break;
            const ActionDefinition* target = first_with(n->second);
            // A link to an id that is not in the list ends the chain here; the link itself is left
            // as it is.
            if (!target) break;
            rebuilt.push_back(*target);
            placed.insert(target->id);
        }
    }
    for (std::size_t i = 0; i < rebuilt.size(); ++i) rebuilt[i].sequence = static_cast<std::int32_t>(i);
    store.actions = std::move(rebuilt);
    return save_action_catalog(store);
}

// The id must not be a view into the store's own strings, since the erase moves entries while it
// still compares against it. An unknown id is no error: the catalog is saved all the same.
Result<void> remove_action(ActionCatalogStore& store, std::string_view id) {
    domain::clear_chain_links_to(store.actions, id);
    // Looked up before the erase, while the kind can still be read. The id is recorded once, even
    // if the action is removed again after coming back.
    if (const auto* first = find_action(store, id); first && first->kind == domain::ActionKind::Custom) {
        if (std::find(store.deleted_default_ids.begin(), store.deleted_default_ids.end(), id) ==
            store.deleted_default_ids.end())
            store.deleted_default_ids.emplace_back(id);
    }
    std::erase_if(store.actions, [&](const ActionDefinition& a) { return a.id == id; });
    return save_action_catalog(store);
}

// The id list may be incomplete or outdated: with A, B, C stored, the ids C, A give C, A, B.
// Unknown ids are passed over, and a count mismatch is only logged. The sequence fields are not
// renumbered here.
Result<void> reorder_actions_by_ids(ActionCatalogStore& store, const std::vector<std::string>& ids) {
    if (ids.size() != store.actions.size())
        log::warn("Reorder ID count mismatch: got {} IDs, have {} actions", ids.size(), store.actions.size());
    std::vector<bool> taken(store.actions.size(), false);
    std::vector<ActionDefinition> reordered;
    reordered.reserve(store.actions.size());
    for (const auto& id : ids) {
        for (std::size_t i = 0; i < store.actions.size(); ++i) {
            // `taken` is tested first because the id of a moved-from entry is no longer reliable;
            // it also keeps a repeated id from adding the same action twice.
            if (!taken[i] && store.actions[i].id == id) {
                taken[i] = true;
                reordered.push_back(std::move(store.actions[i]));
                break;
            }
        }
    }
    for (std::size_t i = 0; i < store.actions.size(); ++i)
        if (!taken[i]) reordered.push_back(std::move(store.actions[i]));
    store.actions = std::move(reordered);
    return save_action_catalog(store);
}

// Save errors do not stop the run but are put in the result, so the store in memory is fully
// restored even when the file could not be written.
RestoreResult restore_built_in_actions(ActionCatalogStore& store, const std::vector<std::string>& system_hotkeys,
                                       const std::vector<std::string>& system_mouse_triggers) {
    RestoreResult result;
    sanitize_system_trigger_conflicts(store, system_hotkeys, system_mouse_triggers);
    // Emptied before the save, so the file no longer lists any default as deleted.
    store.deleted_default_ids.clear();
    auto builtins = default_action_set(store.desktop_folder);

    // Triggers are compared in canonical form, so that different spellings of one hotkey count as
    // the same.
    std::set<std::string> taken_hotkeys, taken_mouse;
    for (const auto& h : system_hotkeys) taken_hotkeys.insert(domain::canonicalize_hotkey(h));
    for (const auto& m : system_mouse_triggers) taken_mouse.insert(domain::canonicalize_mouse_trigger(m));
    for (const auto& a : store.actions) {
        // Stored built-ins do not reserve their triggers, since the loop below overwrites them;
        // otherwise a built-in could lose its hotkey to its own old entry.
        if (is_builtin_action_id(a.id)) continue;
        if (a.direct_hotkey) taken_hotkeys.insert(domain::canonicalize_hotkey(*a.direct_hotkey));
        if (a.mouse_trigger) taken_mouse.insert(domain::canonicalize_mouse_trigger(*a.mouse_trigger));
    }
    for (auto& builtin : builtins) {
        if (builtin.direct_hotkey && taken_hotkeys.count(domain::canonicalize_hotkey(*builtin.direct_hotkey))) {
            log::info("Restore defaults: hotkey of '{}' is taken by another trigger — left unset", builtin.name);
            builtin.direct_hotkey.reset();
            // The double-tap setting belongs to the hotkey just removed, so it goes with it.
            builtin.direct_hotkey_double_tap = false;
        }
        if (builtin.mouse_trigger && taken_mouse.count(domain::canonicalize_mouse_trigger(*builtin.mouse_trigger))) {
            log::info("Restore defaults: mouse trigger of '{}' is taken by another trigger — left unset", builtin.name);
            builtin.mouse_trigger.reset();
        }
        // A match is replaced whole, edits included, but keeps its place in the list.
        auto it = std::find_if(store.actions.begin(), store.actions.end(),
                               [&](const ActionDefinition& a) { return a.id == builtin.id; });
        if (it != store.actions.end())
            *it = std::move(builtin);
        else
            store.actions.push_back(std::move(builtin));
        ++result.restored;
    }
    if (auto saved = save_action_catalog(store); !saved) result.save_error = saved.error();

    std::size_t cleared = 0;
    // Collected in a pass of its own, because a link may point to an action further down the list.
    // The clearing then covers user actions as well as built-ins.
    std::unordered_set<std::string> no_target;
    for (const auto& a : store.actions)
        if (domain::action_needs_audio(a)) no_target.insert(a.id);
    for (auto& a : store.actions) {
        if (a.chained_action_id && no_target.count(*a.chained_action_id)) {
            a.chained_action_id.reset();
            ++cleared;
        }
    }
    result.chain_links_cleared = cleared;
    // The second save runs only when a link was cleared. It writes the whole catalog again, so it
    // can succeed after the first one failed; save_error then still holds the first error.
    if (cleared > 0) {
        log::info("Restore defaults: cleared {} chain link(s) to actions that are no chain target", cleared);
        if (auto saved = save_action_catalog(store); !saved) result.chain_save_error = saved.error();
    }
    return result;
}

}  // namespace qvx::infrastructure::catalogs
