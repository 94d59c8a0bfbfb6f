/*
 * Starts, waits for and stops Linux child processes, and adds helpers that read a child's output,
 * pick a loopback port and run a D-Bus session daemon. spawn_child puts each child in a process
 * group whose id equals its pid; stop_group relies on that to signal the child along with what it
 * started. wait_child reaps by polling, and run_to_end joins the three. descendants_of reads the
 * process tree from /proc, and kill_descendants uses it to sweep up what left those groups; it
 * finds orphans once become_subreaper has made them reparent to this process.
 */
#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvx::desktop_test {

namespace {

using namespace std::chrono_literals;

// The pointers refer into the strings themselves, so the vector must outlive the result and stay
// unchanged meanwhile. The closing null is how execve finds the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Folds a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The program a name runs, found on this process's PATH as execvp would; empty when none is.
std::string program_on_path(const std::string& name) {
    // A name with a slash is not checked here; if it cannot be run, execve in the child reports
    // it.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon count as one last empty entry: with "/bin:" start becomes 5,
    // equal to the size, which yields an empty dir and so "."; then start is 6 and the loop ends.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        // Directories usually carry the execute bit too, so access alone would accept one.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The kernel lists children under the thread that forked them, so each task directory is read. A
// process that has gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task_dir.c_str());
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(task_dir + "/" + entry->d_name + "/children");
        pid_t child = 0;
        while (in >> child) out.push_back(child);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L); });
}

