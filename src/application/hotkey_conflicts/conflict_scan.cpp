/*
 * Checks the hotkeys from the settings and the actions against the desktop, either all at once or
 * a single one while it is being edited. Both paths collect the configured shortcuts, parse them,
 * take one environment snapshot, probe where the environment supports it and build a report
 * through the same helpers. The set of canonical texts in use only steers which alternatives are
 * offered and has no influence on the status.
 */
#include "application/hotkey_conflicts/conflict_scan.hpp"

#include <algorithm>
#include <set>

#include "application/hotkey_conflicts/alternatives.hpp"
#include "core/log.hpp"

namespace qvx::application::hotkey_conflicts {

using domain::ParsedHotkey;

namespace {

// Returns an empty string for blank input. For " f9 " the first and last kept positions are 1 and
// 2, so the length is 2 - 1 + 1 = 2.
std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    auto start = text.find_first_not_of(ws);
    // Without this return, substr would be called with npos as its start and throw.
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(ws);
    return std::string(text.substr(start, end - start + 1));
}

// Unset and blank hotkeys are dropped here, so the collected list holds only trimmed, non-empty
// texts.
void add_candidate(std::vector<ConfiguredShortcut>& out, const std::optional<std::string>& hotkey,
                   HotkeyTarget target, bool double_tap) {
    if (!hotkey) return;
    auto trimmed = trim(*hotkey);
    if (trimmed.empty()) return;
    out.push_back({std::move(trimmed), std::move(target), double_tap});
}

// Disabled actions are left out. An audio generation action counts only for speech and sound
// effects, but one without a configuration is still scanned.
bool scanned_action(const domain::ActionDefinition& action) {
    if (!action.enabled) return false;
    if (action.mode != domain::ActionMode::AudioGeneration || !action.audio_gen_config) return true;
    auto type = action.audio_gen_config->generation_type;
    return type == domain::AudioGenerationType::TextToSpeech || type == domain::AudioGenerationType::SoundEffects;
}

// The text cannot be judged, yet it is still put into canonical form so that the ignore list can
// match it. It never counts as a conflict and has no owner or alternatives.
OsHotkeyReport unparsed_report(const std::string& text, const std::vector<std::string>& ignored) {
    OsHotkeyReport report;
    report.hotkey = domain::canonical_hotkey_form(text);
    report.status = OsHotkeyStatus::NotCheckable;
    report.ignored = is_hotkey_ignored(ignored, report.hotkey);
    return report;
}

OsHotkeyReport judged_report(const ParsedHotkey& parsed, ProbeStatus probe, const EnvironmentSnapshot& snapshot,
                             const OsHotkeyEnvironment& env, const std::set<std::string>& in_use,
                             const std::vector<std::string>& ignored) {
    OsHotkeyReport report;
    report.hotkey = domain::format_hotkey(parsed);
    auto evidence = gather_hotkey_evidence(snapshot, parsed, probe, env);
    auto judgement = judge_os_hotkey(parsed, evidence, snapshot);
    report.status = judgement.status;
    report.owner = std::move(judgement.owner);
    report.is_conflict = is_conflict_status(report.status);
    report.ignored = is_hotkey_ignored(ignored, report.hotkey);
    // Alternatives are worked out only when they are of use, which also spares ignored hotkeys and
    // those without a conflict the extra checks.
    if (report.is_conflict && !report.ignored)
        report.alternatives = filter_free_alternatives(suggest_alternative_hotkeys(parsed), in_use, snapshot, env);
    return report;
}

}  // namespace

nlohmann::ordered_json hotkey_target_json(const HotkeyTarget& target) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    switch (target.kind) {
        case HotkeyTargetKind::MainTrigger: out["kind"] = "main_trigger"; break;
        case HotkeyTargetKind::PromptLibrary: out["kind"] = "prompt_library"; break;
        case HotkeyTargetKind::Chat: out["kind"] = "chat"; break;
        case HotkeyTargetKind::Repaste: out["kind"] = "repaste"; break;
        case HotkeyTargetKind::Pause: out["kind"] = "pause"; break;
        // Only actions carry an id and a name; the other targets exist once and are identified by
        // their kind.
        case HotkeyTargetKind::Action:
            out["kind"] = "action";
            out["id"] = target.id;
            out["name"] = target.name;
            break;
    }
    return out;
}

