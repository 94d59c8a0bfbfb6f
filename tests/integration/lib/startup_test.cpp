// The program's start on the fake window system: the stores opened and seeded
// in the data folder, the corrupt-catalog notice, the set-up sequence in its log
// and the splash handing over to the main window at its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "domain/connection_definition.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/notices.hpp"
#include "lib/run.hpp"
#include "lib/windows.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::fake::FakeWindowSystem;

// Counts matches that do not overlap: each search resumes after the end of the last hit, so "aa"
// in "aaa" counts once. The needle must not be empty, because the position would then never move
// on and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Gives the permission bits alone: the mask drops the file type, so a regular file's 0100600
// becomes 0600. A path that cannot be read gives 0, which matches neither 0700 nor 0600, so a
// missing file fails the comparison in the test.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Copies out the events sent so far, in the order they were emitted. Called inside the running
// callback it shows the state at that moment; called after start() it gives the total for the
// whole run, and tests use both to tell "not yet" from "once only".
std::vector<platform::fake::EmittedEvent> action_errors(FakeWindowSystem& windows) {
    std::vector<platform::fake::EmittedEvent> out;
    for (auto& e : windows.emitted())
        if (e.event == "action-error") out.push_back(e);
    return out;
}

class Startup : public qvx::testing::ProgramTest {
protected:
    // The base set-up comes first and the base tear-down last, so both calls to
    // forget_kept_files() happen while the base fixture is in place. Calling it at both ends keeps
    // one test's files from counting in the next.
    void SetUp() override {
        ProgramTest::SetUp();
        forget_kept_files();
    }
    void TearDown() override {
        forget_kept_files();
        ProgramTest::TearDown();
    }
    fs::path data() const { return data_dir(); }
    // Has to run before start() for the program to find the file when it opens its stores. The
    // folder may not exist yet at that point, and create_directories accepts one that does, so a
    // test can call this several times.
    void write_data_file(const std::string& name, const std::string& text) {
        fs::create_directories(data());
        qvx::testing::write_file(data() / name, text);
    }
};

TEST_F(Startup, EmptyDataFolderSeedsTheCatalogsPrivatelyAndQueuesNoNotice) {
    // The callback is only stored here; it runs inside start(), so what it captures by reference
    // must live until start() returns. A failed ASSERT in it leaves the lambda alone, and the test
    // body still carries on with the checks after start().
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
        EXPECT_TRUE(action_errors(*windows).empty());
    });
    EXPECT_EQ(start(), 0);

    auto actions = json::parse(qvx::testing::read_file(data() / "actions.json"));
    EXPECT_EQ(actions["catalog_version"], 2);
    EXPECT_EQ(actions["actions"].size(), 30u);
    EXPECT_NE(qvx::testing::read_file(data() / "user_prompts.json").find("\"up-email-from-notes\""),
              std::string::npos);
    EXPECT_EQ(mode_of(data()), 0700u);
    // Existence is asserted first, so that a store that was never written is reported as missing
    // and not as a file with mode 0.
    for (const char* name : {"actions.json", "connections.json", "quick_prompts.json", "user_prompts.json"}) {
        ASSERT_TRUE(fs::exists(data() / name)) << name;
        EXPECT_EQ(mode_of(data() / name), 0600u) << name;
    }
    // A store that is absent is seeded without a backup; only a file that was there and could not
    // be parsed is set aside as .bak, as the next test shows.
    EXPECT_FALSE(fs::exists(data() / "actions.json.bak"));
}

