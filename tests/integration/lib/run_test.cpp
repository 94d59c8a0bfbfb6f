/*
 * Starts the whole program on a fake desktop and checks what a user or a second copy would see:
 * windows, exit code, log and data folder. A test first hands set_while_running a callback, then
 * calls start(), which returns the exit code. The callback acts as the front end and the desktop
 * while the program is up; checks after start() read what the run left behind. Files such as
 * settings.json must therefore be written before start(), because they shape how the program comes
 * up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "core/log.hpp"
#include "lib/data_folder_lock.hpp"
#include "lib/run.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

using json = nlohmann::ordered_json;
using platform::fake::FakeWindowSystem;

// The program on the fake window system and a tray with its host, with HOME in a temp folder.
class RunProgram : public qvx::testing::ProgramTest {
protected:
    // The tests of this fixture never click or read the tray, so a new one is made in place and no
    // handle to it is kept.
    void complete_platform(platform::Platform& platform) override {
        platform.tray = std::make_shared<platform::fake::FakeTray>();
    }
};

// The main window exists from the start but stays hidden; close_splash is the command that swaps
// the two windows.
TEST_F(RunProgram, StartShowsTheSplashThenTheMainWindow) {
    windows->set_while_running([&] {
        auto main = windows->window_state("main");
        // A failed ASSERT leaves just this callback, not the test: the program still runs to its
        // end and the checks after start() are still made.
        ASSERT_TRUE(main);
        EXPECT_FALSE(main->visible);
        EXPECT_EQ(main->url, "qvx://localhost/index.html");
        EXPECT_EQ(main->size, (platform::Size{545, 200}));
        EXPECT_FALSE(main->config.decorations);
        EXPECT_TRUE(main->config.transparent);
        auto splash = windows->window_state("splashscreen");
        ASSERT_TRUE(splash);
        EXPECT_TRUE(splash->visible);
        EXPECT_TRUE(splash->config.centered);

        auto reply = windows->invoke("splashscreen", "close_splash");
        // The reply can be absent, so it is tested before its ok flag is read.
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_TRUE(windows->window_state("splashscreen")->closed);
        EXPECT_TRUE(windows->window_state("main")->visible);
        EXPECT_TRUE(windows->window_state("main")->focused);
    });
    EXPECT_EQ(start(), 0);
    std::string log = app_log();
    // QVX_BUILD_KIND is a string literal pasted in at compile time, so the test has to be built
    // with the same value as the program it starts.
    EXPECT_NE(log.find(" INFO === Quorvalentix 1.0.5 (" QVX_BUILD_KIND " build) starting ===\n"), std::string::npos);
    EXPECT_NE(log.find(" INFO [setup] AppState created\n"), std::string::npos);
}

// The refusal must be complete: exit code 1, the running callback not reached, one message box,
// and no store created.
TEST_F(RunProgram, AStartWhileAnotherCopyWritesTheDataFolderSaysSoAndWritesNothing) {
    // The other copy (another session's: no hand-over reaches it) holds the folder.
    std::filesystem::create_directories(data_dir());
    // The setting is on disk before the refused start, which still has to read it in order to pick
    // the German text.
    qvx::testing::write_file(data_dir() / "settings.json", R"({"app":{"language":"de"}})");
    // The claim is made by the test process itself, which is why the log line below is expected to
    // name getpid() as the other copy.
    auto other = claim_data_folder(data_dir(), default_clock());
    ASSERT_EQ(other.outcome, DataFolderClaim::Outcome::Held);
    bool ran = false;
    windows->set_while_running([&] { ran = true; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(start(), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran);
    // In the user's language, in a message box and on stderr.
    const std::string german = "läuft bereits in einer anderen Sitzung Ihres Benutzerkontos";
    // Exactly one message is required before element 0 is read; an empty list would make that
    // access invalid.
    ASSERT_EQ(windows->shown_messages().size(), 1u);
    EXPECT_NE(windows->shown_messages()[0].find(german), std::string::npos) << windows->shown_messages()[0];
    EXPECT_NE(said.find(german), std::string::npos) << said;
    // The log does get this line although the start is refused; what must not appear are stores
    // such as actions.json.
    EXPECT_NE(app_log().find(" ERROR [app] another copy (process " + std::to_string(::getpid()) +
                             ") writes this data folder; ending\n"),
              std::string::npos)
        << app_log();
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "actions.json")) << "the refused copy wrote a store";

    // Once the other copy has ended, a start takes the folder and lets go of it at its end.
    other.lock.reset();
    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "actions.json"));
    // Held means that this caller got the folder, so the check fails if start() returned while
    // still keeping its own claim.
    EXPECT_EQ(claim_data_folder(data_dir(), default_clock()).outcome, DataFolderClaim::Outcome::Held);
}

TEST_F(RunProgram, LocaleFilesAndLanguageCommands) {
    windows->set_while_running([&] {
        EXPECT_TRUE(std::filesystem::exists(data_dir() / "locales" / "en.json"));
        auto languages = windows->invoke("main", "get_available_languages");
        ASSERT_TRUE(languages && languages->ok);
        // The count is exact: adding or dropping a language means changing it here as well.
        ASSERT_EQ(languages->value.size(), 57u);
        // Comparing the dumped text also fixes the key order, code before name.
        EXPECT_EQ(languages->value[0].dump(), R"({"code":"en","name":"English"})");
        auto wayland = windows->invoke("main", "configure_wayland_shortcuts");
        ASSERT_TRUE(wayland);
        // An error arrives as a reply that is present but not ok, with the message as its value.
        EXPECT_FALSE(wayland->ok);
        EXPECT_EQ(wayland->value, json("Not available on this platform."));
    });
    start();
    EXPECT_NE(app_log().find(" INFO [setup] Locale files initialized\n"), std::string::npos);
}

// Turning logging off silences the file, not the messages: app.log is still created, and the lines
// still reach stdout.
TEST_F(RunProgram, LoggingOffLeavesAnEmptyLogFile) {
    std::filesystem::create_directories(data_dir());
    qvx::testing::write_file(data_dir() / "settings.json", R"({"logging":{"enabled":false}})");
    windows->set_while_running([&] { ASSERT_TRUE(windows->invoke("main", "get_health")); });
    ::testing::internal::CaptureStdout();
    start();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "app.log"));
    EXPECT_EQ(app_log(), "");
    // Shows that a message was really produced during the run; without it the empty file could
    // just mean that nothing was logged.
    EXPECT_NE(out.find("[cmd] get_health called"), std::string::npos);
}

TEST_F(RunProgram, MinimizedStartShowsNoWindowAndSecondStartBringsMainForward) {
    windows->set_while_running([&] {
        // No close_splash was sent here: a minimized start gets rid of the splash by itself and
        // leaves main hidden.
        EXPECT_TRUE(windows->window_state("splashscreen")->closed);
        EXPECT_FALSE(windows->window_state("main")->visible);
        // The second start carries --minimized too, and main is shown all the same.
        windows->second_start({{"--minimized"}, "/"});
        EXPECT_TRUE(windows->window_state("main")->visible);
    });
    EXPECT_EQ(start({"--minimized"}), 0);
    EXPECT_NE(app_log().find("[setup] Started minimized (autostart, login item: false)"), std::string::npos);
}

TEST_F(RunProgram, CloseButtonHidesOrQuitsByCloseOnX) {
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        auto closed = windows->send_window_event({platform::WindowEventKind::CloseRequested, "main"});
        // prevent_close tells the window system to keep the window, so it is hidden and can be
        // shown again.
        EXPECT_TRUE(closed.prevent_close);
        EXPECT_FALSE(windows->window_state("main")->visible);
        EXPECT_FALSE(windows->exit_code());

        // The new choice applies to the very next close request, without a restart.
        ASSERT_TRUE(windows->invoke("main", "set_close_on_x", json{{"close", true}}));
        windows->send_window_event({platform::WindowEventKind::CloseRequested, "main"});
        EXPECT_EQ(windows->exit_code(), 0);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(RunProgram, NavigationsAreGuarded) {
    windows->set_while_running([&] {
        // page_navigate returns whether the page may go there: https is refused, while about:blank
        // and the program's own qvx address pass.
        EXPECT_FALSE(windows->page_navigate("main", "https://example.com/"));
        EXPECT_TRUE(windows->page_navigate("main", "about:blank"));
        EXPECT_TRUE(windows->page_navigate("main", "qvx://localhost/index.html"));
    });
    start();
    EXPECT_NE(app_log().find(" WARN [nav-guard] blocked navigation of 'main' to scheme 'https'\n"), std::string::npos);
}

}  // namespace
}  // namespace qvx::lib
