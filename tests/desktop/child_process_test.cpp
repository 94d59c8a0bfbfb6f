// The harness's child processes end with the test that started them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

using namespace std::chrono_literals;

// The helper a killed test process had started, read from `fd`; 0 when none came in time.
pid_t read_helper_pid(int fd) {
    pid_t helper = 0;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return 0;
    if (::read(fd, &helper, sizeof helper) != static_cast<ssize_t>(sizeof helper)) return 0;
    return helper;
}

TEST(ChildProcessTest, HelpersDieWithTheTestProcessThatStartedThem) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Stands for a test program killed by its time-out: it starts a helper the way the
    // harness starts Xvfb and openbox (a process group of its own), then is SIGKILLed.
    const pid_t test_process = ::fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        ::close(fds[0]);
        pid_t helper = 0;
        try {
            helper = spawn_child({{"sleep", "600"}, {"PATH=/usr/bin:/bin"}, {}, std::nullopt});
        } catch (...) {
        }
        (void)!::write(fds[1], &helper, sizeof helper);
        while (true) ::pause();
    }
    ::close(fds[1]);
    const pid_t helper = read_helper_pid(fds[0]);
    ::close(fds[0]);
    ::kill(test_process, SIGKILL);
    ::waitpid(test_process, nullptr, 0);
    ASSERT_GT(helper, 0) << "the killed process did not start its helper";

    const bool gone = wait_until([&] { return !process_alive(helper); }, 30s);
    EXPECT_TRUE(gone) << "the helper outlived the process that started it";
    if (!gone) ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, WNOHANG);  // ours to reap when this process is a subreaper
}

TEST(ChildProcessTest, AProgramThatCannotStartIsAnErrorNotAChild) {
    EXPECT_THROW(spawn_child({{"qvx-no-such-program"}, {}, {}, std::nullopt}), std::runtime_error);
    EXPECT_THROW(spawn_child({{"/bin/sh"}, {}, "/nonexistent-dir/out.log", std::nullopt}), std::runtime_error);
}

}  // namespace
}  // namespace qvx::desktop_test
