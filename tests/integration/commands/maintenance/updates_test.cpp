// check_for_update, postpone_update and install_update against an HTTPS loopback
// server standing in for the update server; the installation's pkexec is a stand-in
// script on PATH that records its arguments.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/maintenance_harness.hpp"
#include "core/exit_cancel.hpp"
#include "commands/maintenance/update_commands.hpp"
#include "infrastructure/maintenance/update_source.hpp"
#include "infrastructure/maintenance/updater.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/signing_key.hpp"

namespace qvx::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using qvx::testing::LoopbackServer;
using qvx::testing::read_file;
using qvx::testing::ScriptedReply;
using qvx::testing::SigningKey;
using qvx::testing::write_file;

// Fixture that points the update commands at a local HTTPS server, a throwaway signing key and a
// manual clock. Tests script the server's replies in the order the commands will ask for them,
// then check requests, files, recorded installer arguments and relaunches.
class Updates : public qvx::testing::MaintenanceHarness {
protected:
    void SetUp() override {
        // These flags outlive the fixture, and a test here may leave them set, so they are cleared
        // at the start. With the first one still set, install_update would answer null and do
        // nothing.
        install_in_progress() = false;
        install_now_requested() = false;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        open(clock);
        // The server's port is chosen at run time, so the address is built here, together with the
        // public half of the signing key and the certificate the HTTPS client has to accept.
        app->managed.manage(std::make_shared<infrastructure::maintenance::UpdateServer>(infrastructure::maintenance::UpdateServer{
            "127.0.0.1:" + std::to_string(server.port()), key.public_base64(), server.ca_pem()}));
        table = CommandTable{};
        // The relaunch is recorded instead of carried out; the value kept is whether it was asked
        // to start hidden.
        register_update_commands(table, {[this](state::AppHandle&, bool hidden) { relaunches.push_back(hidden); }});
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        MaintenanceHarness::TearDown();
    }

    // No value stands for a program that has never checked. Automatic updates are on unless a test
    // turns them off.
    void set_last_check(std::optional<std::string> when, bool auto_update = true) {
        auto settings = state::lock_settings(*state);
        (*settings)->app.last_update_check = std::move(when);
        (*settings)->app.auto_update = auto_update;
    }
    std::optional<std::string> last_check() { return (*state::lock_settings(*state))->app.last_update_check; }

    // The platforms argument is pasted in as JSON text, so callers pass a complete object such as
    // {} or the result of platform_entry.
    static std::string manifest(const std::string& version, const std::string& platforms) {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"d","platforms":)" + platforms + "}";
    }
    std::string platform_entry(const std::string& url, const std::optional<std::string>& signature) {
        // A missing signature is written as null, so the member itself is still there.
        json entry{{"url", url}, {"signature", signature ? json(*signature) : json(nullptr)}};
        return json{{"linux-x86_64", entry}}.dump();
    }
    // The order matters: a check asks for the policy first and for the manifest second.
    void serve_check(const std::string& manifest_body, const std::string& policy = R"({"allow_unsigned":false})") {
        server.script({ScriptedReply::json(policy), ScriptedReply::json(manifest_body)});
    }
    std::string package_url() const { return server.url("/updates/Quorvalentix_1.1.0_amd64.deb"); }

    // A stand-in pkexec that writes its arguments, one a line, and exits with `status`.
    fs::path stand_in_pkexec(int status) {
        fs::create_directories(bin.path());
        const fs::path script = bin / "pkexec";
        // The script writes its arguments one a line into argv beside itself. That file exists
        // only if the script ran, so tests use its absence as proof that no installer started.
        write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (bin / "argv").string() +
                               "\"\nexit " + std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
        // The old value is kept for restore_path, and the script's folder goes in front of it, so
        // a lookup of pkexec finds the script before a real one.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
        return bin / "argv";
    }
    void restore_path() {
        // An empty old_path means that PATH was never replaced, so there is nothing to put back.
        // TearDown does not call this; tests that replace PATH do so once the command has
        // returned.
        if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
    }
    // The package goes into a folder with this prefix under TMPDIR, which SetUp points at tmp, so
    // the folders found here come from the current test.
    std::vector<fs::path> update_folders() {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("quorvalentix-update-")) found.push_back(e.path());
        return found;
    }

    std::shared_ptr<qvx::testing::ManualClock> clock = std::make_shared<qvx::testing::ManualClock>();
    LoopbackServer server{LoopbackServer::Scheme::Https};
    SigningKey key;
    qvx::testing::TempDir tmp, bin;
    std::string old_path;
    std::vector<bool> relaunches;
};

