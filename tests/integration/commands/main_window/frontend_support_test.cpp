// The main window's support commands on the whole program over the fakes: the interface
// texts and the tray, the configuration conflict, the log and Escape ownership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/main_window/window_escape.hpp"
#include "core/log.hpp"
#include "lib/run.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/program_test.hpp"

namespace qvx::commands::main_window {
namespace {

using json = nlohmann::ordered_json;
using platform::fake::FakeTray;
using platform::fake::FakeWindowSystem;
namespace fs = std::filesystem;

// Drives the main window's support commands through the running program and compares their replies
// with the tray, the files in the data directory and the Escape state. The fixture shares one fake
// tray between test and platform. Files that must be there at startup are written before start();
// the command calls run in the set_while_running callback during start(), and what is left on disk
// is read after it returns.
class FrontendSupport : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        tray = std::make_shared<FakeTray>();
        fs::create_directories(data_dir());
    }
    void complete_platform(platform::Platform& platform) override { platform.tray = tray; }
    // Replaces an existing file and creates missing parent directories. The temporary stream
    // closes at the end of the statement, so the text is written out before the caller goes on.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // For commands that must succeed; a test that expects a refusal uses windows->invoke directly.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
    // missing reply records a failure and gives null, which keeps the next line from dereferencing
    // it.
    json call(const std::string& command, json args = json::object(), const std::string& label = "main") {
        auto reply = windows->invoke(label, command, std::move(args));
        EXPECT_TRUE(reply) << command;
        if (!reply) return nullptr;
        EXPECT_TRUE(reply->ok) << command << ": " << reply->value.dump();
        return reply->value;
    }

    std::shared_ptr<FakeTray> tray;
};

TEST_F(FrontendSupport, UiTextFollowsTheSettingsLanguageAndRelabelsTheTrayOnce) {
    windows->set_while_running([&] {
        json english = call("get_ui_text");
        EXPECT_EQ(english["tray.quit"], "Quit");
        EXPECT_EQ(tray->item("quit")->label, "Quit");

        // The program's own German file is edited rather than built from nothing, and it is saved
        // before the language switches so that later reads find the changes.
        json german = json::parse(std::ifstream(data_dir() / "locales" / "de.json"));
        german["tray.quit"] = "Beenden";
        german["label.subtab_general"] = "Allgemein";
        // Two keys the file lacks fall back to English one by one.
        german.erase("label.subtab_appearance");
        german.erase("tray.show");
        write(data_dir() / "locales" / "de.json", german.dump(2));
        call("patch_settings", json{{"patch", {{"app", {{"language", "de"}}}}}});

        json texts = call("get_ui_text");
        EXPECT_EQ(texts["label.subtab_general"], "Allgemein");
        EXPECT_EQ(texts["label.subtab_appearance"], "Appearance");
        // Tray work posted to the main queue has to run before the labels are read.
        windows->drain_main_queue();
        EXPECT_EQ(tray->item("quit")->label, "Beenden");
        EXPECT_EQ(tray->item("show")->label, "Show");

        // The same language again leaves the tray alone.
        std::size_t tooltips = tray->tooltips().size();
        // The tooltip count was taken after the earlier drain, so it holds no leftover work.
        // Draining again gives a wrongly queued relabel the chance to show up as an extra tooltip.
        call("get_ui_text");
        windows->drain_main_queue();
        EXPECT_EQ(tray->tooltips().size(), tooltips);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(FrontendSupport, ReadOnlySettingsAreReportedUntilAccepted) {
    // A key this build does not know makes the settings read-only.
    write(data_dir() / "settings.json", R"({"app": {"language": "en"}, "from_a_newer_build": 1})");
    windows->set_while_running([&] {
        EXPECT_EQ(call("check_config_status"), true);
        // While the settings are read-only the patch gets a reply, but a failed one.
        auto refused = windows->invoke("main", "patch_settings", json{{"patch", {{"hotkey_mode", "passive"}}}});
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok);
        EXPECT_EQ(call("accept_config_incompatibility"), nullptr);
        EXPECT_EQ(call("check_config_status"), false);
    });
    EXPECT_EQ(start(), 0);
    // Accepting the incompatibility also drops the unknown key from disk, so the file is read back
    // once the program has ended.
    std::ifstream in(data_dir() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("from_a_newer_build"), std::string::npos);
}

TEST_F(FrontendSupport, RecentLogIsMaskedAndEmptyWhileFileLoggingIsOff) {
    windows->set_while_running([&] {
        log::info("[test] calling with Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789");
        std::string recent = call("get_recent_log").get<std::string>();
        // Finding the harmless start of the line proves that it was logged, so the missing token
        // below means masking and not a lost line.
        EXPECT_NE(recent.find("[test] calling with"), std::string::npos);
        EXPECT_EQ(recent.find("sk-abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
        EXPECT_EQ(call("get_log_file_path"), "~/.quorvalentix/app.log");

        call("patch_settings", json{{"patch", {{"logging", {{"enabled", false}}}}}});
        // The line logged above no longer comes back once logging is disabled; the reply is an
        // empty string, not an error.
        EXPECT_EQ(call("get_recent_log"), "");
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(FrontendSupport, EscapeOwnershipIsKeptPerWindow) {
    windows->set_while_running([&] {
        call("set_window_owns_escape", json{{"owned", true}});
        EXPECT_TRUE(window_owns_escape("main"));
        // The splashscreen's request succeeds, since call() checks that, yet it gains no
        // ownership.
        call("set_window_owns_escape", json{{"owned", true}}, "splashscreen");
        EXPECT_FALSE(window_owns_escape("splashscreen"));
        EXPECT_FALSE(window_owns_escape("chat-overlay"));
        call("set_window_owns_escape", json{{"owned", false}});
        EXPECT_FALSE(window_owns_escape("main"));
        // Without the owned argument the command must fail instead of assuming a value.
        auto missing = windows->invoke("main", "set_window_owns_escape");
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->ok);
    });
    EXPECT_EQ(start(), 0);
}

}  // namespace
}  // namespace qvx::commands::main_window
