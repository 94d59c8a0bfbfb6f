// Two desktop sessions of one user on one home folder (a local log-in and a remote desktop:
// each its own display, session bus and runtime folder). No hand-over reaches from one to the
// other, so the data folder decides: the copy that runs keeps writing it, a copy started in
// the other session says so and ends, and each user's changes outlive a restart.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kOtherSessionText = "is already running in another session of your user account";

std::string shared_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool shows_ready_page(DesktopHarness& h) {
    try {
        return h.execute("var w = document.querySelector('.window'); return !!w && w.dataset.ready === 'true';") == true;
    } catch (const std::exception&) {
        return false;
    }
}

// One user's changes: a setting and a new connection.
void make_changes(DesktopHarness& h, const json& settings_patch, const std::string& connection_name) {
    auto patched = h.invoke("patch_settings", {{"patch", settings_patch}});
    ASSERT_TRUE(patched.ok) << patched.value.dump();
    json record = {{"display_name", connection_name}, {"provider_id", "openai-compat-local"}, {"capabilities", {"llm"}},
                   {"model_id", "loop-model"}, {"endpoint_url", "http://127.0.0.1:9/v1"}};
    auto created = h.invoke("create_connection", {{"connection", record}});
    ASSERT_TRUE(created.ok) << created.value.dump();
}

void quit_program(DesktopHarness& h) {
    const pid_t program = h.program_pid();
    ASSERT_GT(program, 0);
    // The program ends under the script: the driver may report that instead of its answer.
    try {
        h.execute("window.qvx.invoke('quit_application').catch(() => {}); return true;");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 120s, 50ms)) << "the quit did not end the program";
}

class TwoSessionsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.empty());
        fs::create_directories(home_ / ".quorvalentix");
        std::ofstream(home_ / ".quorvalentix" / "settings.json") << json{{"setup_wizard_dismissed", true}}.dump(2);
    }
    void TearDown() override {
        for (DesktopHarness* h : {&local_, &remote_}) {
            if (HasFailure()) std::cerr << h->diagnostics() << "\n";
            EXPECT_EQ(h->sanitizer_report(), "");
            h->stop();
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path home_;
    DesktopHarness local_{HarnessOptions{.home = home()}};
    DesktopHarness remote_{HarnessOptions{.home = home(), .launch = false}};

private:
    // The fixture's members are built before SetUp: the folder's name is made here, first.
    fs::path home() {
        if (home_.empty()) {
            char pattern[] = "/tmp/qvx-shared-home-XXXXXX";
            if (::mkdtemp(pattern)) home_ = pattern;
        }
        return home_;
    }
};

TEST_F(TwoSessionsDesktopTest, OneHomeFolderHasOneWriterAndKeepsBothUsersChanges) {
    ASSERT_NO_THROW(local_.start()) << local_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return shows_ready_page(local_); }, 60s));
    ASSERT_NO_THROW(remote_.start());
    ASSERT_NE(local_.display(), remote_.display());

    // The remote session's start: a message box on its own display, the text on stderr, and
    // its end, while the local copy goes on.
    const pid_t second = remote_.spawn({DesktopHarness::program_path()}, "second-copy.log");
    auto box = remote_.wait_for_window("^Quorvalentix$", 60s);
    ASSERT_TRUE(box) << "no message box on the remote display\n" << remote_.output_of("second-copy.log");
    EXPECT_TRUE(wait_until([&] { return remote_.output_of("second-copy.log").find(kOtherSessionText) != std::string::npos; },
                           10s))
        << remote_.output_of("second-copy.log");
    ASSERT_TRUE(remote_.activate_window(*box));
    remote_.run_tool({"xdotool", "key", "--clearmodifiers", "Return"});
    EXPECT_EQ(wait_child(second, 60s), 1);
    EXPECT_NE(local_.log_text().find("writes this data folder; ending"), std::string::npos);
    EXPECT_TRUE(shows_ready_page(local_)) << "the local copy did not go on";

    // The local user changes a setting and adds a connection, then quits.
    make_changes(local_, {{"history", {{"max_entries", 40}}}}, "Local user's");
    if (HasFatalFailure()) return;
    quit_program(local_);
    if (HasFatalFailure()) return;

    // Now the remote session's start comes up, on the local user's files; its user changes another
    // setting, adds another connection, and quits.
    ASSERT_NO_THROW(remote_.launch_program()) << remote_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return shows_ready_page(remote_); }, 60s));
    make_changes(remote_, {{"history", {{"full_text_max_chars", 12345}}}}, "Remote user's");
    if (HasFatalFailure()) return;
    quit_program(remote_);
    if (HasFatalFailure()) return;

    // After a restart both users' changes are there: in the files and in what the program reads.
    ASSERT_NO_THROW(local_.launch_program()) << local_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return shows_ready_page(local_); }, 60s));
    const json settings = json::parse(shared_file_text(home_ / ".quorvalentix" / "settings.json"), nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["history"]["max_entries"], 40) << settings.dump();
    EXPECT_EQ(settings["history"]["full_text_max_chars"], 12345) << settings.dump();
    const std::string connections = shared_file_text(home_ / ".quorvalentix" / "connections.json");
    EXPECT_NE(connections.find("Local user's"), std::string::npos) << connections;
    EXPECT_NE(connections.find("Remote user's"), std::string::npos) << connections;
    auto listed = local_.invoke("get_connections");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_NE(listed.value.dump().find("Remote user's"), std::string::npos) << listed.value.dump();
}

}  // namespace
}  // namespace qvx::desktop_test
