/*
 * Runs hotkeys through the whole judging path: the environment snapshot, the evidence for one
 * chord, the judgement and finally the report JSON. A table of cases fixes which evidence wins
 * when several kinds apply, with a fake environment supplying bindings, processes and AltGr
 * characters. Further tests guard the built-in shortcut tables against duplicates, the key order
 * of the report and the matching of the ignore list.
 */
#include <gtest/gtest.h>

#include "application/hotkey_conflicts/conflict_rules.hpp"
#include "support/fake_os_hotkey_env.hpp"

namespace qvx::application::hotkey_conflicts {
namespace {

using testing::FakeOsHotkeyEnvironment;

// One row of the table test. When owner_kind is empty the report must have a null owner, and the
// four owner fields after it are not compared.
struct JudgeCase {
    std::string label;
    std::string hotkey;
    ProbeStatus probe;
    std::set<std::string> processes;
    std::string expected_status;
    std::string owner_kind;  // "" = no owner
    std::optional<std::string> owner_name = std::nullopt;
    std::optional<std::string> owner_label = std::nullopt;
    // Rows that name a program from the process list override this with "likely", since a running
    // program is only a hint that it holds the chord.
    std::string confidence = "exact";
    // Filled in only where two running programs list the same chord; a single match leaves it
    // empty.
    std::vector<std::string> candidates = {};
};

struct JudgeFixture {
    FakeOsHotkeyEnvironment env;
    JudgeFixture() {
        env.labels["<ctrl>+<alt>+t"] = "os_fn.terminal";
        env.shortcut_files["<ctrl>+<alt>+q"] = "Quick Notes";
        env.altgr["<ctrl>+<alt>+e"] = "€";
        // Cancels the reserved row for this chord, so with a free probe it is judged "free"
        // instead of "reserved".
        env.released.insert("<cmd>+d");
    }
};

// Follows one text from parsing to JSON. Text that does not parse keeps default evidence, is still
// judged, and appears in the report as it was typed instead of in canonical form.
nlohmann::ordered_json judge_text(JudgeFixture& f, const std::string& text, ProbeStatus probe,
                                  const std::set<std::string>& processes) {
    // Must come before the snapshot, so that the snapshot and the evidence see the same process
    // list.
    f.env.processes = processes;
    auto snapshot = take_environment_snapshot(f.env);
    auto parsed = domain::parse_hotkey_string(text);
    HotkeyEvidence evidence;
    if (parsed) evidence = gather_hotkey_evidence(snapshot, *parsed, probe, f.env);
    auto judgement = judge_os_hotkey(parsed, evidence, snapshot);
    OsHotkeyReport report;
    report.hotkey = parsed ? domain::format_hotkey(*parsed) : text;
    report.status = judgement.status;
    report.owner = judgement.owner;
    return os_hotkey_report_json(report);
}

TEST(HotkeyConflictRules, JudgesEachStatusInTheOrderOfTheEvidence) {
    const auto F = ProbeStatus::Free, T = ProbeStatus::Taken, N = ProbeStatus::NotProbed, X = ProbeStatus::Failed;
    // Read the rows as a ranking. Reserved rows win over the probe: <cmd>+l stays "reserved"
    // though the probe says free. The probe wins over the standard table: <ctrl>+c is "taken" when
    // the probe says so. A free probe rules out a program whose entry is probe-visible, so
    // <alt>+<space> with flow.launcher.exe falls to "standard_shortcut", but it cannot rule out a
    // hidden entry, so <ctrl>+<shift>+l with 1password.exe stays "possibly_taken".
    const std::vector<JudgeCase> cases = {
        {"unparseable", "<ctrl>+a+b", F, {}, "not_checkable", ""},
        {"unknown key", "<ctrl>+<nosuchkey>", F, {}, "not_checkable", ""},
        {"reserved beats a free probe", "<cmd>+l", F, {}, "reserved", "system", "Linux", "os_fn.lock"},
        {"reserved generic row", "<cmd>+<shift>+5", T, {}, "reserved", "system", "Linux", "os_fn.windows_shortcut"},
        {"modifier order of rows is irrelevant", "<shift>+<ctrl>+<esc>", F, {}, "reserved", "system", "Linux",
         "os_fn.task_manager"},
        {"released row falls through", "<cmd>+d", F, {}, "free", ""},
        {"desktop binding", "<ctrl>+<alt>+t", F, {}, "reserved", "system", "Linux", "os_fn.terminal"},
        {"shortcut file whatever the probe", "<ctrl>+<alt>+q", F, {}, "taken", "shortcut", "Quick Notes"},
        {"taken, one known program", "<alt>+<space>", T, {"flow.launcher.exe"}, "taken", "known_app",
         "Flow Launcher", std::nullopt, "likely"},
        {"taken, several known programs", "<alt>+<space>", T, {"powertoys.exe", "chatgpt.exe"}, "taken", "unknown",
         std::nullopt, std::nullopt, "likely", {"PowerToys", "ChatGPT"}},
        {"taken, nobody known", "<alt>+<space>", T, {}, "taken", "unknown"},
        {"probe-visible entry and free probe", "<alt>+<space>", F, {"flow.launcher.exe"}, "standard_shortcut",
         "standard", std::nullopt, "os_fn.window_menu"},
        {"hidden entry and free probe", "<ctrl>+<shift>+l", F, {"1password.exe"}, "possibly_taken", "known_app",
         "1Password", std::nullopt, "likely"},
        {"hidden entry and failed probe", "<ctrl>+<shift>+l", X, {"1password.exe"}, "possibly_taken", "known_app",
         "1Password", std::nullopt, "likely"},
        {"not probed, visible entry", "<alt>+<space>", N, {"chatgpt.exe"}, "possibly_taken", "known_app", "ChatGPT",
         std::nullopt, "likely"},
        {"not probed, two programs", "<alt>+<space>", N, {"chatgpt.exe", "flow.launcher.exe"}, "possibly_taken",
         "known_app", "Flow Launcher", std::nullopt, "likely", {"Flow Launcher", "ChatGPT"}},
        {"program listed twice is named once", "<ctrl>+<alt>+a", N, {"ciscocollabhost.exe"}, "possibly_taken",
         "known_app", "Webex", std::nullopt, "likely"},
        {"altgr character", "<ctrl>+<alt>+e", F, {}, "altgr_character", "keyboard", "€"},
        {"standard shortcut", "<ctrl>+c", F, {}, "standard_shortcut", "standard", std::nullopt, "os_fn.copy"},
        {"probe weighed before the standard table", "<ctrl>+c", T, {}, "taken", "unknown"},
        {"not probed and nothing else", "<ctrl>+<alt>+<shift>+j", N, {}, "not_checkable", ""},
        {"free", "<ctrl>+<alt>+<shift>+j", F, {}, "free", ""},
        {"failed probe and nothing else", "<ctrl>+<alt>+<shift>+j", X, {}, "free", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each row keeps the process list of one case out of the next.
        JudgeFixture f;
        auto json = judge_text(f, c.hotkey, c.probe, c.processes);
        EXPECT_EQ(json["status"], c.expected_status);
        if (c.owner_kind.empty()) {
            EXPECT_TRUE(json["owner"].is_null());
            // The remaining checks index into the owner object, which does not exist here.
            continue;
        }
        ASSERT_TRUE(json["owner"].is_object());
        const auto& owner = json["owner"];
        EXPECT_EQ(owner["kind"], c.owner_kind);
        // A missing name or label is expected as JSON null.
        EXPECT_EQ(owner["name"], c.owner_name ? nlohmann::ordered_json(*c.owner_name) : nullptr);
        EXPECT_EQ(owner["label_key"], c.owner_label ? nlohmann::ordered_json(*c.owner_label) : nullptr);
        EXPECT_EQ(owner["confidence"], c.confidence);
        EXPECT_EQ(owner["candidates"], nlohmann::ordered_json(c.candidates));
    }
}

TEST(HotkeyConflictRules, TablesHaveTheirRowCountsAndNoOverlap) {
    const auto& reserved = reserved_shortcut_table(OsKind::Linux);
    const auto& standard = standard_shortcut_table(OsKind::Linux);
    // The counts are exact, so adding or removing a table row means changing the number here as
    // well.
    EXPECT_EQ(reserved.size(), 147u);
    EXPECT_EQ(standard.size(), 49u);
    EXPECT_EQ(known_hotkey_app_table(OsKind::Linux).size(), 11u);
    // Shared by both loops below, so it catches a repeat inside one table as well as a chord
    // listed in both.
    std::set<std::string> seen;
    for (const auto& row : reserved) {
        auto parsed = domain::parse_hotkey_string(row.hotkey);
        // Has to be an ASSERT, because the next line dereferences the parsed value.
        ASSERT_TRUE(parsed) << row.hotkey;
        // The canonical form is inserted, so <shift>+<ctrl>+<esc> and <ctrl>+<shift>+<esc> would
        // count as the same chord.
        EXPECT_TRUE(seen.insert(domain::format_hotkey(*parsed)).second) << row.hotkey;
    }
    for (const auto& row : standard) {
        auto parsed = domain::parse_hotkey_string(row.hotkey);
        ASSERT_TRUE(parsed) << row.hotkey;
        EXPECT_TRUE(seen.insert(domain::format_hotkey(*parsed)).second) << row.hotkey;
    }
    // Program hotkeys need only parse. They may overlap the tables above and each other:
    // <alt>+<space> is a standard shortcut and is also listed by several programs.
    for (const auto& app : known_hotkey_app_table(OsKind::Linux))
        for (const auto& entry : app.hotkeys) EXPECT_TRUE(domain::parse_hotkey_string(entry.hotkey)) << entry.hotkey;
}

TEST(HotkeyConflictRules, ReportJsonKeepsItsKeyOrder) {
    OsHotkeyReport report;
    report.hotkey = "<ctrl>+c";
    report.status = OsHotkeyStatus::StandardShortcut;
    report.owner = HotkeyOwner{HotkeyOwnerKind::Standard, std::nullopt, "os_fn.copy", OwnerConfidence::Exact, {}};
    report.is_conflict = true;
    report.alternatives = {"<ctrl>+<alt>+c"};
    // Comparing the dumped text fixes the order of the keys. It also shows that a missing name is
    // written as null and that "ignored" is written even when it was never set.
    EXPECT_EQ(os_hotkey_report_json(report).dump(),
              R"({"hotkey":"<ctrl>+c","status":"standard_shortcut","owner":{"kind":"standard","name":null,)"
              R"("label_key":"os_fn.copy","confidence":"exact","candidates":[]},"is_conflict":true,"ignored":false,)"
              R"("alternatives":["<ctrl>+<alt>+c"]})");
}

TEST(HotkeyConflictRules, IgnoreListComparesCanonicalForms) {
    // The first entry parses, so modifier order and letter case do not matter. The second has two
    // plain keys and does not parse; it is compared as text with the outer spaces trimmed.
    const std::vector<std::string> ignored = {"<shift>+<ctrl>+K", " <alt>+a+b "};
    EXPECT_TRUE(is_hotkey_ignored(ignored, "<ctrl>+<shift>+k"));
    EXPECT_TRUE(is_hotkey_ignored(ignored, "<alt>+a+b"));
    // The modifiers must agree in full: leaving out shift makes it a different chord.
    EXPECT_FALSE(is_hotkey_ignored(ignored, "<ctrl>+k"));
}

}  // namespace
}  // namespace qvx::application::hotkey_conflicts