std::string hotkey_target_log_form(const HotkeyTarget& target) {
    switch (target.kind) {
        case HotkeyTargetKind::MainTrigger: return "MainTrigger";
        case HotkeyTargetKind::PromptLibrary: return "PromptLibrary";
        case HotkeyTargetKind::Chat: return "Chat";
        case HotkeyTargetKind::Repaste: return "Repaste";
        case HotkeyTargetKind::Pause: return "Pause";
        // Doubled braces print as single ones, and the debug format quotes and escapes the texts:
        // id a1 with name Fix gives Action { id: "a1", name: "Fix" }.
        case HotkeyTargetKind::Action: return fmt::format("Action {{ id: {:?}, name: {:?} }}", target.id, target.name);
    }
    return "";
}

// The order is fixed, first the global hotkeys and then the actions in their given order, and the
// entries of the scan report keep it.
std::vector<ConfiguredShortcut> collect_configured_shortcuts(const config::SettingsSchema& settings,
                                                             const std::vector<domain::ActionDefinition>& actions) {
    std::vector<ConfiguredShortcut> out;
    const auto& main = settings.actions.main_trigger;
    add_candidate(out, main.hotkey, {HotkeyTargetKind::MainTrigger, {}, {}}, main.double_tap);
    add_candidate(out, settings.prompt_library_hotkey, {HotkeyTargetKind::PromptLibrary, {}, {}},
                  settings.prompt_library_hotkey_double_tap);
    add_candidate(out, settings.chat_hotkey, {HotkeyTargetKind::Chat, {}, {}}, settings.chat_hotkey_double_tap);
    add_candidate(out, settings.repaste_hotkey, {HotkeyTargetKind::Repaste, {}, {}},
                  settings.repaste_hotkey_double_tap);
    add_candidate(out, settings.pause_hotkey, {HotkeyTargetKind::Pause, {}, {}}, settings.pause_hotkey_double_tap);
    for (const auto& action : actions)
        if (scanned_action(action))
            add_candidate(out, action.direct_hotkey, {HotkeyTargetKind::Action, action.id, action.name},
                          action.direct_hotkey_double_tap);
    return out;
}

nlohmann::ordered_json hotkey_conflict_report_json(const HotkeyConflictReport& report) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : report.entries) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["slot"] = hotkey_target_json(entry.slot);
        e["report"] = os_hotkey_report_json(entry.report);
        entries.push_back(std::move(e));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["entries"] = std::move(entries);
    out["conflict_count"] = report.conflict_count;
    return out;
}

