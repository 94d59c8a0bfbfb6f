// The speech server manager against a scripted stand-in server (real child processes,
// real loopback ports): start, port choice, the health wait and its failures, the exit
// watch, the owner check of the answering socket, and the end of the child.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/speech_server/whisper_manager.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/speech_server_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::speech_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A socket listening on 127.0.0.1:port for as long as it lives.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// Whether the six ports from `base` on are free to listen on.
bool six_ports_free(std::uint16_t base) {
    for (int i = 0; i < 6; ++i)
        if (!loopback_port_free(static_cast<std::uint16_t>(base + i))) return false;
    return true;
}

// Six consecutive loopback ports that were free a moment ago.
std::uint16_t free_port_range() {
    for (int tries = 0; tries < 50; ++tries) {
        auto base = static_cast<std::uint16_t>(testing::free_loopback_port());
        if (base > 65000) continue;
        if (six_ports_free(base)) return base;
    }
    return 0;
}

// Polls (real time) until the condition holds; the bound only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The first process whose command line holds `argument`.
pid_t process_with_argument(const std::string& argument) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        for (const auto& arg : process_command_line(pid))
            if (arg == argument) return pid;
    }
    return -1;
}

class WhisperManagerProcess : public ::testing::Test {
protected:
    TempDir dir_;
    testing::LogCapture log_;

    // The stand-in as the whisper.cpp server of the data folder, with a model whose text
    // says what it does.
    std::unique_ptr<WhisperManager> manager_with(const std::string& behaviour, std::uint16_t first_port = 0) {
        fs::create_directories(dir_.path() / "whisper-server");
        fs::create_symlink(QVX_FAKE_SPEECH_SERVER_PATH, dir_.path() / "whisper-server" / "whisper-server");
        fs::create_directories(dir_.path() / "whisper-models");
        write_file(dir_.path() / "whisper-models" / "ggml-small.bin", behaviour + "\n");
        WhisperManagerOptions options;
        options.programs.child_guard = QVX_CHILD_GUARD_PATH;
        options.logical_processors = [] { return 12u; };
        options.health_poll = 50ms;
        // Each start below ends on an event (healthy, exited, refused); the time-out only
        // keeps a broken one from hanging.
        options.health_timeout = 60s;
        if (first_port == 0) first_port = free_port_range();
        options.first_port = first_port;
        options.last_port = static_cast<std::uint16_t>(first_port + 5);
        return open_whisper_manager(dir_.path(), std::make_shared<InstallProgressSlot>(
                                                     std::shared_ptr<Clock>(&default_clock(), [](Clock*) {})),
                                    std::move(options));
    }
    fs::path model_path() const { return dir_.path() / "whisper-models" / "ggml-small.bin"; }
};

TEST_F(WhisperManagerProcess, StartsTheServerWithItsExactCommandLineAndKeepsOneProcess) {
    auto manager = manager_with("healthy-after 300");
    // The user's build in the data folder is the installed one: a CPU build without variant.txt.
    ASSERT_EQ(manager->server_variant, WhisperServerVariant::Cpu);
    const auto before = manager->status_snapshot();
    EXPECT_TRUE(before.server_binary_installed);
    EXPECT_EQ(before.engine, "whisper.cpp");
    EXPECT_EQ(before.server_path, (dir_.path() / "whisper-server" / "whisper-server").string());
    auto port = manager->start_server();
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(*port, manager->options().first_port);
    ASSERT_TRUE(manager->child());
    const pid_t pid = manager->child()->pid;
    const std::vector<std::string> expected{(dir_.path() / "whisper-server" / "whisper-server").string(),
                                            "--model", model_path().string(), "--port", std::to_string(*port),
                                            "--host", "127.0.0.1", "--split-on-word", "--language", "auto",
                                            "--beam-size", "5", "--threads", "6"};
    EXPECT_EQ(process_command_line(pid), expected);
    EXPECT_EQ(manager->running_port(), *port);
    EXPECT_TRUE(manager->status_snapshot().server_running);

    auto again = manager->start_server();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *port);
    EXPECT_EQ(manager->child()->pid, pid) << "a second start must not spawn a second server";

    manager.reset();
    EXPECT_TRUE(testing::wait_until_gone(pid, 60s)) << "the server outlived its manager";
}

TEST_F(WhisperManagerProcess, TakesTheNextPortOfTheRangeAndFailsWhenAllSixAreTaken) {
    // A server that ran on these fixed ports just before (the local speech server desktop test)
    // leaves its closed connections there for up to a minute, and they count as taken.
    static_assert(kLastServerPort - kFirstServerPort == 5);
    const auto deadline = std::chrono::steady_clock::now() + 70s;
    while (!six_ports_free(kFirstServerPort) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(250ms);
    {
        PortHolder first(kFirstServerPort);
        ASSERT_TRUE(first.held()) << "port 8178 is in use on this machine";
        auto manager = manager_with("healthy-after 0", kFirstServerPort);
        auto port = manager->start_server();
        ASSERT_TRUE(port) << port.error();
        EXPECT_EQ(*port, 8179);
    }
    std::vector<std::unique_ptr<PortHolder>> all;
    for (std::uint16_t p = kFirstServerPort; p <= kLastServerPort; ++p) all.push_back(std::make_unique<PortHolder>(p));
    WhisperManagerOptions options;
    options.programs.child_guard = QVX_CHILD_GUARD_PATH;
    auto manager = open_whisper_manager(dir_.path(), nullptr, std::move(options));
    auto port = manager->start_server();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "No available port in range 8178-8183");
    EXPECT_FALSE(manager->child()) << "no process is created without a port";
}

