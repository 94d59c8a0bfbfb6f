// The whole program on the fakes: the tray, the close button, quitting and
// restarting, start at log-in and the settings commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.hpp"
#include "lib/run.hpp"
#include "platform/autostart.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

using json = nlohmann::ordered_json;
using platform::WindowEventKind;
using platform::fake::FakeTray;
using platform::fake::FakeWindowSystem;
namespace fs = std::filesystem;

// Keeps handles to the fakes it gives the program, so a test can click the tray while the program
// runs and read the relaunch arguments afterwards.
class Shell : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        tray = std::make_shared<FakeTray>();
        // Both autostart folders lie under the test's home and the executable path is fixed, so
        // the written entry doesn't depend on the machine or on where the test binary is.
        autostart = std::make_shared<platform::XdgAutostartEntry>(
            home / ".config/autostart", std::vector<fs::path>{home / "etc/xdg/autostart"}, "/usr/bin/quorvalentix");
        // Made ahead of the program so that tests can put settings.json and other files there
        // before start().
        fs::create_directories(data_dir());
    }
    // Hands over whatever tray and autostart point to at that moment. A test that starts the
    // program again replaces tray first, and the next run gets the new one.
    void complete_platform(platform::Platform& platform) override {
        platform.tray = tray;
        platform.autostart = autostart;
        // Records the arguments and reports success without launching a process; an error here
        // would take the program down another path.
        platform.relaunch = [this](const std::vector<std::string>& args) -> Result<void> {
            relaunched.push_back(args);
            return ok();
        };
    }
    fs::path entry() { return home / ".config/autostart/quorvalentix.desktop"; }
    // Counts overlapping matches, since the search moves on by one character: "aa" is found twice
    // in "aaa". The log lines searched for here don't overlap themselves.
    std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // The settings as the running program holds them. A failed command gives null, and indexing
    // null gives null again, so the caller's comparison fails instead of throwing.
    json settings_reply() {
        auto reply = windows->invoke("main", "get_settings");
        return reply && reply->ok ? reply->value : json();
    }
    // The settings as saved on disk, for comparison with settings_reply(); a missing or broken
    // file makes the parse throw and the test fail.
    json settings_file() { return json::parse(qvx::testing::read_file(data_dir() / "settings.json")); }
    // Counts over the whole life of the current windows object, so a later check in the same test
    // expects the running total, not the number since the last command.
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto& e : windows->emitted()) n += e.event == "refresh";
        return n;
    }
    void close_main() {
        platform::WindowEvent event;
        event.kind = WindowEventKind::CloseRequested;
        event.label = "main";
        windows->send_window_event(event);
    }

    std::shared_ptr<FakeTray> tray;
    std::shared_ptr<platform::XdgAutostartEntry> autostart;
    // One element per relaunch, each holding the arguments that were passed on.
    std::vector<std::vector<std::string>> relaunched;
};

// Walks one run through three outcomes of the same close request: minimised, hidden, then quit.
TEST_F(Shell, CloseButtonMinimisesOrHidesByModeAndQuitsWhenCloseOnXIsSet) {
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        ASSERT_TRUE(windows->invoke("main", "set_window_mode", json{{"mode", "always_taskbar"}}));
        close_main();
        EXPECT_TRUE(windows->window_state("main")->minimized);
        // Minimised is not hidden: the window must stay visible to keep its place in the taskbar.
        EXPECT_TRUE(windows->window_state("main")->visible);

        ASSERT_TRUE(windows->invoke("main", "set_window_mode", json{{"mode", "always_tray"}}));
        tray->activate();  // the icon brings it back
        EXPECT_FALSE(windows->window_state("main")->minimized);
        close_main();
        EXPECT_FALSE(windows->window_state("main")->visible);
        // Hidden, not closed: the window lives on, which lets the tray bring it back.
        EXPECT_FALSE(windows->window_state("main")->closed);
        EXPECT_FALSE(windows->exit_code());

        ASSERT_TRUE(windows->invoke("main", "set_close_on_x", json{{"close", true}}));
        close_main();
        EXPECT_EQ(windows->exit_code(), 0);
        // The program is already on its way out here, so this must add neither a second exit
        // request nor a second "exiting" line; both are counted after start().
        tray->click("quit");  // a second quit
    });
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(windows->exit_requests(), std::vector<int>{0});
    EXPECT_EQ(count(app_log(), " INFO [app] exiting\n"), 1u);
}