TEST_F(Updates, TheFourteenDayIntervalCountsWholeSecondsAndAFutureCheckCountsAsNone) {
    // With automatic updates off, not even a program that has never checked sends a request.
    set_last_check(std::nullopt, false);
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_TRUE(server.requests().empty());

    // Scripted ahead of time; the replies stay unused through the first, skipped call, which makes
    // no request.
    serve_check(manifest("1.0.5", "{}"));
    set_last_check("1970-01-01T00:00:00+00:00");
    // Fourteen days are 14 × 86400 = 1209600 seconds. One second less is 13 whole days, so the
    // check is still skipped; the one second added below makes it due.
    clock->sleep_for(std::chrono::seconds(1209599));
    qvx::testing::LogCapture log;
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.contains("[updater] Last check was 13 days ago, skipping (interval=14)"));

    clock->sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/updates/update-policy.json");
    EXPECT_EQ(server.requests()[1].path, "/updates/latest.json");
    EXPECT_EQ(last_check(), "1970-01-15T00:00:00+00:00");  // up to date: recorded

    // A last check in the future must not hold back checks until that date arrives.
    set_last_check("1999-01-01T00:00:00Z");  // later than the clock's now
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_EQ(server.requests().size(), 4u);
    // Extreme years count as no check too, and must not upset the arithmetic on times. With two
    // requests per check, the count goes from 4 after the previous call to 8 after these two.
    set_last_check("+99999-01-01T00:00:00Z");
    EXPECT_EQ(ok("check_for_update"), nullptr);
    set_last_check("9999-12-31T23:59:59+00:00");
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_EQ(server.requests().size(), 8u);
}