TEST_F(WhisperManagerProcess, ReportsTheExitCodeOfAServerThatEndsDuringStartUp) {
    auto manager = manager_with("exit 7 after 3000");
    auto port = manager->start_server();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "Failed to start local server (exit code 7)");
    EXPECT_FALSE(manager->child());
    EXPECT_TRUE(log_.contains("Whisper server exited during startup (exit code 7)"));
}

TEST_F(WhisperManagerProcess, ACrashDuringStartUpReadsAsItsSignal) {
    auto manager = manager_with("crash after 200");
    auto port = manager->start_server();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "Failed to start local server (exit code 134)");
}

TEST_F(WhisperManagerProcess, KillsAServerThatStaysUnhealthyAtTheTimeOut) {
    auto manager = manager_with("unhealthy");
    WhisperManagerOptions options = manager->options();
    options.health_timeout = 1500ms;
    // The wait runs on a clock whose sleeps return at once: 30 polls of 50 ms.
    auto clock = std::make_shared<testing::ManualClock>();
    options.clock = clock;
    auto slow = std::make_unique<WhisperManager>(dir_.path(), nullptr, options);
    slow->model = WhisperModelVariant::Small;
    auto port = slow->start_server();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "Failed to start local server (timeout 2 s)");
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::Duration>(30, 50ms)) << "the whole time-out, and no more";
    EXPECT_FALSE(slow->child());
    EXPECT_TRUE(log_.contains("Whisper server failed to become healthy within 1500 ms"));
}

TEST_F(WhisperManagerProcess, NoticesAServerThatDiedAndStartsAgain) {
    auto manager = manager_with("healthy-after 0");
    auto port = manager->start_server();
    ASSERT_TRUE(port) << port.error();
    const pid_t pid = manager->child()->pid;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !manager->running_port(); }));
    EXPECT_FALSE(manager->status_snapshot().server_running);
    EXPECT_EQ(log_.count("Whisper server process exited unexpectedly (exit code 137)"), 1u);
    auto again = manager->start_server();
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(manager->child()->pid, pid);
}

TEST_F(WhisperManagerProcess, RefusesAnAnswerFromAProcessThatIsNotItsChild) {
    // The child never listens; another program takes the port and answers the health check.
    auto manager = manager_with("no-listen");
    const std::uint16_t port = manager->options().first_port;
    httplib::Server impostor;
    impostor.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    auto start = std::async(std::launch::async, [&] { return manager->start_server(); });
    // Bind once the manager has chosen the port and spawned its child.
    ASSERT_TRUE(eventually([&] { return process_with_argument(model_path().string()) > 0; }));
    ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { impostor.listen_after_bind(); });
    auto result = start.get();
    impostor.stop();
    serving.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to start local server: another program answered on port " + std::to_string(port));
    EXPECT_FALSE(manager->child());
}

TEST(SpeechServerSockets, OwnershipOfAListeningSocketIsReadFromProc) {
    const auto port = static_cast<std::uint16_t>(testing::free_loopback_port());
    PortHolder mine(port);
    ASSERT_TRUE(mine.held());
    EXPECT_TRUE(process_owns_listening_socket(::getpid(), port));
    const pid_t other = testing::spawn_program({"sleep", "30"});
    EXPECT_FALSE(process_owns_listening_socket(other, port));
    testing::stop_program(other);
    EXPECT_FALSE(process_owns_listening_socket(::getpid(), static_cast<std::uint16_t>(port + 1)));
}

TEST(SpeechServerGuard, TheGuardedServerEndsWhenItsParentIsKilled) {
    TempDir dir;
    write_file(dir / "model", "healthy-after 0\n");
    const int port = testing::free_loopback_port();
    // The shell plays the program: it starts the guarded server and is then killed.
    const std::string script = "\"$0\" $$ \"$1\" --model \"$2\" --port " + std::to_string(port) + " & echo $! >&3; wait";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t shell = testing::spawn_program(
        {"/bin/sh", "-c", script, QVX_CHILD_GUARD_PATH, QVX_FAKE_SPEECH_SERVER_PATH, (dir / "model").string()}, fds[1]);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    const pid_t server = static_cast<pid_t>(std::stol(line));
    ASSERT_FALSE(testing::health_until_ok(port, 60s).empty());
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    EXPECT_TRUE(testing::wait_until_gone(server, 60s));
}

TEST(SpeechServerCommandLine, ThreadCountsFollowTheBuild) {
    EXPECT_EQ(server_thread_count(WhisperServerVariant::Cpu, 1), 1u);
    EXPECT_EQ(server_thread_count(WhisperServerVariant::OpenBlas, 12), 6u);
    EXPECT_EQ(server_thread_count(WhisperServerVariant::Cpu, 64), 16u);
    EXPECT_EQ(server_thread_count(WhisperServerVariant::Cuda, 64), std::nullopt);
    EXPECT_EQ(server_thread_count(std::nullopt, 8), std::nullopt);
    auto argv = server_command_line("/opt/my server/whisper-server", "/data/my models/ggml-small.bin", 8180, std::nullopt);
    EXPECT_EQ(argv.size(), 12u) << "paths with blanks stay one argument each";
    EXPECT_EQ(argv.back(), "5");
}

}  // namespace
}  // namespace qvx::infrastructure::speech_server