HotkeyConflictReport scan_configured_hotkeys(const config::SettingsSchema& settings,
                                             const std::vector<domain::ActionDefinition>& actions,
                                             const OsHotkeyEnvironment& env, bool force_refresh) {
    // Must come before the snapshot and the probe, which read from the same environment.
    if (force_refresh) env.reset_os_scan_cache();
    auto shortcuts = collect_configured_shortcuts(settings, actions);
    std::set<std::string> in_use;
    // Texts that do not parse are included as well, so the set covers each configured shortcut.
    for (const auto& s : shortcuts) in_use.insert(domain::canonical_hotkey_form(s.hotkey));
    std::vector<std::optional<ParsedHotkey>> parsed;
    // The parsed list runs parallel to the shortcuts, while this one skips what did not parse. If
    // the second of three shortcuts fails, the third has index 2 there but index 1 here, which is
    // why the loop below counts separately.
    std::vector<ParsedHotkey> to_probe;
    for (const auto& s : shortcuts) {
        parsed.push_back(domain::parse_hotkey_string(s.hotkey));
        if (parsed.back()) to_probe.push_back(*parsed.back());
    }
    auto snapshot = take_environment_snapshot(env);
    // Stays empty when the environment cannot probe or returns no result; each hotkey is then
    // judged as not probed.
    std::optional<std::vector<ProbeStatus>> probes;
    if (env.supports_registration_probe()) probes = env.probe_hotkey_registration(to_probe);

    HotkeyConflictReport report;
    std::size_t probe_index = 0;
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
        const auto& shortcut = shortcuts[i];
        OsHotkeyReport entry;
        if (!parsed[i]) {
            entry = unparsed_report(shortcut.hotkey, settings.hotkey_conflict_ignored);
        } else {
            ProbeStatus probe = ProbeStatus::NotProbed;
            // If there are fewer results than hotkeys, the rest stay not probed. The index
            // advances either way, so that later hotkeys keep their own result.
            if (probes && probe_index < probes->size()) probe = (*probes)[probe_index];
            ++probe_index;
            entry = judged_report(*parsed[i], probe, snapshot, env, in_use, settings.hotkey_conflict_ignored);
        }
        log::debug("[hotkey_conflict] scan slot={} hotkey={} double_tap={} status={}",
                   hotkey_target_log_form(shortcut.target), entry.hotkey, shortcut.double_tap,
                   os_hotkey_status_name(entry.status));
        // Ignored conflicts remain in the entries but are not counted. The log line and this test
        // must stay ahead of the push below, which moves the entry away.
        if (entry.is_conflict && !entry.ignored) ++report.conflict_count;
        report.entries.push_back({shortcut.target, std::move(entry)});
    }
    return report;
}

// The current value is what the edited slot holds now. Its own use must not block a suggestion, so
// it is taken out of the configured hotkeys first; a missing or blank value removes nothing.
OsHotkeyReport check_hotkey(const config::SettingsSchema& settings,
                            const std::vector<domain::ActionDefinition>& actions, const OsHotkeyEnvironment& env,
                            const std::string& hotkey, const std::optional<std::string>& current_value) {
    auto text = trim(hotkey);
    std::vector<std::string> configured;
    for (const auto& s : collect_configured_shortcuts(settings, actions))
        configured.push_back(domain::canonical_hotkey_form(s.hotkey));
    if (current_value && !trim(*current_value).empty()) {
        auto own = domain::canonical_hotkey_form(*current_value);
        // Removes a single occurrence, which is why the texts are kept in a vector until here. If
        // two slots share F9 and one is edited, the other still marks F9 as in use.
        if (auto it = std::find(configured.begin(), configured.end(), own); it != configured.end())
            configured.erase(it);
    }
    std::set<std::string> in_use(configured.begin(), configured.end());
    const auto& ignored = settings.hotkey_conflict_ignored;

    auto parsed = domain::parse_hotkey_string(text);
    // After this return and the one for empty text, the parsed hotkey is certain to have a value,
    // and the code below relies on that.
    if (!parsed && !text.empty()) return unparsed_report(text, ignored);
    if (text.empty()) {
        auto snapshot = take_environment_snapshot(env);
        OsHotkeyReport report;
        report.status = OsHotkeyStatus::NotCheckable;
        // There is no hotkey to vary, so the general suggestions are used; the hotkey text in the
        // report stays empty.
        report.alternatives = filter_free_alternatives(free_suggestion_candidates(), in_use, snapshot, env);
        return report;
    }
    auto snapshot = take_environment_snapshot(env);
    ProbeStatus probe = ProbeStatus::NotProbed;
    if (env.supports_registration_probe())
        if (auto statuses = env.probe_hotkey_registration({*parsed}); statuses && !statuses->empty())
            probe = statuses->front();
    // Keeps the checked hotkey itself out of its own alternatives, even if it was removed above as
    // the current value.
    in_use.insert(domain::format_hotkey(*parsed));
    return judged_report(*parsed, probe, snapshot, env, in_use, ignored);
}

}  // namespace qvx::application::hotkey_conflicts
