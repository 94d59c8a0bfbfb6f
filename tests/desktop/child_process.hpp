#pragma once
// Child processes for the desktop tests: argv vectors, each child in its own
// process group and killed when the thread that started it ends (a test killed
// by a time-out or Ctrl+C leaves no X server behind), bounded waits, and a final
// sweep that kills whatever a child left behind (the test process is a child
// subreaper).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvx::desktop_test {

using Environment = std::vector<std::string>;  // "NAME=value"

struct SpawnOptions {
    std::vector<std::string> argv;
    Environment env;
    std::filesystem::path output;       // stdout and stderr are appended here
    std::optional<int> pass_fd;         // an inherited descriptor, seen by the child as fd 3
};

// Makes the calling process the reaper of its orphaned descendants. Once per process.
void become_subreaper();

// Starts a child in a process group of its own (pgid = pid), found on this
// process's PATH. The child gets SIGKILL when the calling thread ends: start
// long-lived children from the test's own thread. Throws when it cannot start.
pid_t spawn_child(const SpawnOptions& options);

// Waits for a child to end: its exit code, 128 + signal when a signal ended it,
// nullopt when it is still running at the deadline.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM to the child's group, then SIGKILL after `grace`; reaps the child.
void stop_group(pid_t pid, std::chrono::milliseconds grace);

// Every process below pid (children, their children, ...).
std::vector<pid_t> descendants_of(pid_t pid);
// Whether pid names a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid);

// Kills and reaps every remaining descendant of this process.
void kill_descendants();

struct RunResult {
    std::optional<int> exit_code;  // 128 + signal for a killed child; nullopt when it hit the timeout
    std::string output;            // stdout and stderr
};

// Runs a program to its end, bounded by `timeout` (then its group is killed).
RunResult run_to_end(std::vector<std::string> argv, const Environment& env, std::chrono::milliseconds timeout,
                     const std::filesystem::path& scratch_dir);

// Reads one line from fd within `timeout`; nullopt when none came.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

struct SessionBus {
    pid_t pid = 0;
    std::string address;  // empty when the bus did not report one
};

// A session bus of our own listening at dir/bus, with no service activation: nothing
// gets started on it behind the caller's back (accessibility bus, portals, dconf).
SessionBus start_private_session_bus(const std::filesystem::path& dir, const Environment& env,
                                     std::chrono::milliseconds timeout);

}  // namespace qvx::desktop_test