TEST_F(Shell, TrayMenuHasItsFiveItemsAndPauseToggles) {
    windows->set_while_running([&] {
        ASSERT_TRUE(tray->created());
        EXPECT_EQ(tray->icon_id(), "main");
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& item : tray->items()) items.emplace_back(item.id, item.label);
        // Compares ids, labels and order at once, so moving an item in the menu breaks this as
        // surely as renaming it.
        EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"show", "Show"},
                                                                           {"prompt_library", "Prompt Library"},
                                                                           {"pause", "Pause Actions"},
                                                                           {"restart", "Restart"},
                                                                           {"quit", "Quit"}}));
        EXPECT_TRUE(tray->item("pause")->checkable);
        EXPECT_FALSE(tray->item("pause")->checked);

        tray->click("pause");
        // Runs what the click queued for the main thread; the check mark and tooltip are read
        // after that work is done.
        windows->drain_main_queue();
        EXPECT_TRUE(tray->item("pause")->checked);
        EXPECT_EQ(tray->tooltips().back(),
                  "Quorvalentix: Actions are paused. Resume with the pause hotkey or the tray menu.");
        tray->click("pause");
        windows->drain_main_queue();
        EXPECT_FALSE(tray->item("pause")->checked);
        // The full list shows that the tooltip was set three times: at creation, on pausing and on
        // resuming. A repeated update would fail here even though the last text was right.
        EXPECT_EQ(tray->tooltips(), (std::vector<std::string>{
                                        "Quorvalentix",
                                        "Quorvalentix: Actions are paused. Resume with the pause hotkey or the tray menu.",
                                        "Quorvalentix"}));

        // Before the splash has gone the show waits for it; afterwards it is immediate.
        tray->click("show");
        EXPECT_FALSE(windows->window_state("main")->visible);
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        // Closing the splash has already shown main, so it is hidden again; otherwise the next
        // check would pass without the click doing anything.
        ASSERT_TRUE(windows->get_window("main")->hide());
        tray->click("show");
        EXPECT_TRUE(windows->window_state("main")->visible);
        // An unknown id must be ignored and leave the program running, so that the quit after it
        // still gives a normal exit.
        tray->click("no-such-item");
        tray->click("quit");
    });
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(windows->exit_code(), 0);
    EXPECT_NE(app_log().find(" INFO [setup] Tray setup complete — setup done\n"), std::string::npos);
    EXPECT_EQ(count(app_log(), " INFO [app] exiting\n"), 1u);
}

TEST_F(Shell, TrayLabelsFollowTheLanguageSetting) {
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"language":"zz"}})");
    fs::create_directories(data_dir() / "locales");
    // The file holds one key on purpose: "quit" has to come from it, while "show" has to fall
    // back.
    qvx::testing::write_file(data_dir() / "locales" / "zz.json", R"({"tray.quit":"Beenden"})");
    windows->set_while_running([&] {
        EXPECT_EQ(tray->item("quit")->label, "Beenden");
        EXPECT_EQ(tray->item("show")->label, "Show");  // missing keys fall back to English
    });
    start();
}

TEST_F(Shell, PromptLibraryFromTheTrayFallsBackToTheMainWindow) {
    // Set before start() so that it is in force whenever the program tries to build the overlay.
    windows->fail_creation_of(std::string("prompt-library-overlay"));  // the overlay cannot be built
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        // Main is hidden first, so its being visible later can only come from the fallback.
        ASSERT_TRUE(windows->get_window("main")->hide());
        tray->click("prompt_library");
        // The fallback doesn't have to be finished when click() returns, so the window is polled:
        // 12000 rounds of 5 ms, at most about 60 seconds, ending as soon as main is visible.
        for (int i = 0; i < 12000 && !windows->window_state("main")->visible; ++i) default_clock().sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(windows->window_state("main")->visible);
    });
    start();
    bool opened = false;
    // The fallback must also tell the front end to open the library, with an empty string as
    // payload; showing the window alone is not enough.
    for (const auto& e : windows->emitted()) opened |= e.event == "prompt-library-open" && e.payload == json("");
    EXPECT_TRUE(opened);
    EXPECT_NE(app_log().find(" WARN Tray PL overlay failed, falling back to main window: "), std::string::npos);
}

