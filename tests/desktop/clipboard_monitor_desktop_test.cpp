// The clipboard monitor in the real program: another program's copy (xclip) reaches
// the preview and the history with one "clipboard-changed"; the program's own writes
// never enter the history; a password manager's copy (x-kde-passwordManagerHint:
// secret) is neither shown, recorded nor logged; and the idle monitor thread sleeps
// with no timeout until the next change (its idle cost is clipboard_monitor_bench's figure).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <sstream>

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
    // What the program's clipboard monitor thread is blocked in: /proc/PID/task/TID/syscall
    // ("<number> <arg1> ... <arg6> <sp> <pc>", or "running"); "" when there is no such thread.
    std::string monitor_thread_syscall() {
        const fs::path tasks = "/proc/" + std::to_string(harness_.program_pid()) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "clipboard-monit") continue;  // "clipboard-monitor" cut to 15 bytes
            std::ifstream syscall(task.path() / "syscall");
            std::string line;
            std::getline(syscall, line);
            return line;
        }
        return {};
    }
    // The thread waits on a futex with no timeout (a condition variable's plain wait), so it
    // runs only when woken; a poller would sleep with a timeout or in nanosleep.
    static bool waits_without_timeout(const std::string& syscall) {
        std::istringstream fields(syscall);
        long number = -1;
        std::string uaddr, op, val, timeout;
        if (!(fields >> number >> uaddr >> op >> val >> timeout)) return false;
        const long command = std::stol(op, nullptr, 16) & 0x7f;  // FUTEX_PRIVATE_FLAG and the clock flag off
        return number == SYS_futex && (command == 0 || command == 9) && timeout == "0x0";  // WAIT, WAIT_BITSET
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

    // Idle, the monitor thread sleeps until the X server tells of a change.
    std::string blocked;
    EXPECT_TRUE(wait_until([&] { return waits_without_timeout(blocked = monitor_thread_syscall()); }, 20s))
        << "the clipboard-monitor thread is in: '" << blocked << "'";
    EXPECT_EQ(changes(), 5);
}

}  // namespace
}  // namespace qvx::desktop_test
