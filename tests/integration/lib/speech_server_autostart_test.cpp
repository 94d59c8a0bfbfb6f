// The local speech server's start at program start, on a machine without any server
// program: neither the program's own beside the executable nor a whisper.cpp server in the
// data folder or on PATH. (With a server program it is the desktop test of the real program.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_window_system.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"

namespace qvx::lib::speech_server_autostart {
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

class WhisperAutoStart : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", empty_bin.path().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ProgramTest::TearDown();
    }
    qvx::testing::TempDir empty_bin;

private:
    std::string old_path_;
};

TEST_F(WhisperAutoStart, WithoutAServerProgramTheStartIsSkippedWithOneWarning) {
    std::filesystem::create_directories(data_dir());
    qvx::testing::write_file(data_dir() / "settings.json",
                             nlohmann::json({{"whisper_auto_start", true}, {"whisper_installed_model", "small"}}).dump());
    const std::string skipped = "[setup] Whisper auto-start skipped: server binary not downloaded";
    nlohmann::json status;
    windows->set_while_running([&] {
        // The bound only keeps a broken run from hanging.
        for (auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             app_log().find(skipped) == std::string::npos && std::chrono::steady_clock::now() < bound;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto reply = windows->invoke("main", "whisper_get_status");
        ASSERT_TRUE(reply && reply->ok);
        status = reply->value;
    });
    EXPECT_EQ(start(), 0);
    const std::string log = app_log();
    EXPECT_EQ(occurrences(log, "[setup] Whisper auto-start: launching server..."), 1u) << log;
    EXPECT_EQ(occurrences(log, skipped), 1u) << log;
    EXPECT_EQ(log.find("Starting whisper server"), std::string::npos) << log;
    EXPECT_EQ(status["server_running"], false) << status.dump();
    EXPECT_EQ(status["server_binary_installed"], false) << status.dump();
}

}  // namespace
}  // namespace qvx::lib::speech_server_autostart