TEST_F(Shell, RestartKeepsTheArgumentsAndQuitFromTheFrontEndExits) {
    windows->set_while_running([&] { tray->click("restart"); });
    EXPECT_EQ(start({"--minimized"}), 0);
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(relaunched[0], std::vector<std::string>{"--minimized"});
    // The "exiting" line belongs to quitting; a restart ends with code 0 as well but must not log
    // it.
    EXPECT_EQ(count(app_log(), "[app] exiting"), 0u);
}

// The front end's restart: the services stop, the program starts again with exactly the
// arguments it has, whether its window is shown or hidden now, and this one ends.
TEST_F(Shell, RestartAppKeepsTheProgramsArguments) {
    struct Case {
        std::vector<std::string> args;
        bool shown;
    };
    // Arguments and window state are set against each other. A program that worked out --minimized
    // from the window would add it in the first case and lose it in the second.
    const std::vector<Case> cases = {
        {{"--lang-test"}, false},  // hidden, started without --minimized
        {{"--minimized"}, true},   // shown, started with it
        {{"--minimized", "--lang-test"}, false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the size check below counts this run's relaunch and not
        // earlier ones.
        relaunched.clear();
        windows = std::make_shared<FakeWindowSystem>();  // a fresh desktop for each start
        tray = std::make_shared<FakeTray>();
        windows->set_while_running([&] {
            ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
            // The state is forced after the splash has gone, because closing the splash changes
            // whether main is visible.
            ASSERT_TRUE(c.shown ? windows->get_window("main")->show() : windows->get_window("main")->hide());
            (void)windows->invoke("main", "restart_app");
        });
        EXPECT_EQ(start(c.args), 0);
        ASSERT_EQ(relaunched.size(), 1u);
        EXPECT_EQ(relaunched[0], c.args) << "shown: " << c.shown;
    }
    EXPECT_NE(app_log().find(" INFO [cmd] restart_app\n"), std::string::npos);
    EXPECT_NE(app_log().find(" INFO [app] restarting\n"), std::string::npos);
    EXPECT_EQ(count(app_log(), "[app] exiting"), 0u);
}

TEST_F(Shell, QuitApplicationCommandExitsCleanly) {
    windows->set_while_running([&] {
        // The command still answers, with null, although it asks the program to end.
        auto reply = windows->invoke("main", "quit_application");
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_EQ(reply->value, json(nullptr));
    });
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(windows->exit_code(), 0);
    EXPECT_NE(app_log().find(" INFO [cmd] quit_application — quitting from the frontend\n"), std::string::npos);
    // Quitting from the front end leaves the same single line as quitting from the tray.
    EXPECT_EQ(count(app_log(), " INFO [app] exiting\n"), 1u);
}

// Three starts share one home folder, so each meets the entry the step before left there: none,
// then one for another executable, then the repaired one.
TEST_F(Shell, StartInLineWithTheAutostartSetting) {
    // On by default, no entry yet: one is written.
    windows->set_while_running([] {});
    start();
    std::string text = qvx::testing::read_file(entry());
    // The path is the one given to the autostart object in SetUp(), quoted, and --minimized makes
    // a start at log-in come up without a window.
    EXPECT_NE(text.find("Exec=\"/usr/bin/quorvalentix\" --minimized\n"), std::string::npos);
    EXPECT_NE(app_log().find(" INFO [setup] Autostart enabled (first launch sync)\n"), std::string::npos);

    // An entry another copy wrote (the build tree's, before this one was installed)
    // is written again for the executable that starts now.
    qvx::testing::write_file(entry(), "[Desktop Entry]\nType=Application\nName=Quorvalentix\n"
                                      "Exec=\"/home/u/src/build/release/src/quorvalentix\" --minimized\n");
    windows = std::make_shared<FakeWindowSystem>();
    tray = std::make_shared<FakeTray>();
    windows->set_while_running([] {});
    start();
    text = qvx::testing::read_file(entry());
    EXPECT_NE(text.find("Exec=\"/usr/bin/quorvalentix\" --minimized\n"), std::string::npos);
    EXPECT_NE(text.find("TryExec=/usr/bin/quorvalentix\n"), std::string::npos);
    // The old path must be gone altogether: the entry is replaced, not extended with a second Exec
    // line.
    EXPECT_EQ(text.find("build/release"), std::string::npos);

    // Off with an entry: it is removed.
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"autostart":false}})");
    windows = std::make_shared<FakeWindowSystem>();
    tray = std::make_shared<FakeTray>();
    start();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_NE(app_log().find(" INFO [setup] Autostart disabled (settings sync)\n"), std::string::npos);
}

