/*
 * Proposes replacement hotkeys and narrows them to at most three that look free.
 * suggest_alternative_hotkeys varies a given hotkey, and free_suggestion_candidates lists
 * combinations without a starting point; both return candidates in order of preference.
 * filter_free_alternatives keeps that order while it drops conflicts known from the snapshot, and
 * lets the system confirm the rest where it can probe registrations.
 */
#include "application/hotkey_conflicts/alternatives.hpp"

#include <algorithm>
#include <array>

namespace qvx::application::hotkey_conflicts {

using domain::ParsedHotkey;

namespace {

struct ModifierSet {
    bool ctrl, alt, shift;
};

// The order is the order of suggestion. Alt alone and Shift alone are absent, which also decides
// below whether a hotkey's own modifiers are reused.
constexpr std::array<ModifierSet, 5> kAlternativeModifierSets{{
    {true, false, false}, {true, true, false}, {true, false, true}, {false, true, true}, {true, true, true}}};

std::vector<std::string> alternative_keys() {
    std::vector<std::string> keys;
    for (char c = 'a'; c <= 'z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    return keys;
}

bool all_digits(const std::string& key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ParsedHotkey with(const std::string& key, bool ctrl, bool alt, bool shift) {
    ParsedHotkey h;
    h.key = key;
    h.ctrl = ctrl;
    h.alt = alt;
    h.shift = shift;
    return h;
}

}  // namespace

std::vector<ParsedHotkey> suggest_alternative_hotkeys(const ParsedHotkey& hotkey) {
    std::vector<ParsedHotkey> first;
    // The same key with other modifiers, provided the key name is known. A hotkey with cmd equals
    // none of the sets, so all five are offered for it.
    if (domain::lookup_key_name(hotkey.key)) {
        for (const auto& set : kAlternativeModifierSets) {
            bool same = !hotkey.cmd && set.ctrl == hotkey.ctrl && set.alt == hotkey.alt && set.shift == hotkey.shift;
            if (!same) first.push_back(with(hotkey.key, set.ctrl, set.alt, set.shift));
        }
    }

    std::vector<ParsedHotkey> second;
    // Other keys with the same modifiers, only for no modifiers or a listed set; a hotkey with Alt
    // alone leaves this list empty.
    bool own_set_listed = (!hotkey.ctrl && !hotkey.alt && !hotkey.shift) ||
                          std::any_of(kAlternativeModifierSets.begin(), kAlternativeModifierSets.end(),
                                      [&](const ModifierSet& s) {
                                          return s.ctrl == hotkey.ctrl && s.alt == hotkey.alt &&
                                                 s.shift == hotkey.shift;
                                      });
    if (own_set_listed) {
        std::vector<std::string> letters, digits;
        for (auto& k : alternative_keys()) (all_digits(k) ? digits : letters).push_back(k);
        const auto& same = all_digits(hotkey.key) ? digits : letters;
        const auto& other = all_digits(hotkey.key) ? letters : digits;
        std::vector<std::string> order;
        auto pos = std::find(same.begin(), same.end(), hotkey.key);
        if (pos != same.end()) {
            // Starts after the current key and wraps round its own group before the other one: "x"
            // gives y, z, a to w, then 0 to 9; "3" gives 4 to 9, 0 to 2, then a to z.
            order.insert(order.end(), pos + 1, same.end());
            order.insert(order.end(), same.begin(), pos);
            order.insert(order.end(), other.begin(), other.end());
        } else {
            order = alternative_keys();
        }
        for (const auto& key : order) second.push_back(with(key, hotkey.ctrl, hotkey.alt, hotkey.shift));
    }

    std::vector<ParsedHotkey> merged;
    // Interleaved so that both kinds can reach the short final list. Ctrl+Alt+B gives Ctrl+B,
    // Ctrl+Alt+C, Ctrl+Shift+B, Ctrl+Alt+D and so on; the longer list supplies the tail.
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) merged.push_back(first[i]);
        if (i < second.size()) merged.push_back(second[i]);
    }
    return merged;
}

std::vector<ParsedHotkey> free_suggestion_candidates() {
    static const std::array<const char*, 8> preferred{"b", "f", "g", "h", "j", "k", "m", "v"};
    std::vector<ParsedHotkey> out;
    // All use Ctrl+Alt+Shift: the 8 preferred letters, the other 18, then 10 digits, 36 in all
    // without repeats.
    for (const char* k : preferred) out.push_back(with(k, true, true, true));
    for (char c = 'a'; c <= 'z'; ++c) {
        std::string k(1, c);
        if (std::find(preferred.begin(), preferred.end(), k) == preferred.end()) out.push_back(with(k, true, true, true));
    }
    for (char c = '0'; c <= '9'; ++c) out.push_back(with(std::string(1, c), true, true, true));
    return out;
}

std::vector<std::string> filter_free_alternatives(const std::vector<ParsedHotkey>& candidates,
                                                  const std::set<std::string>& in_use,
                                                  const EnvironmentSnapshot& snapshot,
                                                  const OsHotkeyEnvironment& env) {
    const bool probe = env.supports_registration_probe();
    // A probe may still reject candidates, so up to 40 are collected for it; without one, the
    // first three accepted are the answer.
    const std::size_t limit = probe ? 40 : 3;
    std::set<std::string> seen;
    std::vector<ParsedHotkey> accepted;
    for (const auto& candidate : candidates) {
        if (accepted.size() >= limit) break;
        // The sets are searched by this formatted text, so their entries must be spelled as
        // format_hotkey spells them.
        auto text = domain::format_hotkey(candidate);
        if (!seen.insert(text).second) continue;
        if (in_use.count(text)) continue;
        // A bare typing key would be taken from every program.
        bool bare = !candidate.ctrl && !candidate.alt && !candidate.shift && !candidate.cmd;
        if (bare && text.size() == 1) continue;
        // A reserved shortcut stays barred unless the snapshot lists it as released by the system.
        if (find_reserved_shortcut(snapshot.kind, candidate) && !snapshot.released_system_shortcuts.count(text))
            continue;
        if (snapshot.system_shortcut_labels.count(text)) continue;
        if (snapshot.shortcut_file_owners.count(text)) continue;
        if (find_standard_shortcut(snapshot.kind, candidate)) continue;
        if (!find_running_known_apps(snapshot.kind, candidate, snapshot.running_processes).empty()) continue;
        // On layouts with AltGr, Ctrl+Alt combinations can type characters, which a hotkey would
        // swallow.
        if (env.find_altgr_character(candidate)) continue;
        accepted.push_back(candidate);
    }

    std::vector<std::string> out;
    std::optional<std::vector<ProbeStatus>> statuses;
    if (probe && !accepted.empty()) statuses = env.probe_hotkey_registration(accepted);
    // Statuses match accepted by index, and only Free ones pass, so the result may be empty. If
    // the probe gives no answer at all, the first three are returned unconfirmed.
    if (statuses) {
        for (std::size_t i = 0; i < accepted.size() && i < statuses->size() && out.size() < 3; ++i)
            if ((*statuses)[i] == ProbeStatus::Free) out.push_back(domain::format_hotkey(accepted[i]));
    } else {
        for (std::size_t i = 0; i < accepted.size() && out.size() < 3; ++i)
            out.push_back(domain::format_hotkey(accepted[i]));
    }
    return out;
}

}  // namespace qvx::application::hotkey_conflicts
