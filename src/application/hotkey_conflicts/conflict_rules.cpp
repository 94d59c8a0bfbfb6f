/*
 * Weighs what is known about one hotkey and turns it into a status, an owner and JSON. A caller
 * takes one environment snapshot, then for each hotkey gathers evidence from that snapshot, the
 * probe result and the table of known programs, and hands it to the judgement, where the first
 * matching rule decides. Snapshot lookups use the canonical text of the hotkey, while the built-in
 * tables are compared in parsed form. The tables are built on first use and stay unchanged until
 * the program ends, so results may point into them.
 */
#include "application/hotkey_conflicts/conflict_rules.hpp"

#include <algorithm>

namespace qvx::application::hotkey_conflicts {

using domain::ParsedHotkey;

// These strings end up in the JSON report and in the scan's debug log, so changing one changes the
// output that readers of the report see.
std::string_view os_hotkey_status_name(OsHotkeyStatus status) {
    switch (status) {
        case OsHotkeyStatus::Free: return "free";
        case OsHotkeyStatus::Taken: return "taken";
        case OsHotkeyStatus::PossiblyTaken: return "possibly_taken";
        case OsHotkeyStatus::Reserved: return "reserved";
        case OsHotkeyStatus::AltgrCharacter: return "altgr_character";
        case OsHotkeyStatus::StandardShortcut: return "standard_shortcut";
        case OsHotkeyStatus::NotCheckable: return "not_checkable";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new status is left out.
    return "not_checkable";
}

std::string_view hotkey_owner_kind_name(HotkeyOwnerKind kind) {
    switch (kind) {
        case HotkeyOwnerKind::System: return "system";
        case HotkeyOwnerKind::Shortcut: return "shortcut";
        case HotkeyOwnerKind::KnownApp: return "known_app";
        case HotkeyOwnerKind::Keyboard: return "keyboard";
        case HotkeyOwnerKind::Standard: return "standard";
        case HotkeyOwnerKind::Unknown: return "unknown";
    }
    return "unknown";
}

// The owner key is written even without an owner, as null, so readers find the same keys in each
// report. The ordered JSON type keeps insertion order, so the order of the assignments is the
// order in the output.
nlohmann::ordered_json os_hotkey_report_json(const OsHotkeyReport& report) {
    using json = nlohmann::ordered_json;
    json out = json::object();
    out["hotkey"] = report.hotkey;
    out["status"] = os_hotkey_status_name(report.status);
    if (report.owner) {
        json owner = json::object();
        owner["kind"] = hotkey_owner_kind_name(report.owner->kind);
        // Both branches are wrapped in json because the conditional operator needs one common type
        // for a string and a null.
        owner["name"] = report.owner->name ? json(*report.owner->name) : json(nullptr);
        owner["label_key"] = report.owner->label_key ? json(*report.owner->label_key) : json(nullptr);
        owner["confidence"] = report.owner->confidence == OwnerConfidence::Exact ? "exact" : "likely";
        owner["candidates"] = report.owner->candidates;
        out["owner"] = std::move(owner);
    } else {
        out["owner"] = nullptr;
    }
    out["is_conflict"] = report.is_conflict;
    out["ignored"] = report.ignored;
    out["alternatives"] = report.alternatives;
    return out;
}

// Collects what does not depend on a single hotkey, so that a scan over many hotkeys reads the
// shortcut files and the process list once. The AltGr lookup depends on the hotkey and is
// therefore left to gather_hotkey_evidence.
EnvironmentSnapshot take_environment_snapshot(const OsHotkeyEnvironment& env) {
    EnvironmentSnapshot snapshot;
    auto name = env.os_env_name();
    snapshot.name = std::move(name.name);
    snapshot.kind = name.kind;
    snapshot.system_shortcut_labels = env.system_shortcut_labels();
    snapshot.released_system_shortcuts = env.released_system_shortcuts();
    snapshot.shortcut_file_owners = env.scan_shortcut_files();
    snapshot.running_processes = env.scan_running_processes();
    return snapshot;
}

namespace {

std::vector<std::string> digits() {
    std::vector<std::string> out;
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    return out;
}

// Appends one row per key, all with the same label. One-character keys stay bare and longer names
// get angle brackets: with modifiers "<cmd>", the key "d" gives "<cmd>+d" and "space" gives
// "<cmd>+<space>". The modifiers must come without a trailing plus, because it is added here.
void add_rows(std::vector<ShortcutRow>& rows, std::string_view modifiers, const std::vector<std::string>& keys,
              std::string_view label) {
    for (const auto& key : keys) {
        std::string k = key.size() == 1 ? key : "<" + key + ">";
        rows.push_back({std::string(modifiers) + "+" + k, std::string(label)});
    }
}

// Rows with a label of their own are written out, and the rest are generated per modifier group
// under a general label. find_in returns the first match, so if a combination were listed twice,
// the earlier row would supply the label.
std::vector<ShortcutRow> build_windows_reserved() {
    std::vector<ShortcutRow> rows = {
        {"<cmd>+d", "os_fn.desktop"}, {"<cmd>+e", "os_fn.explorer"}, {"<cmd>+i", "os_fn.settings"},
        {"<cmd>+l", "os_fn.lock"},    {"<cmd>+r", "os_fn.run"},      {"<cmd>+v", "os_fn.clipboard_history"},
    };
    std::vector<std::string> cmd_keys;
    // The six letters skipped here already have their own rows above. A letter that gets a
    // specific row there should be added to this string too, otherwise the table holds it twice.
    for (char c = 'a'; c <= 'z'; ++c)
        if (std::string_view("deilrv").find(c) == std::string_view::npos) cmd_keys.emplace_back(1, c);
    for (const char* k : {",", ".", ";", "/", "-", "=", "`", "esc", "home", "pause", "print_screen", "space", "tab",
                          "up", "down", "left", "right"})
        cmd_keys.emplace_back(k);
    // The digits go into each of the Windows key groups built from a key list, except the one with
    // all four modifiers at the end.
    for (const auto& d : digits()) cmd_keys.push_back(d);
    add_rows(rows, "<cmd>", cmd_keys, "os_fn.windows_shortcut");

    rows.push_back({"<cmd>+<shift>+s", "os_fn.snipping"});
    std::vector<std::string> shift_keys = {"a", "m", "r", "t", "v", "space", "enter", "up", "down", "left", "right"};
    for (const auto& d : digits()) shift_keys.push_back(d);
    add_rows(rows, "<cmd>+<shift>", shift_keys, "os_fn.windows_shortcut");

    std::vector<std::string> ctrl_keys = {"c", "d", "f", "f4", "o", "n", "m", "q", "s", "v", "enter", "space",
                                          "left", "right"};
    for (const auto& d : digits()) ctrl_keys.push_back(d);
    add_rows(rows, "<cmd>+<ctrl>", ctrl_keys, "os_fn.windows_shortcut");

    std::vector<std::string> alt_keys = {"b", "d", "h", "k", "r", "g", "print_screen", "enter", "up", "down"};
    for (const auto& d : digits()) alt_keys.push_back(d);
    add_rows(rows, "<cmd>+<alt>", alt_keys, "os_fn.windows_shortcut");

    std::vector<std::string> ctrl_shift_keys = {"b"};
    for (const auto& d : digits()) ctrl_shift_keys.push_back(d);
    add_rows(rows, "<cmd>+<ctrl>+<shift>", ctrl_shift_keys, "os_fn.windows_shortcut");

    for (const char* k : {"<alt>+<tab>", "<ctrl>+<alt>+<tab>", "<alt>+<esc>"})
        rows.push_back({k, "os_fn.switch_windows"});
    rows.push_back({"<ctrl>+<esc>", "os_fn.start_menu"});
    rows.push_back({"<ctrl>+<shift>+<esc>", "os_fn.task_manager"});
    rows.push_back({"<ctrl>+<alt>+<delete>", "os_fn.security_screen"});
    rows.push_back({"<f12>", "os_fn.debugger"});
    add_rows(rows, "<cmd>+<ctrl>+<alt>+<shift>", {"w", "x", "p", "o", "t", "d", "n", "l", "y", "space"},
             "os_fn.office_key");
    return rows;
}

// Shortcuts that applications commonly handle themselves. The judgement consults them after all
// other evidence, so a row here never hides a reserved, taken or possibly taken result.
std::vector<ShortcutRow> build_standard() {
    return {
        {"<ctrl>+a", "os_fn.select_all"},
        {"<ctrl>+b", "os_fn.bold"},
        {"<ctrl>+c", "os_fn.copy"},
        {"<ctrl>+d", "os_fn.app_shortcut"},
        {"<ctrl>+f", "os_fn.find"},
        {"<ctrl>+h", "os_fn.replace"},
        {"<ctrl>+i", "os_fn.italic"},
        {"<ctrl>+k", "os_fn.app_shortcut"},
        {"<ctrl>+l", "os_fn.address_bar"},
        {"<ctrl>+n", "os_fn.new"},
        {"<ctrl>+o", "os_fn.open"},
        {"<ctrl>+p", "os_fn.print"},
        {"<ctrl>+r", "os_fn.refresh"},
        {"<ctrl>+s", "os_fn.save"},
        {"<ctrl>+t", "os_fn.new_tab"},
        {"<ctrl>+u", "os_fn.underline"},
        {"<ctrl>+v", "os_fn.paste"},
        {"<ctrl>+w", "os_fn.close_tab"},
        {"<ctrl>+x", "os_fn.cut"},
        {"<ctrl>+y", "os_fn.redo"},
        {"<ctrl>+z", "os_fn.undo"},
        {"<ctrl>+<shift>+n", "os_fn.app_shortcut"},
        {"<ctrl>+<shift>+t", "os_fn.reopen_tab"},
        {"<ctrl>+<shift>+v", "os_fn.paste_plain"},
        {"<ctrl>+<shift>+<space>", "os_fn.app_shortcut"},
        {"<ctrl>+<tab>", "os_fn.switch_tab"},
        {"<ctrl>+<shift>+<tab>", "os_fn.switch_tab"},
        {"<ctrl>+<page_up>", "os_fn.switch_tab"},
        {"<ctrl>+<page_down>", "os_fn.switch_tab"},
        {"<ctrl>+<f4>", "os_fn.close_tab"},
        {"<ctrl>+=", "os_fn.zoom"},
        {"<ctrl>+-", "os_fn.zoom"},
        {"<ctrl>+0", "os_fn.zoom"},
        {"<f1>", "os_fn.help"},
        {"<f2>", "os_fn.rename"},
        {"<f3>", "os_fn.app_shortcut"},
        {"<f4>", "os_fn.app_shortcut"},
        {"<f6>", "os_fn.app_shortcut"},
        {"<f7>", "os_fn.app_shortcut"},
        {"<f5>", "os_fn.refresh"},
        {"<f10>", "os_fn.menu_bar"},
        {"<f11>", "os_fn.fullscreen"},
        {"<shift>+<f10>", "os_fn.context_menu"},
        {"<alt>+<enter>", "os_fn.properties"},
        {"<alt>+<left>", "os_fn.back_forward"},
        {"<alt>+<right>", "os_fn.back_forward"},
        {"<alt>+d", "os_fn.address_bar"},
        {"<alt>+<space>", "os_fn.window_menu"},
        {"<alt>+<f4>", "os_fn.close_window"},
    };
}

// Each program has its process names and its hotkeys, split by whether a registration probe can
// notice them. The split matters in judge_os_hotkey: once a probe has run without reporting the
// hotkey as taken, visible entries are dropped and hidden ones still raise a suspicion. Process
// names are compared character by character, so they must be spelled exactly as the environment
// reports them.
std::vector<KnownHotkeyApp> build_known_apps() {
    auto visible = [](std::initializer_list<const char*> keys) {
        std::vector<KnownHotkeyEntry> out;
        for (const char* k : keys) out.push_back({k, true});
        return out;
    };
    auto hidden = [](std::initializer_list<const char*> keys) {
        std::vector<KnownHotkeyEntry> out;
        for (const char* k : keys) out.push_back({k, false});
        return out;
    };
    auto power = visible({"<alt>+<space>", "<cmd>+<shift>+/", "<cmd>+<ctrl>+`", "<cmd>+<shift>+`",
                          "<cmd>+<shift>+f", "<cmd>+<shift>+h"});
    // Adds Ctrl+1 to Ctrl+9; Ctrl+0 is not part of the range.
    for (char d = '1'; d <= '9'; ++d) power.push_back({std::string("<ctrl>+") + d, true});
    for (auto& e : hidden({"<cmd>+<shift>+c", "<cmd>+<shift>+t", "<cmd>+<ctrl>+t", "<cmd>+<shift>+v",
                           "<cmd>+<ctrl>+<alt>+v", "<ctrl>+<space>", "<cmd>+<ctrl>+<shift>+m", "<cmd>+<shift>+d",
                           "<cmd>+<alt>+p", "<cmd>+<ctrl>+<shift>+r", "<cmd>+<ctrl>+<shift>+t"}))
        power.push_back(e);
    return {
        {"PowerToys", {"powertoys.exe", "powertoys.powerlauncher.exe"}, power},
        {"Windows Terminal", {"windowsterminal.exe"}, visible({"<cmd>+`"})},
        {"Ditto", {"ditto.exe"}, visible({"<ctrl>+`"})},
        {"Flow Launcher", {"flow.launcher.exe"}, visible({"<alt>+<space>"})},
        {"ChatGPT", {"chatgpt.exe"}, visible({"<alt>+<space>"})},
        {"Microsoft Copilot", {"copilot.exe", "mscopilot.exe", "m365copilot.exe"}, visible({"<alt>+<space>"})},
        {"NVIDIA App",
         {"nvidia app.exe", "nvidia overlay.exe"},
         hidden({"<alt>+z", "<alt>+<f9>", "<alt>+<shift>+<f10>", "<alt>+<f1>", "<alt>+<f2>"})},
        {"DeepL", {"deepl.exe"}, hidden({"<cmd>+<ctrl>+c"})},
        {"1Password", {"1password.exe"}, hidden({"<ctrl>+<shift>+<space>", "<ctrl>+<shift>+l"})},
        {"KeePass", {"keepass.exe"}, hidden({"<ctrl>+<alt>+a", "<ctrl>+<alt>+<shift>+a"})},
        {"Webex",
         {"ciscocollabhost.exe"},
         hidden({"<ctrl>+<shift>+c", "<ctrl>+<alt>+a", "<ctrl>+d", "<ctrl>+<shift>+x", "<ctrl>+<alt>+p",
                 "<alt>+<shift>+s", "<ctrl>+<shift>+z", "<ctrl>+<shift>+q", "<alt>+<shift>+z", "<alt>+<shift>+x",
                 "<alt>+<shift>+r", "<ctrl>+<f6>", "<ctrl>+<alt>+<shift>+s"})},
    };
}

// Compares parsed forms, so the spelling of a table row need not equal the canonical text. A row
// that fails to parse matches nothing and raises no error, so a typing mistake in a table shows up
// only as a missing match.
bool row_matches(std::string_view row_text, const ParsedHotkey& hotkey) {
    auto row = domain::parse_hotkey_string(row_text);
    return row && *row == hotkey;
}

// Linear search that parses each row again until one matches. The result is a copy, so the caller
// does not depend on the table.
std::optional<ShortcutRow> find_in(const std::vector<ShortcutRow>& rows, const ParsedHotkey& hotkey) {
    for (const auto& row : rows)
        if (row_matches(row.hotkey, hotkey)) return row;
    return std::nullopt;
}

}  // namespace

// The kind is ignored, so each operating system gets the same rows. The static local is built once
// on the first call, and C++ makes that initialization safe across threads.
const std::vector<ShortcutRow>& reserved_shortcut_table(OsKind) {
    static const std::vector<ShortcutRow> rows = build_windows_reserved();
    return rows;
}

const std::vector<ShortcutRow>& standard_shortcut_table(OsKind) {
    static const std::vector<ShortcutRow> rows = build_standard();
    return rows;
}

// find_running_known_apps hands out pointers to elements of this vector, so it must never be
// changed or rebuilt after the first call.
const std::vector<KnownHotkeyApp>& known_hotkey_app_table(OsKind) {
    static const std::vector<KnownHotkeyApp> rows = build_known_apps();
    return rows;
}

std::optional<ShortcutRow> find_reserved_shortcut(OsKind kind, const ParsedHotkey& hotkey) {
    return find_in(reserved_shortcut_table(kind), hotkey);
}

std::optional<ShortcutRow> find_standard_shortcut(OsKind kind, const ParsedHotkey& hotkey) {
    return find_in(standard_shortcut_table(kind), hotkey);
}

// One running process out of a program's list is enough for it to count. The result has one
// element per matching hotkey entry, in table order: for Alt+Space with PowerToys and ChatGPT
// running, it holds PowerToys first and ChatGPT second.
std::vector<RunningKnownApp> find_running_known_apps(OsKind kind, const ParsedHotkey& hotkey,
                                                     const std::set<std::string>& running) {
    std::vector<RunningKnownApp> out;
    for (const auto& app : known_hotkey_app_table(kind)) {
        bool is_running = std::any_of(app.executables.begin(), app.executables.end(),
                                      [&](const std::string& exe) { return running.count(exe) > 0; });
        if (!is_running) continue;
        for (const auto& entry : app.hotkeys)
            if (row_matches(entry.hotkey, hotkey)) out.push_back({&app, entry});
    }
    return out;
}

// Only collects and does not decide, so several fields may be set at once and judge_os_hotkey
// settles which one counts. The probe result is passed in because a scan probes all its hotkeys in
// a single call.
HotkeyEvidence gather_hotkey_evidence(const EnvironmentSnapshot& snapshot, const ParsedHotkey& hotkey,
                                      ProbeStatus probe, const OsHotkeyEnvironment& env) {
    HotkeyEvidence evidence;
    evidence.running_apps = find_running_known_apps(snapshot.kind, hotkey, snapshot.running_processes);
    // The snapshot's maps and sets are searched by exact text, so they must be keyed by this same
    // canonical form or the lookups below find nothing.
    auto canonical = domain::format_hotkey(hotkey);
    if (auto it = snapshot.system_shortcut_labels.find(canonical); it != snapshot.system_shortcut_labels.end())
        evidence.system_label = it->second;
    evidence.released = snapshot.released_system_shortcuts.count(canonical) > 0;
    if (auto it = snapshot.shortcut_file_owners.find(canonical); it != snapshot.shortcut_file_owners.end())
        evidence.shortcut_owner = it->second;
    evidence.altgr_character = env.find_altgr_character(hotkey);
    evidence.probe = probe;
    return evidence;
}

namespace {

// Lists each program once, in the order found, even if several of its entries matched. With
// only_hidden set, entries that a probe would have noticed are left out.
std::vector<std::string> candidate_names(const std::vector<RunningKnownApp>& apps, bool only_hidden) {
    std::vector<std::string> names;
    for (const auto& found : apps) {
        if (only_hidden && found.entry.probe_visible) continue;
        if (std::find(names.begin(), names.end(), found.app->display_name) == names.end())
            names.push_back(found.app->display_name);
    }
    return names;
}

// Needs at least one name, since it reads the first; both callers check this. The first name
// becomes the owner's name, and the full list is added only when there is a choice. For Ctrl+Alt+A
// with KeePass and Webex running, the name is KeePass and the candidates are both.
HotkeyJudgement possibly_taken(std::vector<std::string> names) {
    HotkeyOwner owner{HotkeyOwnerKind::KnownApp, names.front(), std::nullopt, OwnerConfidence::Likely, {}};
    if (names.size() >= 2) owner.candidates = std::move(names);
    return {OsHotkeyStatus::PossiblyTaken, std::move(owner)};
}

}  // namespace

// The order of the checks is the rule: from certain knowledge about the system, through the probe
// and the running programs, down to mere convention. Moving a check changes the status of each
// hotkey that has more than one kind of evidence.
HotkeyJudgement judge_os_hotkey(const std::optional<ParsedHotkey>& hotkey, const HotkeyEvidence& evidence,
                                const EnvironmentSnapshot& snapshot) {
    if (!hotkey) return {OsHotkeyStatus::NotCheckable, std::nullopt};
    // A released shortcut skips only this table row. If the desktop itself reports a label for the
    // combination, the next check still makes it reserved.
    if (auto row = find_reserved_shortcut(snapshot.kind, *hotkey); row && !evidence.released)
        return {OsHotkeyStatus::Reserved,
                HotkeyOwner{HotkeyOwnerKind::System, snapshot.name, row->label_key, OwnerConfidence::Exact, {}}};
    if (evidence.system_label)
        return {OsHotkeyStatus::Reserved, HotkeyOwner{HotkeyOwnerKind::System, snapshot.name, evidence.system_label,
                                                      OwnerConfidence::Exact, {}}};
    // Comes before the probe result because a shortcut file names the owner exactly, while a probe
    // can only say that someone holds the combination.
    if (evidence.shortcut_owner)
        return {OsHotkeyStatus::Taken, HotkeyOwner{HotkeyOwnerKind::Shortcut, evidence.shortcut_owner, std::nullopt,
                                                   OwnerConfidence::Exact, {}}};
    // The probe proves that the hotkey is taken but not by whom, so all running programs known to
    // use it are considered, visible or hidden. A single one is named as the likely owner; with
    // none the owner is unknown, and with several it is unknown with the names as candidates.
    if (evidence.probe == ProbeStatus::Taken) {
        auto names = candidate_names(evidence.running_apps, false);
        if (names.size() == 1)
            return {OsHotkeyStatus::Taken,
                    HotkeyOwner{HotkeyOwnerKind::KnownApp, names.front(), std::nullopt, OwnerConfidence::Likely, {}}};
        if (names.empty())
            return {OsHotkeyStatus::Taken,
                    HotkeyOwner{HotkeyOwnerKind::Unknown, std::nullopt, std::nullopt, OwnerConfidence::Exact, {}}};
        return {OsHotkeyStatus::Taken, HotkeyOwner{HotkeyOwnerKind::Unknown, std::nullopt, std::nullopt,
                                                   OwnerConfidence::Likely, std::move(names)}};
    }
    // Without a probe, any running program known to use the hotkey is a suspect.
    if (evidence.probe == ProbeStatus::NotProbed) {
        if (auto names = candidate_names(evidence.running_apps, false); !names.empty())
            return possibly_taken(std::move(names));
    } else {
        // Here a probe ran and did not report the hotkey as taken, so a visible entry cannot be in
        // use and only hidden ones remain. Example: for Alt+Space with PowerToys running, the
        // visible entry is dropped, and unless there is an AltGr character the standard row for
        // the window menu decides.
        if (auto names = candidate_names(evidence.running_apps, true); !names.empty())
            return possibly_taken(std::move(names));
    }
    // The owner's name carries the character that the keyboard layout types with this combination.
    if (evidence.altgr_character)
        return {OsHotkeyStatus::AltgrCharacter, HotkeyOwner{HotkeyOwnerKind::Keyboard, evidence.altgr_character,
                                                            std::nullopt, OwnerConfidence::Exact, {}}};
    if (auto row = find_standard_shortcut(snapshot.kind, *hotkey))
        return {OsHotkeyStatus::StandardShortcut,
                HotkeyOwner{HotkeyOwnerKind::Standard, std::nullopt, row->label_key, OwnerConfidence::Exact, {}}};
    // Finding nothing proves little when no probe ran, so the hotkey is called free only after a
    // probe.
    if (evidence.probe == ProbeStatus::NotProbed) return {OsHotkeyStatus::NotCheckable, std::nullopt};
    return {OsHotkeyStatus::Free, std::nullopt};
}

// Only the list entries are brought into canonical form. The text must already be canonical,
// otherwise an ignored hotkey goes unrecognized.
bool is_hotkey_ignored(const std::vector<std::string>& ignore_list, std::string_view text) {
    return std::any_of(ignore_list.begin(), ignore_list.end(),
                       [&](const std::string& entry) { return domain::canonical_hotkey_form(entry) == text; });
}

}  // namespace qvx::application::hotkey_conflicts
