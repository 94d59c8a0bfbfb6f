/*
 * Takes the hotkeys configured in settings and actions through collection, the full scan and the
 * check of a single chord. The first tests use a fake environment and look at order, conflict
 * counts and alternatives. The later ones run the real Linux environment on temporary process and
 * config directories, with a fake probe and a clock moved by hand. There the process list and
 * desktop bindings are cached for thirty seconds, unless a scan is told to refresh.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "application/hotkey_conflicts/conflict_scan.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/os_hotkey_env/linux_hotkey_environment.hpp"
#include "platform/fake/fake_hotkey_probe.hpp"
#include "support/fake_os_hotkey_env.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::application::hotkey_conflicts {
namespace {

namespace fs = std::filesystem;
using infrastructure::os_hotkey_env::LinuxOsHotkeyEnvironment;

// Creates the parent directories first, because opening an ofstream does not; without them the
// write would fail silently and the test would see no file.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

domain::ActionDefinition action(std::string id, std::optional<std::string> hotkey, bool enabled = true) {
    domain::ActionDefinition a;
    a.id = id;
    a.name = "Action " + id;
    a.enabled = enabled;
    a.direct_hotkey = std::move(hotkey);
    return a;
}

TEST(HotkeyConflictScan, CollectsTheConfiguredTriggersInOrder) {
    config::SettingsSchema settings;
    // Padded on purpose: the expected list below has this hotkey trimmed, while the blank chat
    // hotkey is missing from it altogether.
    settings.pause_hotkey = "  <ctrl>+<alt>+p  ";
    settings.chat_hotkey = "   ";
    auto voice = action("voice", "<ctrl>+<alt>+1");
    voice.mode = domain::ActionMode::AudioGeneration;
    voice.audio_gen_config = domain::AudioGenConfig{};
    voice.audio_gen_config->generation_type = domain::AudioGenerationType::VoiceChanger;
    // Copied after the audio config is filled in, so the two actions share mode and hotkey and the
    // generation type alone decides that "speech" is collected and "voice" is not.
    auto speech = voice;
    speech.id = "speech";
    speech.name = "Action speech";
    speech.audio_gen_config->generation_type = domain::AudioGenerationType::TextToSpeech;
    std::vector<domain::ActionDefinition> actions = {action("a", "<ctrl>+<alt>+a"), action("off", "<ctrl>+k", false),
                                                     action("blank", " "), voice, speech};
    auto shortcuts = collect_configured_shortcuts(settings, actions);
    std::vector<std::string> got;
    // The target is dumped in front of the hotkey so that one string comparison covers kind, id,
    // name and order. The hotkey text is trimmed but not made canonical: <ctrl>+<shift>+<alt>+v
    // keeps its modifier order.
    for (const auto& s : shortcuts) got.push_back(hotkey_target_json(s.target).dump() + " " + s.hotkey);
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"kind":"main_trigger"} <ctrl>+<shift>+<alt>+v)",
                       R"({"kind":"prompt_library"} <ctrl>+<shift>+<alt>+b)",
                       R"({"kind":"repaste"} <ctrl>+<shift>+<alt>+h)",
                       R"({"kind":"pause"} <ctrl>+<alt>+p)",
                       R"({"kind":"action","id":"a","name":"Action a"} <ctrl>+<alt>+a)",
                       R"({"kind":"action","id":"speech","name":"Action speech"} <ctrl>+<alt>+1)",
                   }));
}

TEST(HotkeyConflictScan, EntriesForEveryHotkeyCountingConflictsTheUserDidNotIgnore) {
    testing::FakeOsHotkeyEnvironment env;
    env.taken = {"<ctrl>+<alt>+a"};
    config::SettingsSchema settings;
    settings.repaste_hotkey = "<ctrl>+c";                // standard, ignored below
    settings.chat_hotkey = "<ctrl>+<alt>+a";             // the same chord twice
    settings.pause_hotkey = "<ctrl>+<bogus>";            // does not parse
    settings.hotkey_conflict_ignored = {"<ctrl>+c", "<ctrl>+<bogus>"};
    auto report = scan_configured_hotkeys(settings, {action("x", "<ctrl>+<alt>+a")}, env, true);
    // The final true argument asks for a refresh, which resets the environment once for the whole
    // scan and not once per hotkey.
    EXPECT_EQ(env.resets, 1);
    auto json = hotkey_conflict_report_json(report);
    ASSERT_EQ(json["entries"].size(), 6u);
    std::vector<std::string> statuses;
    for (const auto& e : json["entries"]) statuses.push_back(e["report"]["status"]);
    // The entries come as main trigger, prompt library, chat, repaste, pause, then the action.
    // Chat and the action share one chord, and each gets its own "taken" entry.
    EXPECT_EQ(statuses, (std::vector<std::string>{"free", "free", "taken", "standard_shortcut", "not_checkable",
                                                  "taken"}));
    EXPECT_EQ(json["conflict_count"], 2);  // the two takings; the ignored standard shortcut is left out
    const auto& ignored = json["entries"][3]["report"];
    // Ignoring does not change the judgement: the entry is still marked as a conflict, but it is
    // not counted and gets no alternatives.
    EXPECT_TRUE(ignored["is_conflict"].get<bool>());
    EXPECT_TRUE(ignored["ignored"].get<bool>());
    EXPECT_TRUE(ignored["alternatives"].empty());
    const auto& unparsed = json["entries"][4]["report"];
    // A hotkey that does not parse keeps its raw text, and the ignore list can still match it by
    // that text. It is no conflict, because nothing could be checked.
    EXPECT_EQ(unparsed["hotkey"], "<ctrl>+<bogus>");
    EXPECT_TRUE(unparsed["ignored"].get<bool>());
    EXPECT_FALSE(unparsed["is_conflict"].get<bool>());
    // The alternatives avoid every configured hotkey.
    for (std::size_t i : {2u, 5u}) {
        // Entries 2 and 5 are the two "taken" ones, for chat and for the action.
        const auto& alts = json["entries"][i]["report"]["alternatives"];
        EXPECT_EQ(alts.size(), 3u);
        for (const auto& alt : alts) {
            for (const auto& e : json["entries"]) EXPECT_NE(alt, e["report"]["hotkey"]);
        }
    }
}

TEST(HotkeyConflictScan, CheckLeavesOutTheEditedTriggersOwnValue) {
    testing::FakeOsHotkeyEnvironment env;
    config::SettingsSchema settings;
    // <ctrl>+<alt>+<shift>+b is the prompt-library hotkey and the first suggestion.
    auto blank = check_hotkey(settings, {}, env, "  ", std::nullopt);
    EXPECT_EQ(blank.hotkey, "");
    EXPECT_EQ(blank.status, OsHotkeyStatus::NotCheckable);
    // A blank hotkey still gets suggestions. The fresh list starts b, f, g, h, j; b belongs to the
    // prompt library and h to repaste in the default settings, which leaves f, g and j.
    EXPECT_EQ(blank.alternatives, (std::vector<std::string>{"<ctrl>+<alt>+<shift>+f", "<ctrl>+<alt>+<shift>+g",
                                                            "<ctrl>+<alt>+<shift>+j"}));
    // The last argument is the value now held by the trigger being edited. It no longer counts as
    // in use, so b is offered first again, even though the modifiers are written in another order
    // here.
    auto own = check_hotkey(settings, {}, env, "", std::string("<ctrl>+<shift>+<alt>+b"));
    EXPECT_EQ(own.alternatives.front(), "<ctrl>+<alt>+<shift>+b");

    env.taken = {"<ctrl>+<alt>+<shift>+v"};
    auto main = check_hotkey(settings, {}, env, "<ctrl>+<shift>+<alt>+v", std::string("<ctrl>+<shift>+<alt>+v"));
    EXPECT_EQ(main.status, OsHotkeyStatus::Taken);
    // Leaving the trigger's own value out of the hotkeys in use must not make the chord under test
    // its own replacement.
    for (const auto& alt : main.alternatives) EXPECT_NE(alt, "<ctrl>+<alt>+<shift>+v");
    auto bad = check_hotkey(settings, {}, env, "<ctrl>+a+b", std::nullopt);
    EXPECT_EQ(bad.status, OsHotkeyStatus::NotCheckable);
    EXPECT_EQ(bad.hotkey, "<ctrl>+a+b");
}

// Builds the real Linux environment on controlled input. The two lambdas capture this, so the
// fixture must stay where it was built. The environment is declared last and therefore destroyed
// first, before the counter, the grab list and the directories it reads.
struct LinuxEnvFixture {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<platform::fake::FakeHotkeyProbe> probe = std::make_shared<platform::fake::FakeHotkeyProbe>();
    testing::TempDir proc, config;
    int desktop_reads = 0;
    std::vector<std::string> own;
    std::unique_ptr<LinuxOsHotkeyEnvironment> env;

    LinuxEnvFixture() {
        write(proc.path() / "10/comm", "1password.exe\n");
        write(config.path() / "openbox/rc.xml",
              R"(<openbox_config><keyboard><keybind key="C-A-t"><action name="Execute"><command>xterm</command></action></keybind></keyboard></openbox_config>)");
        infrastructure::os_hotkey_env::LinuxHotkeyEnvironmentOptions options;
        options.clock = clock;
        options.probe = probe;
        // Points the process scan at the temporary directory, so programs running on the test
        // machine cannot change a result.
        options.proc_root = proc.path();
        // Two desktops separated by a colon; the tests expect bindings from both the GNOME command
        // output and the Openbox file.
        options.desktop.current_desktop = "GNOME:Openbox";
        options.desktop.config_home = config.path();
        // Stands in for the desktop's settings command. Only the list-schemas call is counted, so
        // one full read of the bindings adds exactly one to desktop_reads, however many further
        // calls it makes.
        options.desktop.run = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
            if (argv.at(1) == "list-schemas") {
                ++desktop_reads;
                return "org.gnome.desktop.wm.keybindings\n";
            }
            return "org.gnome.desktop.wm.keybindings switch-to-workspace-2 ['<Control><Alt>2']\n";
        };
        // Reads the member at call time, so a test can change the list after the environment has
        // been built.
        options.own_grabs = [this] { return own; };
        env = std::make_unique<LinuxOsHotkeyEnvironment>(std::move(options));
    }
};

TEST(LinuxHotkeyEnvironment, SlowScansAreCachedForThirtySeconds) {
    LinuxEnvFixture f;
    config::SettingsSchema settings;
    auto actions = infrastructure::catalogs::default_action_set(std::nullopt);
    // With false the scan may use cached data; this first one finds none and fills the caches.
    auto first = scan_configured_hotkeys(settings, actions, *f.env, false);
    auto expected = collect_configured_shortcuts(settings, actions);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(first.entries.size(), expected.size());
    // One desktop read serves all entries of the scan.
    EXPECT_EQ(f.desktop_reads, 1);

    write(f.proc.path() / "11/comm", "keepass.exe\n");
    // At 29 seconds the old data still holds: the new program is not seen, although its file is
    // already there.
    f.clock->sleep_for(std::chrono::seconds(29));
    scan_configured_hotkeys(settings, actions, *f.env, false);
    EXPECT_EQ(f.desktop_reads, 1);
    EXPECT_FALSE(f.env->scan_running_processes().count("keepass.exe"));

    // Brings the total to exactly 30 seconds, at which point the caches have expired and both the
    // bindings and the process list are read again.
    f.clock->sleep_for(std::chrono::seconds(1));
    scan_configured_hotkeys(settings, actions, *f.env, false);
    EXPECT_EQ(f.desktop_reads, 2);
    EXPECT_TRUE(f.env->scan_running_processes().count("keepass.exe"));

    // forceRefresh scans anew at once; a check right after uses the fresh caches.
    write(f.proc.path() / "12/comm", "ditto.exe\n");
    scan_configured_hotkeys(settings, actions, *f.env, true);
    EXPECT_EQ(f.desktop_reads, 3);
    // The probe names chords without angle brackets, unlike the hotkey text passed to the check
    // below.
    f.probe->set_taken({"ctrl+`"});
    auto check = check_hotkey(settings, actions, *f.env, "<ctrl>+`", std::nullopt);
    EXPECT_EQ(check.status, OsHotkeyStatus::Taken);
    ASSERT_TRUE(check.owner);
    // The clock has not moved since the last timed refresh, so this program is known only because
    // the forced scan read the process list again.
    EXPECT_EQ(check.owner->name, "Ditto");
    EXPECT_EQ(f.desktop_reads, 3);
}

TEST(LinuxHotkeyEnvironment, DesktopBindingsProgramsAndOwnGrabs) {
    LinuxEnvFixture f;
    config::SettingsSchema settings;
    auto openbox = check_hotkey(settings, {}, *f.env, "<ctrl>+<alt>+t", std::nullopt);
    ASSERT_TRUE(openbox.owner);
    EXPECT_EQ(openbox.status, OsHotkeyStatus::Reserved);
    // The Openbox key "C-A-t" is read as <ctrl>+<alt>+t and gets the general system label.
    EXPECT_EQ(openbox.owner->label_key, "os_fn.system_shortcut");
    auto gnome = check_hotkey(settings, {}, *f.env, "<ctrl>+<alt>+2", std::nullopt);
    ASSERT_TRUE(gnome.owner);
    // The GNOME binding switch-to-workspace-2 has a label of its own instead of the general one.
    EXPECT_EQ(gnome.owner->label_key, "os_fn.workspaces");
    EXPECT_EQ(gnome.owner->name, "Linux");

    auto password = check_hotkey(settings, {}, *f.env, "<ctrl>+<shift>+l", std::nullopt);
    // The fixture's process 10 is 1password.exe. The probe does not report the chord as taken, but
    // this program's entry is hidden from the probe, so the doubt remains.
    EXPECT_EQ(password.status, OsHotkeyStatus::PossiblyTaken);

    // A chord held by another client is taken; the program's own grab is not counted.
    f.probe->set_taken({"ctrl+alt+shift+v", "ctrl+alt+k"});
    // Without this entry the first chord would be judged "taken", since the probe reports it just
    // like ctrl+alt+k.
    f.own = {"<ctrl>+<alt>+<shift>+v"};
    EXPECT_EQ(check_hotkey(settings, {}, *f.env, "<ctrl>+<alt>+<shift>+v", std::nullopt).status,
              OsHotkeyStatus::Free);
    auto taken = check_hotkey(settings, {}, *f.env, "<ctrl>+<alt>+k", std::nullopt);
    EXPECT_EQ(taken.status, OsHotkeyStatus::Taken);
    EXPECT_EQ(taken.alternatives.size(), 3u);

    f.probe->set_character("ctrl+alt+e", "€");
    auto euro = check_hotkey(settings, {}, *f.env, "<ctrl>+<alt>+e", std::nullopt);
    EXPECT_EQ(euro.status, OsHotkeyStatus::AltgrCharacter);
    EXPECT_EQ(euro.owner->name, "€");
    // Adding cmd makes it a different chord from the one that types a character, so the lookup
    // finds nothing.
    EXPECT_FALSE(f.env->find_altgr_character(*domain::parse_hotkey_string("<cmd>+<ctrl>+<alt>+e")));
}

}  // namespace
}  // namespace qvx::application::hotkey_conflicts