TEST_F(Updates, VersionsCompareAsNumbersAndUnreadableOrMissingEntriesRecordTheCheck) {
    const std::string entry = platform_entry(package_url(), "sig");
    // Compared as text, "1.0.10" would sort before the running 1.0.5; compared as numbers, 10 is
    // greater than 5. The policy here leaves allow_unsigned out, and the offer reports it as
    // false.
    serve_check(manifest("1.0.10", entry), R"({"pubkey_override":null})");
    const auto offered = ok("check_for_update");
    EXPECT_EQ(offered.dump(), R"({"version":"1.0.10","notes":"n","date":"d","download_url":")" + package_url() +
                                  R"(","allow_unsigned":false})");
    EXPECT_EQ(last_check(), std::nullopt);  // offered: asked again next time

    // A leading v and a pre-release suffix cannot be read as versions, and 1.0.4 is older than the
    // running one. None is offered, but the check counts as done.
    for (const std::string version : {"v1.1.0", "2.0.0-rc1", "1.0.4"}) {
        // Emptied in each round, so the value found afterwards was recorded by this very call.
        set_last_check(std::nullopt);
        serve_check(manifest(version, entry));
        EXPECT_EQ(ok("check_for_update"), nullptr) << version;
        EXPECT_TRUE(last_check()) << version;
    }
    set_last_check(std::nullopt);
    // The version is newer, but the manifest has an entry for another platform alone, so there is
    // nothing to offer here.
    serve_check(manifest("1.1.0", R"({"windows-x86_64":{"url":"https://x/y.exe"}})"));
    qvx::testing::LogCapture log;
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_TRUE(log.contains("[updater] No platform entry for linux-x86_64"));
    EXPECT_TRUE(last_check());

    // An error page instead of the policy: nothing recorded, the next call asks again.
    set_last_check(std::nullopt);
    server.script(ScriptedReply{404, "text/html", {}, "<html>not here</html>"});
    EXPECT_EQ(ok("check_for_update"), nullptr);
    EXPECT_TRUE(log.contains("[updater] Failed to parse update policy: "));
    EXPECT_EQ(last_check(), std::nullopt);

    // Postponing records a check time where there was none, so the next automatic check counts its
    // interval from here.
    EXPECT_EQ(ok("postpone_update"), nullptr);
    EXPECT_TRUE(last_check());
}

TEST(SemVer, ReadsThreeNumbersOnly) {
    using infrastructure::maintenance::parse_semver;
    EXPECT_EQ(parse_semver("1.0.10"), (infrastructure::maintenance::SemVer{1, 0, 10}));
    // A leading plus sign on a number is accepted, while the minus sign in the list below is not.
    EXPECT_EQ(parse_semver("+1.0.5"), (infrastructure::maintenance::SemVer{1, 0, 5}));
    EXPECT_GT(*parse_semver("1.0.10"), *parse_semver("1.0.9"));
    // The last entry is 2^64, one more than an unsigned 64-bit number can hold. It has to be
    // refused rather than wrap around to 0; the largest value that fits is accepted below.
    for (const char* bad : {"v1.1.0", "1.2", "1.2.3.4", "1.2.3-beta", "1..3", "1.2.-3", "", "1.2.18446744073709551616"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    EXPECT_TRUE(parse_semver("1.2.18446744073709551615"));
}

TEST(TrustedHost, OnlyTheDomainAndItsSubdomains) {
    const std::vector<std::string> trusted{"updates.example.org"};
    EXPECT_TRUE(infrastructure::maintenance::is_trusted_update_host("updates.example.org", trusted));
    EXPECT_TRUE(infrastructure::maintenance::is_trusted_update_host("cdn.updates.example.org", trusted));
    // The host ends with the listed domain, but no dot stands before it, so a bare comparison of
    // endings would wrongly match. In the next case the domain stands at the front, where it does
    // not count.
    EXPECT_FALSE(infrastructure::maintenance::is_trusted_update_host("evilupdates.example.org", trusted));
    EXPECT_FALSE(infrastructure::maintenance::is_trusted_update_host("updates.example.org.evil", trusted));
    EXPECT_FALSE(infrastructure::maintenance::is_trusted_update_host(".updates.example.org", {""}));
}

TEST_F(Updates, DownloadUrlsOutsideTheServerAreRefusedBeforeAnyRequest) {
    // The port is part of the host as the commands know it, so the first two URLs differ from
    // valid ones in a single point: the scheme, or the user name and password.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        std::string error;
    };
    // The third host ends with the server's address without being it or a subdomain of it. The
    // last entry is no URL at all, and just the start of its message is compared.
    const std::vector<Case> cases{
        {"http://" + host + "/u.deb", "Update download URL must use HTTPS"},
        {"https://user:pw@" + host + "/u.deb", "Invalid download URL: userinfo not allowed"},
        {"https://x127.0.0.1/u.deb", "Download URL host 'x127.0.0.1' is not in the trusted domains list"},
        {"not a url at all", "Invalid download URL: "},
    };
    for (const auto& c : cases) {
        // Unsigned packages are allowed in these calls, so the refusals cannot come from the
        // signature rule.
        const std::string error =
            refused("install_update", json{{"downloadUrl", c.url}, {"allowUnsigned", true}});
        EXPECT_TRUE(error.starts_with(c.error)) << c.url << ": " << error;
        // A refusal has to release the flag. Left set, it would make the next install request
        // return null at once.
        EXPECT_FALSE(install_in_progress());
    }
    // The URL is judged before any connection is opened, so the server has seen nothing.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Updates, OnlyAPackageSignedWithTheBuiltInKeyIsWrittenAndInstalled) {
    const std::string package = "!<arch>\ndebian-binary package bytes";
    auto argv_file = stand_in_pkexec(0);

    // 404, then a signature from another key, then no signature: nothing written or run.
    server.script(ScriptedReply{404, "text/plain", {}, "gone"});
    // allowUnsigned is true in the three failing attempts, which shows that the flag does not get
    // round a failed download or a wrong or absent signature.
    EXPECT_EQ(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", true}}),
              "Download failed with status 404");
    // The signature is a proper one over the same bytes, but made with a key the program does not
    // hold.
    SigningKey other;
    // The install fetches the package first and then the manifest, from which it takes the
    // signature.
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), other.sign(package))))});
    EXPECT_EQ(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", true}}),
              "The update's signature does not match: it was not installed.");
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), std::nullopt)))});
    EXPECT_EQ(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", true}}),
              "This update carries no signature this build can check, so it was not installed. The app stays on the current version.");
    // The signature is checked before anything goes to disk, so the refused packages leave no
    // folder behind.
    EXPECT_TRUE(update_folders().empty());
    EXPECT_FALSE(fs::exists(argv_file));

    // Signed with our key: installed even though the policy said allow_unsigned false.
    ASSERT_TRUE(windows->get_window("main")->show());
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), key.sign(package))))});
    EXPECT_EQ(ok("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", false}}), nullptr);
    restore_path();
    const auto folders = update_folders();
    // Only the last attempt may have made a folder; the test stops here otherwise, as the next
    // line takes the first one.
    ASSERT_EQ(folders.size(), 1u);
    const fs::path written = folders[0] / "Quorvalentix_update.deb";
    EXPECT_EQ(read_file(written), package);
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    // The mask drops the file type bits. The folder is open to its owner alone and the file has no
    // access for anyone else, so other users cannot swap the package before it is installed.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The whole argument list is compared, so an extra option or another path would fail. The path
    // is the very file whose contents were checked above.
    EXPECT_EQ(read_file(argv_file), "apt-get\ninstall\n-y\n" + written.string() + "\n");
    windows->drain_main_queue();
    // The main window was shown before the install, so the relaunch is asked to start visible. It
    // is posted to the main queue, hence the drain first.
    EXPECT_EQ(relaunches, std::vector<bool>{false});
}