TEST_F(Startup, CorruptCatalogsGiveOneNoticeNamingThemWhenTheFrontEndIsReady) {
    write_data_file("actions.json", "{ not json");
    write_data_file("user_prompts.json", "[1, 2");
    windows->set_while_running([&] {
        EXPECT_TRUE(action_errors(*windows).empty()) << "held until the front end is ready";
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
        // The second call is deliberate: together with the count of one after the run, it shows
        // that reporting ready empties the queue and does not send the same notice again.
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
    });
    EXPECT_EQ(start(), 0);

    EXPECT_TRUE(fs::exists(data() / "actions.json.bak"));
    EXPECT_TRUE(fs::exists(data() / "user_prompts.json.bak"));
    // The backup must hold the damaged text unchanged, since it is the user's only copy once the
    // store has been written afresh.
    EXPECT_EQ(qvx::testing::read_file(data() / "actions.json.bak"), "{ not json");
    auto notices = action_errors(*windows);
    ASSERT_EQ(notices.size(), 1u);
    const auto& payload = notices[0].payload;
    // Two damaged stores share one message, their display names joined by a comma, so the size
    // check above and this text together rule out a notice per file.
    EXPECT_NE(payload["message"].get<std::string>().find("Actions, User Prompts"), std::string::npos)
        << payload.dump();
    EXPECT_EQ(payload["level"], "warning");
    EXPECT_EQ(payload["action_id"], "");
    EXPECT_EQ(payload["bring_to_front"], true);
    // The damaged actions were replaced by the built-ins.
    EXPECT_EQ(json::parse(qvx::testing::read_file(data() / "actions.json"))["actions"].size(), 30u);
}

// A keyring still locked at log-in: the secret custom-field value stays in connections.json
// (nothing is lost), the user is told once, and a later start with the keyring open moves it.
class StartupWithKeyring : public Startup {
protected:
    // Hands the program the fixture's own store and not a new one. The test keeps the same
    // pointer, so it can lock or unlock the keyring around or during a run, and what one start
    // saved is still there for the next.
    void complete_platform(platform::Platform& platform) override { platform.secrets = keyring; }
    std::shared_ptr<platform::fake::FakeSecretStore> keyring = std::make_shared<platform::fake::FakeSecretStore>();
};

TEST_F(StartupWithKeyring, ASecretTheLockedKeyringCannotTakeStaysInTheFileUntilItOpens) {
    // The field is marked is_secret yet carries its value in plain text, which is the state that
    // makes a start try to move it into the keyring.
    write_data_file("connections.json",
                    R"({"catalog_version":2,"connections":[{"connection_id":"c1","provider_id":"openai",)"
                    R"("capabilities":["llm"],"model_id":"m","custom_fields":[{"name":"X-Token","value":"s3cret",)"
                    R"("transport":"header","is_secret":true}]}]})");
    // Locked before start(), because the move is attempted during the start itself; the callback
    // would be too late to make it fail.
    keyring->set_locked(true);
    windows->set_while_running([&] {
        auto connections = windows->invoke("main", "get_connections");
        ASSERT_TRUE(connections && connections->ok);
        // The whole reply is searched as text, so the value would be caught in whatever field it
        // turned up.
        EXPECT_EQ(connections->value.dump().find("s3cret"), std::string::npos) << "never handed to the front end";
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
    });
    EXPECT_EQ(start(), 0);
    EXPECT_NE(qvx::testing::read_file(data() / "connections.json").find("\"s3cret\""), std::string::npos);
    auto notices = action_errors(*windows);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].payload["message"].get<std::string>().find("keyring is still locked"), std::string::npos)
        << notices[0].payload.dump();
    // The failed move is reported to the user, but neither that path nor any other may write the
    // value to the log.
    EXPECT_EQ(app_log().find("s3cret"), std::string::npos);

    keyring->set_locked(false);
    // A new window system begins with no recorded events, so the last check counts the second
    // start alone. The lambda reads the member `windows` when it runs, and so reaches this new
    // object and not the first one.
    windows = std::make_shared<FakeWindowSystem>();
    windows->set_while_running([&] { ASSERT_TRUE(windows->invoke("main", "startup_notices_ready")); });
    EXPECT_EQ(start(), 0);
    // Searched without the quotes used above, which is stricter: the value may not remain even as
    // part of a longer string.
    EXPECT_EQ(qvx::testing::read_file(data() / "connections.json").find("s3cret"), std::string::npos);
    // The custom-field secrets of a connection are one keyring entry holding a JSON object keyed
    // by field name, here {"X-Token": "s3cret"}, which is why the result is parsed before it is
    // compared.
    auto stored = infrastructure::secrets::read_connection_secret(*keyring, "c1",
                                                                  infrastructure::secrets::kCustomFieldsCategory);
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*stored)["X-Token"], "s3cret");
    EXPECT_TRUE(action_errors(*windows).empty());
}

