// Quitting the real program while a task waits on something the quit must not wait for: a
// file dialog (its answer needs the main loop) or a provider that never answers. The program
// ends by its own bound, and a new start comes up instead of handing over to a hung copy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A server on loopback that takes every connection and the bytes sent on it, and never answers.
class StalledServer {
public:
    StalledServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the stalled server did not come up");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);  // each reader ends and leaves its descriptor
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Whether a request has come in (its first bytes have been read).
    bool request_seen() const { return request_seen_->load(); }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            clients_.push_back(fd);
            std::thread([seen = request_seen_, fd] {
                char buffer[4096];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) *seen = true;
            }).detach();
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<std::atomic<bool>> request_seen_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<int> clients_;
    std::thread thread_;
};

class BoundedQuitDesktopTest : public SelfStartedDesktopTest {
protected:
    void start_program(bool keyring = false) {
        HarnessOptions options;
        options.keyring = keyring;
        options.prepare_home = [](const fs::path& home) {
            fs::create_directories(home / ".quorvalentix");
            std::ofstream(home / ".quorvalentix" / "settings.json") << json{{"setup_wizard_dismissed", true}}.dump(2);
        };
        start(std::move(options));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([&] { return harness_->page_visibility() == "visible"; }, 30s));
        shown_before_ = windows_shown();
    }

    // Runs a script in the main window's page that starts a command and does not wait for it.
    void begin(const std::string& script) {
        harness_->execute(script + " return true;");
    }

    // How many windows of the program are on screen (a dialog takes the program's name as
    // its title, so it is told apart by count).
    std::size_t windows_shown() {
        auto r = harness_->run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(harness_->program_pid())});
        return static_cast<std::size_t>(std::count(r.output.begin(), r.output.end(), '\n'));
    }
    // One more window than the main window is on screen: the dialog.
    bool dialog_shown() { return windows_shown() > shown_before_; }
    std::size_t shown_before_ = 0;

    // Quits as the tray's Quit does; the program ends, and a new start comes up as the primary copy.
    void quit_then_start_again() {
        DesktopHarness& h = *harness_;
        const pid_t program = h.program_pid();
        ASSERT_GT(program, 0);
        // The program ends under the script: the driver may report that instead of its answer.
        try {
            begin("window.qvx.invoke('quit_application').catch(() => {});");
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 120s, 50ms))
            << "the program did not end after the quit\n" << h.diagnostics();
        const std::string log = h.log_text();
        EXPECT_NE(log.find("[app] exiting"), std::string::npos);
        // The waiting task was answered or cancelled: the end did not have to leave it behind.
        EXPECT_EQ(log.find("are left to the process's end"), std::string::npos) << log;
        ASSERT_NO_THROW(h.launch_program()) << h.diagnostics();
        ASSERT_TRUE(wait_until([&] { return page_ready(); }, 60s)) << h.diagnostics();
        EXPECT_NE(h.program_pid(), program);
        EXPECT_EQ(h.visible_windows("^Quorvalentix$").size(), 1u) << "the new start shows no main window";
    }
};

TEST_F(BoundedQuitDesktopTest, QuitWithTheImportDialogOpenEndsTheProgram) {
    start_program();
    if (HasFatalFailure()) return;
    begin("window.qvx.invoke('import_data_bundle').catch(() => {});");
    ASSERT_TRUE(wait_until([&] { return dialog_shown(); }, 30s)) << "the import dialog never opened";
    quit_then_start_again();
}

TEST_F(BoundedQuitDesktopTest, QuitWithTheExportDialogOpenEndsTheProgram) {
    start_program();
    if (HasFatalFailure()) return;
    // What the data page's Export does: the bundle, then the save dialog for it.
    begin("window.qvx.invoke('export_data_bundle').then((text) => window.qvx.invoke('save_text_to_file', "
          "{ content: String(text), defaultName: 'quorvalentix-backup.json' })).catch(() => {});");
    ASSERT_TRUE(wait_until([&] { return dialog_shown(); }, 30s)) << "the export dialog never opened";
    quit_then_start_again();
    EXPECT_FALSE(fs::exists(harness_->home() / "quorvalentix-backup.json"));
}

TEST_F(BoundedQuitDesktopTest, QuitDuringAStalledProviderCallEndsTheProgram) {
    start_program(true);
    if (HasFatalFailure()) return;
    StalledServer server;
    DesktopHarness& h = *harness_;
    json record = {{"display_name", "Stalled"}, {"provider_id", "openai-compat-local"}, {"capabilities", {"llm"}},
                   {"model_id", "loop-model"}, {"endpoint_url", server.endpoint()}};
    auto created = h.invoke("create_connection", {{"connection", record}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value["connection_id"];
    auto saved = h.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", "sk-stalled-1"}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    begin("window.qvx.invoke('test_connection', { connectionId: " + json(id).dump() +
          ", testMessage: 'Hello' }).catch(() => {});");
    ASSERT_TRUE(wait_until([&] { return server.request_seen(); }, 30s)) << "the provider call never reached the server";
    quit_then_start_again();
}

}  // namespace
}  // namespace qvx::desktop_test
