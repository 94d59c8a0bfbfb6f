// The clipboard monitor in the real program: another program's copy (xclip) reaches
// the preview and the history with one "clipboard-changed"; the program's own writes
// never enter the history; a password manager's copy (x-kde-passwordManagerHint:
// secret) is neither shown, recorded nor logged; and the idle monitor thread spends
// no CPU time.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ClipboardMonitorDesktopTest : public DesktopTest {
protected:
    json preview() { return harness_.invoke("get_clipboard_preview").value; }
    std::vector<std::string> clipboard_history() {
        std::vector<std::string> out;
        for (const auto& entry : harness_.invoke("get_history").value)
            if (entry.value("entry_type", "") == "clipboard") out.push_back(entry.value("output_full", ""));
        return out;
    }
    int changes() { return harness_.execute("return window.__changes || 0;").get<int>(); }
    void xclip_copy(const std::string& text) {
        const fs::path file = harness_.home() / "copy.txt";
        std::ofstream(file, std::ios::binary) << text;
        harness_.spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()}, "xclip.log");
    }
    // utime + stime of the program's clipboard monitor thread, in clock ticks.
    std::optional<long> monitor_thread_ticks() {
        const fs::path tasks = "/proc/" + std::to_string(harness_.program_pid()) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "clipboard-monit") continue;  // "clipboard-monitor" cut to 15 bytes
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string field;
            long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14) utime = std::stol(field);
                if (i == 15) stime = std::stol(field);
            }
            return utime + stime;
        }
        return std::nullopt;
    }
};

TEST_F(ClipboardMonitorDesktopTest, OtherProgramsCopiesAreShownAndRecordedOwnWritesAndSecretsNever) {
    harness_.execute("window.__changes = 0; window.qvx.listen('clipboard-changed', () => window.__changes++); "
                     "return true;");
    xclip_copy("copied by another program");
    ASSERT_TRUE(wait_until([&] { return preview().value("preview", "") == "copied by another program"; }, 30s))
        << preview().dump() << harness_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return clipboard_history().size() == 1; }, 30s)) << harness_.diagnostics();
    EXPECT_EQ(clipboard_history()[0], "copied by another program");
    ASSERT_TRUE(wait_until([&] { return changes() >= 1; }, 30s));
    EXPECT_EQ(changes(), 1) << "one event for one copy";

    ASSERT_TRUE(harness_.invoke("write_clipboard", json{{"text", "written by the program"}}).ok);
    ASSERT_TRUE(wait_until([&] { return preview().value("preview", "") == "written by the program"; }, 30s));
    ASSERT_TRUE(harness_.invoke("clear_clipboard").ok);
    ASSERT_TRUE(wait_until([&] { return changes() >= 3; }, 30s));

    harness_.spawn({QVX_SECRET_COPY_HELPER, "s3cret-Passw0rd"}, "secret-copy.log");
    ASSERT_TRUE(wait_until([&] { return changes() >= 4; }, 30s)) << harness_.diagnostics();
    EXPECT_EQ(preview(), (json{{"content_type", "empty"}}));

    xclip_copy("the last copy");
    ASSERT_TRUE(wait_until([&] { return clipboard_history().size() == 2; }, 30s)) << harness_.diagnostics();
    EXPECT_EQ(clipboard_history(), (std::vector<std::string>{"the last copy", "copied by another program"}));
    EXPECT_EQ(changes(), 5);
    EXPECT_EQ(harness_.log_text().find("s3cret"), std::string::npos);

    // Idle for 30 s: the monitor thread sleeps until the X server tells of a change.
    const auto before = monitor_thread_ticks();
    ASSERT_TRUE(before) << "no clipboard-monitor thread";
    std::this_thread::sleep_for(30s);
    const auto after = monitor_thread_ticks();
    ASSERT_TRUE(after);
    std::printf("clipboard-monitor thread CPU over 30 s idle: %ld ticks\n", *after - *before);
    EXPECT_LE(*after - *before, 1) << "the idle monitor does not poll";
    EXPECT_EQ(changes(), 5);
}

}  // namespace
}  // namespace qvx::desktop_test
