/*
 * Holds the data that passes through the judgement of a hotkey: a snapshot and a probe result
 * become evidence, evidence becomes a judgement, and the callers turn that into a report with
 * alternatives. Snapshot and evidence are plain values that the functions read without changing,
 * so one snapshot can serve many hotkeys.
 */
#pragma once
// The rules that judge one hotkey against the desktop: the status values, the
// owner record, the order in which the evidence is weighed, and the built-in
// tables (reserved system shortcuts, standard application shortcuts, programs
// known to use hotkeys).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/hotkey_forms.hpp"
#include "infrastructure/os_hotkey_env/os_hotkey_environment.hpp"

namespace qvx::application::hotkey_conflicts {

using infrastructure::os_hotkey_env::OsHotkeyEnvironment;
using infrastructure::os_hotkey_env::OsKind;
using infrastructure::os_hotkey_env::ProbeStatus;

enum class OsHotkeyStatus { Free = 0, Taken, PossiblyTaken, Reserved, AltgrCharacter, StandardShortcut, NotCheckable };
enum class HotkeyOwnerKind { System, Shortcut, KnownApp, Keyboard, Standard, Unknown };
// Exact also accompanies an unknown owner when no program is suspected; Likely marks a guess based
// on running programs.
enum class OwnerConfidence { Exact, Likely };

std::string_view os_hotkey_status_name(OsHotkeyStatus status);
std::string_view hotkey_owner_kind_name(HotkeyOwnerKind kind);

struct HotkeyOwner {
    HotkeyOwnerKind kind = HotkeyOwnerKind::Unknown;
    // Depending on the kind, this is the environment's name, the shortcut's owner, a program or
    // the AltGr character. Standard and unknown owners have none.
    std::optional<std::string> name;
    std::optional<std::string> label_key;
    OwnerConfidence confidence = OwnerConfidence::Exact;
    // Filled only when two or more running programs come into question.
    std::vector<std::string> candidates;
    bool operator==(const HotkeyOwner&) const = default;
};

struct OsHotkeyReport {
    std::string hotkey;
    OsHotkeyStatus status = OsHotkeyStatus::NotCheckable;
    std::optional<HotkeyOwner> owner;
    bool is_conflict = false;
    bool ignored = false;
    // Stays empty for ignored hotkeys and for those that are not conflicts, except when an empty
    // hotkey is checked and gets free suggestions.
    std::vector<std::string> alternatives;
};

nlohmann::ordered_json os_hotkey_report_json(const OsHotkeyReport& report);

// The maps and the set of released shortcuts are searched by canonical hotkey text, the processes
// by exact executable name.
struct EnvironmentSnapshot {
    std::string name;
    OsKind kind = OsKind::Linux;
    std::map<std::string, std::string> system_shortcut_labels;
    std::set<std::string> released_system_shortcuts;
    std::map<std::string, std::string> shortcut_file_owners;
    std::set<std::string> running_processes;
};

EnvironmentSnapshot take_environment_snapshot(const OsHotkeyEnvironment& env);

struct ShortcutRow {
    std::string hotkey;
    std::string label_key;
};

struct KnownHotkeyEntry {
    std::string hotkey;
    // True if a registration probe would notice this hotkey while the program holds it.
    bool probe_visible = false;
};

struct KnownHotkeyApp {
    std::string display_name;
    std::vector<std::string> executables;
    std::vector<KnownHotkeyEntry> hotkeys;
};

// The tables for an operating-system kind. The Linux environment keeps the
// Windows rows: they speak of keys and programs, and the desktop's own
// bindings come in through the system shortcut labels.
const std::vector<ShortcutRow>& reserved_shortcut_table(OsKind kind);
const std::vector<ShortcutRow>& standard_shortcut_table(OsKind kind);
const std::vector<KnownHotkeyApp>& known_hotkey_app_table(OsKind kind);

std::optional<ShortcutRow> find_reserved_shortcut(OsKind kind, const domain::ParsedHotkey& hotkey);
std::optional<ShortcutRow> find_standard_shortcut(OsKind kind, const domain::ParsedHotkey& hotkey);

struct RunningKnownApp {
    // Points into the static table of known programs, is not owned and stays valid until the
    // program ends.
    const KnownHotkeyApp* app = nullptr;
    KnownHotkeyEntry entry;
};
std::vector<RunningKnownApp> find_running_known_apps(OsKind kind, const domain::ParsedHotkey& hotkey,
                                                     const std::set<std::string>& running);

struct HotkeyEvidence {
    std::vector<RunningKnownApp> running_apps;
    std::optional<std::string> system_label;
    std::optional<std::string> shortcut_owner;
    std::optional<std::string> altgr_character;
    ProbeStatus probe = ProbeStatus::NotProbed;
    bool released = false;
};

HotkeyEvidence gather_hotkey_evidence(const EnvironmentSnapshot& snapshot, const domain::ParsedHotkey& hotkey,
                                      ProbeStatus probe, const OsHotkeyEnvironment& env);

struct HotkeyJudgement {
    OsHotkeyStatus status = OsHotkeyStatus::NotCheckable;
    std::optional<HotkeyOwner> owner;
};

// An empty hotkey gives NotCheckable without an owner, whatever the evidence says.
HotkeyJudgement judge_os_hotkey(const std::optional<domain::ParsedHotkey>& hotkey, const HotkeyEvidence& evidence,
                                const EnvironmentSnapshot& snapshot);

bool is_hotkey_ignored(const std::vector<std::string>& ignore_list, std::string_view text);

// Ignored hotkeys still count as conflicts here; callers apply the ignore list separately.
inline bool is_conflict_status(OsHotkeyStatus status) {
    return status != OsHotkeyStatus::Free && status != OsHotkeyStatus::NotCheckable;
}

}  // namespace qvx::application::hotkey_conflicts