// Returns once exec has succeeded and throws if the child could not start. The caller must reap
// the returned pid. A pass_fd arrives in the child as descriptor 3 and must be 3 or above, because
// 0 to 2 are replaced first.
pid_t spawn_child(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::runtime_error("spawn_child: empty argv");
    // execve does no PATH search, so it happens here, with this process's PATH and not one set in
    // options.env.
    const std::string program = program_on_path(options.argv[0]);
    if (program.empty()) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(ENOENT));

    // Everything the child needs is made here: between fork and exec it only makes system calls.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = options.env;
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);
    const std::string output = options.output.empty() ? std::string("/dev/null") : options.output.string();
    const int pass_fd = options.pass_fd.value_or(-1);

    // The child tells why it could not start through this pipe; exec closes it on success.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int status_write = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);  // clear of the child's fds 0-3
    ::close(status_pipe[1]);
    if (status_write < 0) {
        ::close(status_pipe[0]);
        throw std::runtime_error("fcntl failed");
    }

    // No handler of ours may run in the child before it has set every signal back to its default.
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Dies with the thread that started it: a test killed by a time-out or Ctrl+C leaves no
        // X server or window manager behind. The parent may have gone before the prctl took hold.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        // Exec resets handlers by itself but keeps ignored signals ignored, so a SIGPIPE ignored
        // here would stay ignored in the new program.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
        }
        int error = 0;
        // If open already returned the target number, as it can when that descriptor was closed,
        // the descriptor must stay open. On failure errno is left for the caller to pick up.
        auto onto = [&error](int fd, int target) {
            if (fd < 0) return false;
            if (fd != target && ::dup2(fd, target) < 0) return false;
            if (fd != target) ::close(fd);
            return true;
        };
        // The new group is made before exec, so it exists by the time spawn_child returns and
        // stop_group can signal it. The chain stops at the first failure, which keeps errno that
        // of the failed call.
        if (::setpgid(0, 0) != 0 || !onto(::open("/dev/null", O_RDONLY), 0) ||
            !onto(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 1) || ::dup2(1, 2) < 0) {
            error = errno;
        } else if (pass_fd == 3) {
            if (::fcntl(3, F_SETFD, 0) != 0) error = errno;  // dup2 onto itself would keep close-on-exec
        } else if (pass_fd >= 0 && ::dup2(pass_fd, 3) < 0) {
            error = errno;
        }
        if (error == 0) {
            // The signal mask survives exec, so without this the program would start with its
            // signals blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), c_argv.data(), c_env.data());
            error = errno;
        }
        while (::write(status_write, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    // Saved at once, as the calls below may change errno.
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(status_write);
    if (pid < 0) {
        ::close(status_pipe[0]);
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(fork_error));
    }
    int child_error = 0;
    ssize_t got = 0;
    // Blocks until the child execs or fails. A successful exec closes the last write end and gives
    // 0 bytes; a failure delivers the errno. This works only because the parent closed its own
    // copy above, or the read would never see the end.
    do {
        got = ::read(status_pipe[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got > 0) {
        int status = 0;
        // The child is already on its way to _exit, so this wait is short and leaves no zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(child_error));
    }
    return pid;
}

// Gives the decoded exit code, or nothing on time-out, when the child keeps running and can be
// waited for again. The status can be collected once; a later call for the same pid gives -1. A
// zero timeout still checks once.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno != EINTR) return -1;  // not our child (already reaped)
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void stop_group(pid_t pid, std::chrono::milliseconds grace) {
    // kill with -0 would signal this process's own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    // A child reaped earlier yields -1, which also counts as ended here.
    if (wait_child(pid, grace)) {
        ::kill(-pid, SIGKILL);  // the rest of its group
        return;
    }
    ::kill(-pid, SIGKILL);
    (void)wait_child(pid, 5s);
}

// Walks the tree from a work list; the set skips a pid met twice and returns the result in
// ascending order, without the starting pid's own entry.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::set<pid_t> seen;
    std::vector<pid_t> queue = children_of(pid);
    while (!queue.empty()) {
        pid_t p = queue.back();
        queue.pop_back();
        if (!seen.insert(p).second) continue;
        for (pid_t c : children_of(p)) queue.push_back(c);
    }
    return {seen.begin(), seen.end()};
}

bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    auto close = stat.rfind(')');  // the name may hold spaces and parentheses
    // In "42 (a b) S 1" the state letter stands two places after the last parenthesis. A zombie
    // (Z) or dead (X) process counts as not alive.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

void kill_descendants() {
    // Children of reparented orphans show up one level at a time; repeat until none is left.
    for (int round = 0; round < 50; ++round) {
        // Taken before the kills, so returning needs a round that finds nothing. The waitpid below
        // reaps any child, including ones a caller still holds a pid for; wait_child then gives -1
        // for those.
        std::vector<pid_t> seen = descendants_of(::getpid());
        for (pid_t p : seen) ::kill(p, SIGKILL);
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (seen.empty()) return;
        std::this_thread::sleep_for(20ms);
    }
}

RunResult run_to_end(std::vector<std::string> argv, const Environment& env, std::chrono::milliseconds timeout,
                     const std::filesystem::path& scratch_dir) {
    static int counter = 0;
    // spawn_child opens its output for appending, so each run gets its own name to keep results
    // apart.
    auto output = scratch_dir / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".out");
    pid_t pid = spawn_child({std::move(argv), env, output, std::nullopt});
    RunResult result;
    result.exit_code = wait_child(pid, timeout);
    // exit_code stays empty after a time-out, even though the child is stopped here; output
    // written up to then is still returned.
    if (!result.exit_code) stop_group(pid, 1s);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    std::filesystem::remove(output);
    return result;
}

// Reads one byte at a time so that nothing past the newline is taken from fd. An empty line gives
// an empty string; end of input with nothing read gives no value, and a time-out drops a partial
// line.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A last line without a newline still counts: "abc" followed by end of input gives "abc".
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname then tells which one it took. Nothing holds
    // the port after return, so it should be used promptly.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

SessionBus start_private_session_bus(const std::filesystem::path& dir, const Environment& env,
                                     std::chrono::milliseconds timeout) {
    const auto config = dir / "session-bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);  // clear of the child's fd 3
    ::close(fds[1]);
    SessionBus bus;
    try {
        // --nofork keeps the daemon as the direct child, so bus.pid is its real pid, and address
        // descriptor 3 is where spawn_child places write_end.
        bus.pid = spawn_child({{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                "--print-address=3"},
                               env, dir / "dbus.log", write_end});
    } catch (...) {
        ::close(write_end);
        ::close(fds[0]);
        throw;
    }
    ::close(write_end);
    // With the write end closed here, a daemon that exits early ends the read at once instead of
    // after the full timeout. Without a line the address is left unset while pid is still valid,
    // so the caller must check the address and stop the daemon either way.
    if (auto address = read_line(fds[0], timeout)) bus.address = *address;
    ::close(fds[0]);
    return bus;
}

}  // namespace qvx::desktop_test