// The desktop's last input, read from a clock: the user types in another program until
// `typing_until`, then leaves.
class TypingDesktop final : public platform::Desktop {
public:
    // typing_until is a point on the clock's own scale, counted from its epoch, not a length of
    // time from now.
    TypingDesktop(std::shared_ptr<Clock> clock, Clock::Duration typing_until)
        : clock_(std::move(clock)), until_(typing_until) {}
    std::optional<platform::WindowId> active_window() override { return std::nullopt; }
    std::optional<platform::DesktopWindow> window(platform::WindowId) override { return std::nullopt; }
    std::vector<platform::DesktopWindow> windows() override { return {}; }
    std::vector<platform::ScreenRect> monitors() override { return {}; }
    std::optional<std::pair<int, int>> cursor_position() override { return std::nullopt; }
    std::optional<std::chrono::milliseconds> user_idle_time() override {
        const auto now = clock_->monotonic_now().time_since_epoch();
        // The 300 ms stay constant while the user types, as if a key had been pressed a moment ago
        // at each look.
        if (now < until_) return std::chrono::milliseconds(300);
        // The two minutes make the user count as long gone from the first look after the typing
        // ends. Three seconds after that moment the answer is 123 seconds.
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - until_) + std::chrono::minutes(2);
    }

private:
    std::shared_ptr<Clock> clock_;
    Clock::Duration until_;
};

TEST_F(Updates, TheUnattendedInstallWaitsWhileTheUserTypesElsewhere) {
    const std::string package = "package";
    auto argv_file = stand_in_pkexec(0);
    // The clock need not start at zero, so the typing period and the final check are both measured
    // from here.
    const auto started = clock->monotonic_now().time_since_epoch();
    app->platform.desktop = std::make_shared<TypingDesktop>(clock, started + std::chrono::seconds(40));
    qvx::testing::LogCapture log;
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), key.sign(package))))});
    EXPECT_EQ(ok("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", false}, {"whenIdle", true}}),
              nullptr);
    restore_path();
    EXPECT_TRUE(fs::exists(argv_file));
    // Installed only once the user had been away for five seconds in a row.
    EXPECT_GE(clock->monotonic_now().time_since_epoch() - started, std::chrono::seconds(45));
    EXPECT_TRUE(log.contains("[updater] unattended install waits until the running work is done"));
}

// A user who keeps typing in another program and quits the program after a few looks.
class QuittingDesktop final : public platform::Desktop {
public:
    // The event is shared with the program, so setting it here is seen by the code that waits.
    QuittingDesktop(std::shared_ptr<WakeEvent> ending, int looks_before_quit)
        : ending_(std::move(ending)), left_(looks_before_quit) {}
    std::optional<platform::WindowId> active_window() override { return std::nullopt; }
    std::optional<platform::DesktopWindow> window(platform::WindowId) override { return std::nullopt; }
    std::vector<platform::DesktopWindow> windows() override { return {}; }
    std::vector<platform::ScreenRect> monitors() override { return {}; }
    std::optional<std::pair<int, int>> cursor_position() override { return std::nullopt; }
    std::optional<std::chrono::milliseconds> user_idle_time() override {
        // Each question about the idle time counts as one look. With 3 to begin with, the event is
        // set during the third look, and once only, as the count then runs on below zero.
        if (--left_ == 0) ending_->set();
        return std::chrono::milliseconds(300);
    }

private:
    std::shared_ptr<WakeEvent> ending_;
    int left_;
};

