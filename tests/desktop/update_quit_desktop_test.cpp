// An unattended update in the real program: an HTTPS server on loopback stands for the update
// server and offers a signed package, the user accepts it, and the installation waits for the
// user to be away. Quitting during that wait ends the program at once and starts no
// installer (a stand-in pkexec first on PATH leaves a marker file when it runs).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "support/loopback_server.hpp"
#include "support/signing_key.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qvx::testing::SigningKey;

// How long a quit may take: the idle wait looks once a second, so a quit that reaches it
// ends it well within this.
constexpr auto kQuitBound = 5s;

fs::path make_folder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

bool holds_update_package(const fs::path& tmp) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp, ec))
        if (e.path().extension() == ".deb") return true;
    return false;
}

class UpdateQuitDesktopTest : public SelfStartedDesktopTest {
protected:
    void TearDown() override {
        SelfStartedDesktopTest::TearDown();
        std::error_code ec;
        for (const auto& folder : {bin_, tmp_})
            if (!folder.empty()) fs::remove_all(folder, ec);
    }

    testing::LoopbackServer server_{testing::LoopbackServer::Scheme::Https};
    SigningKey key_;
    fs::path bin_ = make_folder("qvx-update-bin");
    fs::path tmp_ = make_folder("qvx-update-tmp");
};

TEST_F(UpdateQuitDesktopTest, QuitDuringTheIdleWaitEndsTheProgramAndStartsNoInstaller) {
    ASSERT_FALSE(bin_.empty());
    ASSERT_FALSE(tmp_.empty());
    const fs::path marker = bin_ / "installer-ran";
    const fs::path pkexec = bin_ / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" > \"" << marker.string() << "\"\nexit 0\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    const fs::path ca = bin_ / "update-ca.pem";
    std::ofstream(ca) << server_.ca_pem();

    const std::string package = "!<arch>\ndebian-binary stand-in package";
    const std::string package_url = server_.url("/updates/Quorvalentix_9.0.0_amd64.deb");
    const std::string manifest =
        json{{"version", "9.0.0"},
             {"notes", "A newer build"},
             {"pub_date", "2026-12-01T00:00:00Z"},
             {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", key_.sign(package)}}}}}}
            .dump();
    // The start-up check reads the policy and the manifest; the installation downloads the
    // package and reads the manifest again for its signature.
    server_.script({testing::ScriptedReply::json(R"({"allow_unsigned":false})"), testing::ScriptedReply::json(manifest),
                    testing::ScriptedReply{200, "application/octet-stream", {}, package},
                    testing::ScriptedReply::json(manifest)});

    const char* path = std::getenv("PATH");
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json")
            << json{{"setup_wizard_dismissed", true}, {"app", {{"auto_update", true}, {"unattended_update", true}}}}.dump(2);
    };
    options.extra_env = {"PATH=" + bin_.string() + ":" + std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
                         "TMPDIR=" + tmp_.string(), "QVX_AUTOMATION_TRUSTED_CA=" + ca.string(),
                         "QVX_AUTOMATION_UPDATE_SERVER=127.0.0.1:" + std::to_string(server_.port()),
                         "QVX_AUTOMATION_UPDATE_KEY=" + key_.public_base64()};
    start(std::move(options));
    if (HasFatalFailure()) return;
    DesktopHarness& h = *harness_;
    PageDriver page(h);

    // The offer comes up in the title bar; the user opens it and accepts, and the page says it
    // installs once they are away.
    ASSERT_TRUE(page.click_when_ready("#titlebar-update", 60s)) << "no update was offered";
    ASSERT_TRUE(page.wait_for("#update-dialog #update-install"));
    EXPECT_NE(page.text("#update-version").find("9.0.0"), std::string::npos) << page.text("#update-version");
    ASSERT_TRUE(page.click_when_ready("#update-install"));
    ASSERT_TRUE(page.wait_for("#update-installing", 30s));
    // The signed package is on disk and the installation is waiting: the user is still at work
    // (the main window has the focus and the last input is recent).
    ASSERT_TRUE(wait_until([&] { return holds_update_package(tmp_); }, 60s)) << "the package was never written";
    ASSERT_TRUE(wait_until(
        [&] { return h.log_text().find("unattended install waits until the running work is done") != std::string::npos; },
        60s))
        << "the installation never began its wait";
    EXPECT_EQ(server_.requests().size(), 4u);

    const pid_t program = h.program_pid();
    ASSERT_GT(program, 0);
    // The program ends under the command: no answer to wait for.
    try {
        (void)h.execute("window.qvx.invoke('quit_application').catch(() => {}); return true;");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, kQuitBound, 50ms))
        << "the program was still running " << kQuitBound.count() << " s after the quit";
    EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 60s)) << "the program did not end";
    EXPECT_FALSE(fs::exists(marker)) << "the installer ran after the quit";
}

}  // namespace
}  // namespace qvx::desktop_test