// While the keyring stays locked the user edits the connection: the value held in the file
// survives the save (the editor never sends it back). Once the user's own value is in the
// keyring, the held one goes, and a later start does not move the old value over the new.
TEST_F(StartupWithKeyring, AnEditWhileTheKeyringIsLockedKeepsTheHeldSecretUntilTheUsersOwnIsSaved) {
    write_data_file("connections.json",
                    R"({"catalog_version":2,"connections":[{"connection_id":"c1","provider_id":"openai",)"
                    R"("capabilities":["llm"],"model_id":"m","custom_fields":[{"name":"X-Token","value":"s3cret",)"
                    R"("transport":"header","is_secret":true}]}]})");
    // Differs from the stored connection in two places: model_id goes from "m" to "m2", which
    // proves the edit reached the file, and the secret's value is empty, which must not be taken
    // as a wish to erase it.
    const json edited = json::parse(
        R"({"connection_id":"c1","provider_id":"openai","capabilities":["llm"],"model_id":"m2",)"
        R"("custom_fields":[{"name":"X-Token","value":"","transport":"header","is_secret":true}]})");
    // Nested brace lists of pairs become JSON objects, so the payload reads
    // {"custom_field_secrets": {"X-Token": "fresh"}}. It is sent twice unchanged, once refused and
    // once accepted, so the keyring's state is the only difference.
    const json fresh_secret = {{"connectionId", "c1"}, {"payload", {{"custom_field_secrets", {{"X-Token", "fresh"}}}}}};
    keyring->set_locked(true);
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("main", "startup_notices_ready"));
        auto updated = windows->invoke("main", "update_connection", {{"connectionId", "c1"}, {"connection", edited}});
        ASSERT_TRUE(updated && updated->ok) << (updated ? updated->value.dump() : "no reply");
        const std::string file = qvx::testing::read_file(data() / "connections.json");
        EXPECT_NE(file.find("\"m2\""), std::string::npos) << "the edit is saved";
        EXPECT_NE(file.find("\"s3cret\""), std::string::npos) << "the held value survives the edit";
        auto refused = windows->invoke("main", "save_connection_secret", fresh_secret);
        // Two separate checks: a reply must come back at all, and it must report failure. A
        // command that went unanswered would not count as a refusal.
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok) << "the locked keyring takes nothing";
        // A refused save must leave the held value alone; dropping it here would lose the secret,
        // as the keyring has taken neither value.
        EXPECT_NE(qvx::testing::read_file(data() / "connections.json").find("\"s3cret\""), std::string::npos);

        // The keyring opens in the middle of the run, so the save has to work without a restart,
        // and the held value has to leave the file at once and not at the next start.
        keyring->set_locked(false);
        auto saved = windows->invoke("main", "save_connection_secret", fresh_secret);
        ASSERT_TRUE(saved && saved->ok) << (saved ? saved->value.dump() : "no reply");
        EXPECT_EQ(qvx::testing::read_file(data() / "connections.json").find("s3cret"), std::string::npos);
    });
    EXPECT_EQ(start(), 0);

    // The second start is the real test of precedence: if any trace of the held value were still
    // moved, it would replace "fresh" in the keyring.
    windows = std::make_shared<FakeWindowSystem>();
    windows->set_while_running([&] { ASSERT_TRUE(windows->invoke("main", "startup_notices_ready")); });
    EXPECT_EQ(start(), 0);
    auto stored = infrastructure::secrets::read_connection_secret(*keyring, "c1",
                                                                  infrastructure::secrets::kCustomFieldsCategory);
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*stored)["X-Token"], "fresh");
}