TEST_F(Shell, SetAutostartChangesTheEntryAndTheSetting) {
    // With the setting off, start-up writes no entry, so the one found below was made by the
    // command.
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"autostart":false}})");
    windows->set_while_running([&] {
        auto on = windows->invoke("main", "set_autostart", json{{"enabled", true}});
        ASSERT_TRUE(on && on->ok) << (on ? on->value.dump() : "");
        // The reply carries the whole settings object. Reply, entry, saved file and a single
        // refresh event must agree once the command has returned.
        EXPECT_EQ(on->value["app"]["autostart"], true);
        EXPECT_NE(qvx::testing::read_file(entry()).find("--minimized"), std::string::npos);
        EXPECT_EQ(settings_file()["app"]["autostart"], true);
        EXPECT_EQ(refreshes(), 1u);

        fs::remove(entry());  // the user removed it
        // Switching off when the entry is already missing counts as success, because the wanted
        // state is reached; the log says so.
        auto off = windows->invoke("main", "set_autostart", json{{"enabled", false}});
        ASSERT_TRUE(off && off->ok) << (off ? off->value.dump() : "");
        EXPECT_EQ(settings_reply()["app"]["autostart"], false);

        // Leaving out "enabled" is refused, not taken as false.
        auto missing = windows->invoke("main", "set_autostart", json::object());
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->ok);
    });
    start();
    // Checked in two pieces because the text between the parentheses varies with the test's home
    // folder.
    EXPECT_NE(app_log().find(" INFO [autostart] Entry already gone ("), std::string::npos);
    EXPECT_NE(app_log().find(") — autostart is off\n"), std::string::npos);
}

TEST_F(Shell, SetAutostartFailureKeepsTheSetting) {
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"autostart":false}})");
    fs::create_directories(home / ".config");
    // A plain file where the folder belongs makes writing the entry fail whatever rights the test
    // runs with, which removing write permission would not do for root.
    qvx::testing::write_file(home / ".config/autostart", "a file where the folder should be");
    windows->set_while_running([&] {
        auto on = windows->invoke("main", "set_autostart", json{{"enabled", true}});
        ASSERT_TRUE(on);
        EXPECT_FALSE(on->ok);
        // rfind with position 0 can match at the very start and nowhere else, so this is a "begins
        // with" test; the rest of the message depends on the system's error.
        EXPECT_EQ(on->value.get<std::string>().rfind("Failed to enable autostart: ", 0), 0u) << on->value.dump();
        // The entry could not be written, so the setting must still say off; otherwise the two
        // would disagree.
        EXPECT_EQ(settings_reply()["app"]["autostart"], false);
    });
    start();
    EXPECT_NE(app_log().find(" WARN [cmd] set_autostart enabled=true failed: "), std::string::npos);
}

