#pragma once
// The speech server child process on Linux: started by posix_spawn from an argument vector
// (never a command line) through the child guard, so it ends with this program
// (PR_SET_PDEATHSIG, set for a child of one long-lived spawning thread), in a process group
// of its own; its exit noticed without waiting; ended with its whole group. Also the
// loopback port test and the check that a listening socket belongs to the child.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::speech_server {

struct ServerProcess {
    pid_t pid = -1;  // also the id of its process group
};

// Starts `argv` (argv[0] a path) as `guard PID argv...`, stdin on /dev/null and its output
// appended to `log_file` (or /dev/null). The spawn runs on the spawning thread, which lives
// as long as the process, so the guard's death signal is tied to the program, not to the
// thread that asked. An empty `guard` starts argv directly.
Result<ServerProcess> spawn_guarded_process(const std::vector<std::string>& argv, const std::filesystem::path& guard,
                                            const std::filesystem::path& log_file);

// The exit code once the process ended (128 + signal for a signal), reaping it; none while
// it runs.
std::optional<std::uint32_t> process_exit_code(const ServerProcess& process);

// Calls `on_end` on a thread of its own as soon as the process has ended (a pidfd becomes
// readable); the process is left for its owner to reap. False when the kernel cannot watch it.
bool watch_process_end(const ServerProcess& process, std::function<void()> on_end);

// SIGTERM to the group, up to `grace` for the end, then SIGKILL; always reaps the child.
void end_process_group(const ServerProcess& process, std::chrono::milliseconds grace);

// Whether a stream socket of 127.0.0.1:port can be bound and put to listening (backlog 128)
// now; the socket is closed again at once.
bool loopback_port_free(std::uint16_t port);

// Whether a socket listening on 127.0.0.1:port (or on every IPv4 or IPv6 address at that
// port) is open in the process `pid`: its inode from /proc/net/tcp{,6} among the sockets
// under /proc/PID/fd. `proc_root` is "/proc" except in tests.
bool process_owns_listening_socket(pid_t pid, std::uint16_t port, const std::filesystem::path& proc_root = "/proc");

// The program's command line as the process sees it (/proc/PID/cmdline).
std::vector<std::string> process_command_line(pid_t pid);

}  // namespace qvx::infrastructure::speech_server