TEST_F(Updates, QuittingDuringTheIdleWaitEndsTheWaitAndNothingInstalls) {
    const std::string package = "package";
    auto argv_file = stand_in_pkexec(0);
    // Uses the program's own ending event, so the quit arrives while the install is waiting for
    // the user to leave.
    app->platform.desktop = std::make_shared<QuittingDesktop>(app->ending, 3);
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), key.sign(package))))});
    // The command is refused and does not answer null, so a caller can tell an abandoned install
    // from a finished one.
    EXPECT_NE(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", false}, {"whenIdle", true}}),
              "");
    restore_path();
    EXPECT_FALSE(fs::exists(argv_file)) << "the installer started after the quit";
    windows->drain_main_queue();
    EXPECT_TRUE(relaunches.empty());
    // The abandoned wait gives the flag back.
    EXPECT_FALSE(install_in_progress());

    // The same once the wait is over: a quit before the launch starts nothing.
    app->platform.desktop.reset();
    // The ending event is still set from the first half, and whenIdle is left out, so this attempt
    // has no idle wait in which to notice the quit and must notice it before the launch.
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), key.sign(package))))});
    EXPECT_NE(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", false}}), "");
    EXPECT_FALSE(fs::exists(argv_file));
}

TEST_F(Updates, TheProgramsEndStopsADownloadTheServerHoldsBack) {
    ScriptedReply stalled{200, "application/octet-stream", {}, "package"};
    // Far longer than the test should take, so the download cannot finish on its own.
    stalled.stall = std::chrono::minutes(10);
    server.script(stalled);
    // The cancel comes from a second thread, because the download below blocks this one. It waits
    // until the server holds a reply, so the request is under way when it is cancelled.
    std::thread ending([this] {
        // An upper bound for the case that no request arrives: the cancel is then sent anyway, so
        // the thread ends and join cannot hang.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.replies_held() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exit_cancel::request();
    });
    // This test calls the download directly and not through a command, so it needs its own
    // description of the server.
    const infrastructure::maintenance::UpdateServer update_server{"127.0.0.1:" + std::to_string(server.port()),
                                                                  key.public_base64(), server.ca_pem()};
    auto downloaded = infrastructure::maintenance::download_update(update_server, package_url());
    // The join has to come before the reset. In the other order a late request could set the
    // process-wide cancel again and spoil later tests.
    ending.join();
    exit_cancel::reset();
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().detail.find("request cancelled"), std::string::npos) << downloaded.error().detail;
    // The server still holds the reply, so it was the client that gave up.
    EXPECT_EQ(server.replies_held(), 1) << "the download ended with the server, not with the program's end";
}

TEST_F(Updates, ADeclinedAuthorisationKeepsTheVersionAndAllowsANewAttempt) {
    const std::string package = "package";
    // pkexec exits with 126 when the user dismisses the authorisation dialog.
    stand_in_pkexec(126);
    server.script({ScriptedReply{200, "application/octet-stream", {}, package},
                   ScriptedReply::json(manifest("1.1.0", platform_entry(package_url(), key.sign(package))))});
    EXPECT_EQ(refused("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", true}}),
              "Update cancelled: the authorisation prompt was declined. The app stays on the current version.");
    restore_path();
    // The flag is free again, so the user can try once more without restarting the program.
    EXPECT_FALSE(install_in_progress());
    windows->drain_main_queue();
    EXPECT_TRUE(relaunches.empty());

    // A second request while one runs is answered null and leaves the running one be.
    install_in_progress() = true;
    EXPECT_EQ(ok("install_update", json{{"downloadUrl", package_url()}, {"allowUnsigned", true}}), nullptr);
    EXPECT_TRUE(install_now_requested());
}

}  // namespace
}  // namespace qvx::commands::maintenance