TEST_F(Shell, PatchSettingsClampsSavesAndRefuses) {
    windows->set_while_running([&] {
        // The braces build {"patch":{"app":{"ui_scale":9}}}. The 9 is above the upper limit and is
        // brought down to 3.0, not refused.
        auto patched = windows->invoke("main", "patch_settings", json{{"patch", {{"app", {{"ui_scale", 9}}}}}});
        ASSERT_TRUE(patched && patched->ok) << (patched ? patched->value.dump() : "");
        EXPECT_EQ(patched->value["app"]["ui_scale"], 3.0);
        // A patch changes the fields it names and leaves its neighbours in the same section alone.
        EXPECT_EQ(patched->value["app"]["language"], "en");
        EXPECT_EQ(settings_file()["app"]["ui_scale"], 3.0);
        EXPECT_EQ(refreshes(), 1u);

        // One protected field is enough to refuse a patch; two are sent to show that the message
        // lists them sorted, not in the order sent.
        auto refused = windows->invoke(
            "main", "patch_settings", json{{"patch", {{"schema_version", 3}, {"routing_defaults", json::object()}}}});
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok);
        EXPECT_EQ(refused->value,
                  json("Cannot patch fields via settings: routing_defaults, schema_version. Use dedicated endpoints."));

        auto not_object = windows->invoke("main", "patch_settings", json{{"patch", "x"}});
        ASSERT_TRUE(not_object);
        EXPECT_FALSE(not_object->ok);
        // Still 1, from the first patch: a refused patch sends no refresh.
        EXPECT_EQ(refreshes(), 1u);
    });
    start();
}

TEST_F(Shell, PatchSettingsFailedSaveLeavesMemoryAndFileAsTheyWere) {
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"ui_scale":1.5}})");
    windows->set_while_running([&] {
        // Read while the program runs, so anything start-up may do to the file is already in it
        // and the later comparison concerns the failed save alone.
        const std::string file_before = qvx::testing::read_file(data_dir() / "settings.json");
        // The folder holds another one, so a simple remove can't clear it out of the way.
        fs::create_directories(data_dir() / "settings.tmp" / "blocker");  // the save's temporary file cannot be made
        auto patched = windows->invoke("main", "patch_settings", json{{"patch", {{"app", {{"ui_scale", 2.0}}}}}});
        ASSERT_TRUE(patched);
        EXPECT_FALSE(patched->ok);
        // The new value must not stay in memory when it could not be saved: the program keeps 1.5,
        // the file is unchanged and no refresh goes out.
        EXPECT_EQ(settings_reply()["app"]["ui_scale"], 1.5);
        EXPECT_EQ(qvx::testing::read_file(data_dir() / "settings.json"), file_before);
        EXPECT_EQ(refreshes(), 0u);
    });
    start();
}

TEST_F(Shell, TurningChatPersistenceOffDeletesTheChatHistory) {
    qvx::testing::write_file(data_dir() / "settings.json", R"({"chat_persist_history":true})");
    qvx::testing::write_file(data_dir() / "chat_history.json", "{}");
    windows->set_while_running([&] {
        auto patched = windows->invoke("main", "patch_settings", json{{"patch", {{"chat_persist_history", false}}}});
        ASSERT_TRUE(patched && patched->ok) << (patched ? patched->value.dump() : "");
        // Looked at straight after the reply, so the file must be gone by the time the command
        // returns, not at some later moment.
        EXPECT_FALSE(fs::exists(data_dir() / "chat_history.json"));
        EXPECT_EQ(refreshes(), 1u);
    });
    start();
}

TEST_F(Shell, HistorySwitchedBackOnIsClearedOnlyWhenItWasOff) {
    qvx::testing::write_file(data_dir() / "settings.json", R"({"history":{"enabled":false}})");
    windows->set_while_running([&] {
        // The same patch is sent twice: the first goes from off to on and clears, the second finds
        // history already on and must leave the entries alone. Hence one log line for two
        // successes.
        for (int i = 0; i < 2; ++i) {
            auto patched = windows->invoke("main", "patch_settings", json{{"patch", {{"history", {{"enabled", true}}}}}});
            ASSERT_TRUE(patched && patched->ok);
        }
    });
    start();
    EXPECT_EQ(count(app_log(), " INFO [cmd] history re-enabled (off→on) — cleared old entries\n"), 1u);
}

