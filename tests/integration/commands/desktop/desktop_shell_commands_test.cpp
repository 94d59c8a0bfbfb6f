// open_url and reveal_log_file on the whole program over the fakes: which addresses
// reach the desktop shell (and exactly as sent), and what the file manager is asked
// to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fake/fake_desktop_shell.hpp"
#include "support/program_test.hpp"

namespace qvx::commands::desktop {
namespace {

using json = nlohmann::ordered_json;
using platform::fake::FakeDesktopShell;
using Call = FakeDesktopShell::Call;
namespace fs = std::filesystem;

// Each test prepares its steps, runs them through start() and then compares the calls the fake
// shell recorded. Those calls are the evidence of what got through to the desktop; the replies
// show what the page is told.
class DesktopShellCommands : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The shell must exist before the program asks complete_platform for it, since that hands
        // over whatever the pointer holds then.
        shell = std::make_shared<FakeDesktopShell>();
    }
    void complete_platform(platform::Platform& platform) override { platform.shell = shell; }

    std::shared_ptr<FakeDesktopShell> shell;
};

// The table serves twice: during the run it gives the expected replies, and afterwards the
// expected list of shell calls.
TEST_F(DesktopShellCommands, OpenUrlPassesOnlyWebAndMailAddressesAsReceived) {
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.com/terms", true},
        {"HTTPS://Example.COM/Privacy?x=1", true},  // the scheme compares lower-cased
        {"http://127.0.0.1:8080/a b;c=\"d\"", true},
        {"mailto:someone@example.com?subject=Hi", true},
        {"MailTo:someone@example.com", true},
        {"x-apple.systempreferences:com.apple.preference.security", true},
        {"file:///etc/passwd", false},
        {"FILE:///home/user/.bashrc", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"hello", false},
        {"", false},
        {"http://", false},
        {"-https://example.com", false},
    };
    windows->set_while_running([&] {
        for (const auto& c : cases) {
            auto reply = windows->invoke("main", "open_url", json{{"url", c.url}});
            ASSERT_TRUE(reply) << c.url;
            if (c.opened) {
                EXPECT_TRUE(reply->ok) << c.url << ": " << reply->value.dump();
                EXPECT_EQ(reply->value, nullptr) << c.url;
            } else {
                EXPECT_FALSE(reply->ok) << c.url;
                EXPECT_EQ(reply->value, "Failed to open URL") << c.url;
            }
        }
    });
    EXPECT_EQ(start(), 0);

    std::vector<Call> expected;
    for (const auto& c : cases) {
        // The address is expected with its original capitals, so a version lower-cased for
        // comparing the scheme must not be the one passed on.
        if (c.opened) expected.push_back(Call{"open_target", c.url});
    }
    EXPECT_EQ(shell->calls(), expected);
    std::string log = app_log();
    std::size_t refused = 0;
    // Moving one character past each match keeps the search from finding the same line again.
    for (std::size_t at = 0; (at = log.find("[cmd] open_url refused a non-web URL", at)) != std::string::npos; ++at) {
        ++refused;
    }
    // Equals the number of refused cases in the table, so a new refused address changes this count
    // too.
    EXPECT_EQ(refused, 8u);
    EXPECT_NE(log.find("[cmd] open_url called"), std::string::npos);
}

// One failure happens in the shell and two in reading the arguments. Only the first may show up
// among the shell's calls.
TEST_F(DesktopShellCommands, OpenUrlReportsAFailedStartAndAMissingArgument) {
    shell->fail_with("No such file or directory");
    windows->set_while_running([&] {
        auto failed = windows->invoke("main", "open_url", json{{"url", "https://example.com"}});
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->ok);
        EXPECT_EQ(failed->value, "Failed to open URL: No such file or directory");

        auto missing = windows->invoke("main", "open_url", json::object());
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->ok);
        // A number where a string is expected is refused like a missing argument; it isn't
        // converted to "5".
        auto wrong_type = windows->invoke("main", "open_url", json{{"url", 5}});
        ASSERT_TRUE(wrong_type);
        EXPECT_FALSE(wrong_type->ok);
    });
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(shell->calls().size(), 1u);  // the argument errors reached nothing
}

// The three steps rely on their order: the log is present, then removed, and it stays removed for
// the failing call.
TEST_F(DesktopShellCommands, RevealLogFileSelectsTheLogOrOpensTheDataFolder) {
    windows->set_while_running([&] {
        // The set-up hook has created app.log.
        ASSERT_TRUE(fs::is_regular_file(data_dir() / "app.log"));
        auto shown = windows->invoke("main", "reveal_log_file");
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->ok) << shown->value.dump();
        EXPECT_EQ(shown->value, nullptr);

        // Without the log there is no file to select, so the command falls back to opening the
        // folder that would hold it.
        fs::remove(data_dir() / "app.log");
        auto opened = windows->invoke("main", "reveal_log_file");
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->ok) << opened->value.dump();

        shell->fail_with("Permission denied");
        auto failed = windows->invoke("main", "reveal_log_file");
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->ok);
        EXPECT_EQ(failed->value, "Failed to open the file manager: Permission denied");
    });
    EXPECT_EQ(start(), 0);
    // The failed attempt is recorded as well, which makes three calls. With the log gone, the
    // command goes straight to the folder without trying to reveal the file first.
    std::vector<Call> expected = {{"reveal_file", (data_dir() / "app.log").string()},
                                  {"open_folder", data_dir().string()},
                                  {"open_folder", data_dir().string()}};
    EXPECT_EQ(shell->calls(), expected);
}

// Leaves complete_platform alone, so the program runs with no desktop shell supplied by the test.
class NoDesktopShell : public qvx::testing::ProgramTest {};

// Both commands meet the same missing shell, and each puts its own opening words before the shared
// reason, so the user still learns which action failed.
TEST_F(NoDesktopShell, EveryCallFailsWithItsOwnText) {
    windows->set_while_running([&] {
        auto url = windows->invoke("main", "open_url", json{{"url", "https://example.com"}});
        ASSERT_TRUE(url);
        EXPECT_FALSE(url->ok);
        EXPECT_EQ(url->value, std::string("Failed to open URL: ") + platform::kNoDesktopShell);
        auto log = windows->invoke("main", "reveal_log_file");
        ASSERT_TRUE(log);
        EXPECT_FALSE(log->ok);
        EXPECT_EQ(log->value, std::string("Failed to open the file manager: ") + platform::kNoDesktopShell);
    });
    EXPECT_EQ(start(), 0);
}

}  // namespace
}  // namespace qvx::commands::desktop