TEST_F(Startup, SetupLogsItsStepsInOrder) {
    // Closing the splash from the callback puts the two [close_splash] entries at the end of the
    // log, after every set-up step.
    windows->set_while_running([&] { ASSERT_TRUE(windows->invoke("splashscreen", "close_splash")); });
    EXPECT_EQ(start(), 0);
    const std::string log = app_log();
    // Entries are matched as substrings, so they can stop short of text that varies, such as the
    // path after "Settings loaded from ". The line about a missing action catalog depends on the
    // data folder being empty, so this test writes no files first.
    const std::vector<std::string> lines = {
        "[setup] Creating AppState...",
        "[create_app_state] Creating quick prompt catalog...",
        "[create_app_state] Quick prompt catalog initialized",
        "[create_app_state] Creating user prompt catalog...",
        "[create_app_state] User prompt catalog initialized",
        "[create_app_state] Loading settings...",
        "[create_app_state] Settings loaded from ",
        "[create_app_state] Creating model catalog...",
        "No action catalog found, initializing defaults.",
        "[create_app_state] Token usage tracker initialized",
        "[create_app_state] User retry phrases service initialized",
        "[create_app_state] User strip phrases service initialized",
        "[create_app_state] Chat history service initialized (persist=false)",
        "[create_app_state] Whisper manager initialized",
        "[create_app_state] OS hotkey environment: linux",
        "[setup] AppState created",
        "[setup] Locale files initialized",
        "[setup] Starting hotkey service...",
        "[setup] Hotkey service started",
        "[setup] Starting clipboard monitor...",
        "[setup] Clipboard monitor started",
        "[setup] OAuth2 token refresh loop started",
        "[setup] AppState registered with the window shell",
        "[setup] Tray setup complete — setup done",
        "[close_splash] called",
        "[close_splash] no usable saved position, centering",
    };
    // Each search starts where the last match ended. A step logged too early lies behind `at` and
    // is not found, while other lines in between are allowed.
    std::size_t at = 0;
    for (const auto& line : lines) {
        auto found = log.find(line, at);
        // Must stop the test and not merely note the failure: adding to npos would wrap round to a
        // small position, and the remaining searches would mean nothing.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

// A start with a tray icon, whose host the test may take away.
class StartupWithTray : public Startup {
protected:
    void complete_platform(platform::Platform& platform) override { platform.tray = tray; }
    std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();
};

TEST_F(StartupWithTray, MinimizedStartShowsNothingAndLaterCloseSplashSkips) {
    windows->set_while_running([&] {
        // Checked before any command is sent: a minimized start closes the splash by itself and
        // leaves the main window hidden.
        EXPECT_TRUE(windows->window_state("splashscreen")->closed);
        EXPECT_FALSE(windows->window_state("main")->visible);
        // The front end still sends close_splash once it has loaded. It must get a reply but must
        // not bring up a window the user asked to keep hidden.
        ASSERT_TRUE(windows->invoke("main", "close_splash"));
        EXPECT_FALSE(windows->window_state("main")->visible);
    });
    EXPECT_EQ(start({"--minimized"}), 0);
    const std::string log = app_log();
    EXPECT_NE(log.find("[setup] Started minimized (autostart, login item: false)"), std::string::npos);
    EXPECT_NE(log.find("[close_splash] already closed, skipping"), std::string::npos);
}

// Hidden with no tray host to show the icon, the window could not be found again: it
// starts minimised to a taskbar button instead.
TEST_F(StartupWithTray, MinimizedStartWithNoTrayHostSitsOnTheTaskbar) {
    // Set before start(), since the choice between hiding and minimising is made before the
    // callback runs. The tray object is still supplied; only its host is gone.
    tray->set_host_available(false);
    windows->set_while_running([&] {
        auto main = windows->window_state("main");
        EXPECT_TRUE(main->visible);
        EXPECT_TRUE(main->minimized);
        EXPECT_FALSE(main->skip_taskbar);
    });
    EXPECT_EQ(start({"--minimized"}), 0);
}

TEST_F(Startup, SecondCloseSplashOnlyLogs) {
    windows->set_while_running([&] {
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        // Keeps the position by value after the first close, so the comparison below would notice
        // a second placement.
        auto placed = windows->window_state("main")->position;
        ASSERT_TRUE(windows->invoke("main", "close_splash"));
        EXPECT_EQ(windows->window_state("main")->position, placed);
    });
    EXPECT_EQ(start(), 0);
    const std::string log = app_log();
    // Exactly one: the first call does the work without logging this line, and the second logs it
    // once.
    EXPECT_EQ(count_of(log, "[close_splash] already closed, skipping"), 1u);
}

TEST_F(Startup, ShowBeforeTheSplashClosesWaitsForIt) {
    windows->set_while_running([&] {
        // A second start asks for the main window while the splash is still up. The request does
        // not show it early; the window becomes visible only with close_splash, which also places
        // it.
        windows->second_start({{}, "/"});
        EXPECT_FALSE(windows->window_state("main")->visible);
        ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
        EXPECT_TRUE(windows->window_state("main")->visible);
    });
    EXPECT_EQ(start(), 0);
    EXPECT_NE(app_log().find("[show_main_window] first show still pending — left to close_splash"),
              std::string::npos);
}

// Monitor 1280 x 800 at the origin, window 545 x 200: a window at x overlaps by 1280 - x.
TEST_F(Startup, SavedPositionIsKeptOnlyWithFiftyPixelsOnScreen) {
    struct Case {
        int x, y;
        platform::Position expected;
    };
    // Centring is across the width only: (1280 - 545) / 2 = 367.5, cut to 367, while y is a fixed
    // 100 and not the 300 that vertical centring would give. The third case keeps -495 because
    // -495 + 545 leaves 50 px, and the fourth fails because 800 - 751 is 49.
    const Case cases[] = {
        {1230, 300, {1230, 300}},  // 50 px wide overlap: kept
        {1231, 300, {367, 100}},   // 49 px: centred, 100 px below the top
        {-495, 600, {-495, 600}},  // 50 px at the left edge, 200 px tall inside
        {100, 751, {367, 100}},    // 49 px at the bottom
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        // Each case is a full start in the same process, so it gets a cleared log and a new window
        // system; the old one would still have its splash closed and its main window placed.
        log::reset_for_tests();
        windows = std::make_shared<FakeWindowSystem>();
        // Written anew for each case, so the start reads this case's position, for example
        // {"app":{"window_x":1230,"window_y":300}}, and nothing left by the case before.
        write_data_file("settings.json",
                        json{{"app", {{"window_x", c.x}, {"window_y", c.y}}}}.dump());
        windows->set_while_running([&] {
            ASSERT_TRUE(windows->invoke("splashscreen", "close_splash"));
            EXPECT_EQ(windows->window_state("main")->position, c.expected);
            EXPECT_TRUE(windows->window_state("main")->visible);
        });
        EXPECT_EQ(start(), 0);
    }
}

TEST_F(Startup, AnOffScreenPositionIsLogged) {
    // Only x is out of range, as 5000 lies beyond the 1280 px monitor while y is valid; one bad
    // axis is enough to reject the whole position.
    write_data_file("settings.json", json{{"app", {{"window_x", 5000}, {"window_y", 10}}}}.dump());
    windows->set_while_running([&] { ASSERT_TRUE(windows->invoke("splashscreen", "close_splash")); });
    EXPECT_EQ(start(), 0);
    EXPECT_NE(app_log().find("[main window] saved position (5000, 10) is off-screen"), std::string::npos);
}

TEST_F(Startup, TheStoresAnswerTheirCommandsThroughTheProgram) {
    windows->set_while_running([&] {
        for (const char* command : {"get_quick_prompts", "get_prompt_library", "get_connections",
                                    "get_user_retry_phrases", "get_user_strip_phrases", "get_settings"}) {
            auto reply = windows->invoke("main", command);
            ASSERT_TRUE(reply) << command;
            EXPECT_TRUE(reply->ok) << command << ": " << reply->value.dump();
        }
        // The spaces around the phrase are the point: two before and one after, to be gone from
        // the stored text.
        auto added = windows->invoke("main", "add_user_strip_phrase", json{{"phrase", "  Thanks for watching "}});
        ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "");
    });
    EXPECT_EQ(start(), 0);
    // The closing quote straight after "watching" shows that the trailing space was trimmed. The
    // first letter is left out of the search, so the check does not depend on its case.
    EXPECT_NE(qvx::testing::read_file(data() / "user_strip_phrases.json").find("hanks for watching\""),
              std::string::npos);
}

TEST_F(Startup, AStaleRoutingDefaultIsClearedAndRefilledByTheOnlyUsableConnection) {
    domain::ConnectionCatalog catalog;
    domain::ConnectionDefinition local;
    local.connection_id = "local-llm";
    local.display_name = "Local";
    local.provider_id = "ollama";
    local.capabilities = {domain::Capability::Llm};
    local.endpoint_url = "http://127.0.0.1:11434/v1";
    catalog.connections = {local, local};  // the second copy of the id goes
    // The file is made by the domain's own serializer, so the test follows the stored format and
    // fixes only the duplicate id.
    write_data_file("connections.json", domain::connection_catalog_to_json(catalog).dump());
    // No connection has the id "gone", so the start must first clear this default and then fill
    // the empty place; the two log lines checked below stand for those two steps.
    write_data_file("settings.json", json{{"routing_defaults", {{"default_llm_connection_id", "gone"}}}}.dump());

    windows->set_while_running([&] {
        auto connections = windows->invoke("main", "get_connections");
        ASSERT_TRUE(connections && connections->ok);
        EXPECT_EQ(connections->value.size(), 1u) << connections->value.dump();
    });
    EXPECT_EQ(start(), 0);
    const std::string log = app_log();
    EXPECT_NE(log.find(" WARN [routing] Clearing stale routing default for 'llm': gone"), std::string::npos) << log;
    EXPECT_NE(log.find("[routing] Auto-assigned routing default for 'llm' -> 'local-llm' (only capable connection)"),
              std::string::npos);
    // Read back from disk after the run, which shows that the new default was saved and not just
    // held in memory.
    auto settings = json::parse(qvx::testing::read_file(data() / "settings.json"));
    EXPECT_EQ(settings["routing_defaults"]["default_llm_connection_id"], "local-llm");
}

TEST(AppStateSlots, APoisonedSlotNamesItselfAndLeavesTheOthersWorking) {
    auto app = std::make_shared<state::AppHandle>();
    state::AppState app_state;
    // Pairs the act of breaking one slot with the accessor that must report it. Both are stored as
    // functions, so one loop can go through slots of different types.
    struct Case {
        std::function<void()> poison;
        std::function<Result<void>()> lock;
        const char* prefix;
    };
    // The accessors return guards of different types, so this reduces each to success or its error
    // text. The guard is a temporary that is gone when the call returns, so a successful lock is
    // not still held when the loop goes on to poison the slot.
    auto as_void = [](auto&& guard) -> Result<void> {
        if (!guard) return fail(guard.error());
        return ok();
    };
    const Case cases[] = {
        {[&] { app_state.settings->poison(); }, [&] { return as_void(state::lock_settings(app_state)); },
         "Settings lock poisoned: "},
        {[&] { app_state.hotkey_service->poison(); }, [&] { return as_void(state::lock_hotkey_service(app_state)); },
         "Hotkey service lock poisoned: "},
        {[&] { app_state.clipboard_monitor->poison(); },
         [&] { return as_void(state::lock_clipboard_monitor(app_state)); }, "Clipboard monitor lock poisoned: "},
        {[&] { app_state.history->poison(); }, [&] { return as_void(state::lock_history_store(app_state)); },
         "History lock poisoned: "},
        {[&] { app_state.chat_history->poison(); }, [&] { return as_void(state::lock_chat_history(app_state)); },
         "Chat history lock poisoned: "},
        {[&] { app_state.retry_phrases->poison(); },
         [&] { return as_void(state::lock_user_retry_phrases(app_state)); }, "User retry phrases lock poisoned: "},
        {[&] { app_state.strip_phrases->poison(); },
         [&] { return as_void(state::lock_user_strip_phrases(app_state)); }, "User strip phrases lock poisoned: "},
        {[&] { app_state.audio_preview->poison(); }, [&] { return as_void(state::lock_audio_preview(app_state)); },
         "Audio preview session lock poisoned: "},
        {[&] { app_state.user_prompts->poison(); },
         [&] { return as_void(state::lock_user_prompt_catalog(app_state)); }, "User prompt catalog lock poisoned: "},
    };
    for (const auto& c : cases) {
        // Locking must work before the slot is poisoned. From the second case on, this also proves
        // that the slots poisoned earlier have not affected this one.
        ASSERT_TRUE(c.lock());
        c.poison();
        auto locked = c.lock();
        ASSERT_FALSE(locked);
        // The accessor adds its own prefix to a shared text, giving for the first case "Settings
        // lock poisoned: poisoned lock: another task failed inside".
        EXPECT_EQ(locked.error(), std::string(c.prefix) + "poisoned lock: another task failed inside");
    }
    // The quick prompt catalog is left out of the table on purpose for this check, made after all
    // the slots listed there have been poisoned.
    EXPECT_TRUE(state::lock_quick_prompt_catalog(app_state)) << "an untouched slot still works";
}

}  // namespace
}  // namespace qvx::lib