TEST_F(Shell, ReadOnlySettingsRefusePatchAndRestore) {
    // A key this build doesn't know makes the settings read-only, so that saving can't drop what
    // it doesn't understand.
    qvx::testing::write_file(data_dir() / "settings.json", R"({"a_key_from_a_newer_build":1})");
    windows->set_while_running([&] {
        for (const char* command : {"patch_settings", "restore_default_settings"}) {
            auto reply = windows->invoke("main", command, json{{"patch", {{"app", {{"ui_scale", 2}}}}}});
            ASSERT_TRUE(reply);
            EXPECT_FALSE(reply->ok);
            EXPECT_EQ(reply->value.get<std::string>().rfind("Settings are read-only", 0), 0u) << command;
        }
        // Read-only blocks changes, not reading.
        auto settings = windows->invoke("main", "get_settings");
        EXPECT_TRUE(settings && settings->ok);
    });
    start();
    // The refusal comes before the patch gets as far as logging its sections.
    EXPECT_EQ(app_log().find("patch_settings sections"), std::string::npos);
}

TEST_F(Shell, RestoreDefaultsKeepsLanguagePositionAndRoutingAndReEnablesAutostart) {
    // The values differ from the defaults, so each check below can tell kept from reset: language
    // and window_x survive, ui_scale goes from 2.0 to 1.4 and autostart from false to true.
    qvx::testing::write_file(data_dir() / "settings.json",
                             R"({"app":{"language":"de","ui_scale":2.0,"window_x":7,"window_y":8,"autostart":false}})");
    windows->set_while_running([&] {
        auto reply = windows->invoke("main", "restore_default_settings");
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "");
        EXPECT_EQ(reply->value["app"]["language"], "de");
        EXPECT_EQ(reply->value["app"]["window_x"], 7);
        EXPECT_EQ(reply->value["app"]["ui_scale"], 1.4);
        EXPECT_EQ(reply->value["app"]["autostart"], true);
        // Autostart was off at start-up, so this entry comes from the restore, which brings the
        // entry into line with the setting before it replies.
        EXPECT_TRUE(fs::exists(entry()));
    });
    start();
    EXPECT_NE(app_log().find(" INFO [settings] autostart entry synced to the setting: enabled=true\n"),
              std::string::npos);
    EXPECT_NE(app_log().find(" INFO [cmd] restore_default_settings: factory settings written\n"), std::string::npos);
}

TEST_F(Shell, ThemePresetsFontsAndDefaults) {
    windows->set_while_running([&] {
        auto presets = windows->invoke("main", "get_theme_presets");
        ASSERT_TRUE(presets && presets->ok);
        ASSERT_EQ(presets->value.size(), 16u);
        EXPECT_EQ(presets->value[0]["id"], "classic");
        EXPECT_EQ(presets->value[0]["values"].size(), 17u);
        // "custom" must not be offered as a preset; the loop checks the whole list, not just the
        // first entry.
        for (const auto& p : presets->value) EXPECT_NE(p["id"], "custom");

        auto fonts = windows->invoke("main", "get_ui_fonts");
        ASSERT_TRUE(fonts && fonts->ok);
        // Compares the beginning of the dumped list, fixing the first two fonts, their order and
        // the null name of "system"; the rest is covered by the count.
        EXPECT_EQ(fonts->value.dump().rfind(R"([{"id":"system","name":null},{"id":"inter","name":"Inter"},)", 0), 0u);
        EXPECT_EQ(fonts->value.size(), 6u);

        auto defaults = windows->invoke("main", "get_settings_defaults");
        ASSERT_TRUE(defaults && defaults->ok);
        // The same 1.4 that restore_default_settings brings back, so the two commands must stay in
        // step.
        EXPECT_EQ(defaults->value["app"]["ui_scale"], 1.4);
    });
    start();
}

}  // namespace
}  // namespace qvx::lib
