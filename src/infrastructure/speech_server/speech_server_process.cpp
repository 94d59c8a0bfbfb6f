/*
 * Starts, watches and ends child processes through Linux system calls, and reads /proc to tell
 * which process holds a port. A start goes from spawn_guarded_process into a queue served by a
 * single thread, where spawn_now calls posix_spawn, and the result travels back to the waiting
 * caller. The pid in ServerProcess ties the later calls together: process_exit_code and
 * end_process_group both reap, so the real exit code can be collected just once. Apart from the
 * spawn queue, no state is kept between calls.
 */
#include "infrastructure/speech_server/speech_server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"

extern char** environ;

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

// One thread for every spawn of the process's lifetime: a child's death signal fires when
// the thread that created it ends, so that thread must never end before the program.
class SpawningThread {
public:
    static SpawningThread& instance() {
        static SpawningThread* thread = new SpawningThread();  // never destroyed: lives to the end
        return *thread;
    }
    // Blocks the caller until the job has run, so `work` may capture the caller's locals by
    // reference. An exception thrown by the job comes out of get() here. Calling it from inside a
    // job would deadlock, because the one thread would wait for itself.
    template <typename F>
    auto run(F work) -> decltype(work()) {
        // std::function needs a copyable target and packaged_task is move-only, hence the shared
        // pointer.
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    // The members declared below are already constructed when this body runs, so the thread may
    // use them at once.
    SpawningThread() {
        std::thread([this] {
            while (true) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return !queue_.empty(); });
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                // Runs outside the lock, so other callers can queue work while a spawn is in
                // progress.
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

Result<ServerProcess> spawn_now(const std::vector<std::string>& argv, const fs::path& log_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string output = log_file.empty() ? std::string("/dev/null") : log_file.string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what lets
    // end_process_group signal -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // Mask and dispositions must be reset by flag: blocked and ignored signals survive exec, and a
    // child that inherited a blocked SIGTERM would not react to it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> c_argv;
    // These pointers borrow from `argv`, which must stay unchanged until posix_spawn returns.
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    pid_t pid = -1;
    // argv[0] is used as a path without a PATH search. The error comes back as the return value,
    // not through errno.
    int rc = ::posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error_text(rc));
    return ServerProcess{pid};
}

// Folds both kinds of ending into one number: exit(3) gives 3, death by SIGKILL (9) gives 137.
std::uint32_t decode_wait_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

// Inodes of the sockets listening on the port, read from one /proc/net/tcp table.
void listening_inodes(const fs::path& table, std::uint16_t port, bool ipv6, std::set<std::string>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode))
            continue;
        if (state != "0A") continue;  // LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is hexadecimal after the last colon: "0100007F:1FF2" gives 0x1FF2 = 8178.
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (local_port != port) continue;
        const std::string address = local.substr(0, colon);
        // 127.0.0.1 is "0100007F" in the table's byte order; any-address listeners also serve it.
        bool serves_loopback = ipv6 ? (address == "00000000000000000000000000000000" ||
                                       address == "0000000000000000FFFF00000100007F")
                                    : (address == "0100007F" || address == "00000000");
        if (serves_loopback) out.insert(inode);
    }
}

}  // namespace

Result<ServerProcess> spawn_guarded_process(const std::vector<std::string>& argv, const fs::path& guard,
                                            const fs::path& log_file) {
    if (argv.empty()) return fail("no program to start");
    std::vector<std::string> full;
    if (!guard.empty()) {
        full.push_back(guard.string());
        full.push_back(std::to_string(::getpid()));
    }
    full.insert(full.end(), argv.begin(), argv.end());
    // Capturing `full` and `log_file` by reference works because run() returns only after the
    // spawn is done.
    return SpawningThread::instance().run([&] { return spawn_now(full, log_file); });
}

std::optional<std::uint32_t> process_exit_code(const ServerProcess& process) {
    // waitpid reads 0 and negative pids as "any child" of some set, so an unset pid must not reach
    // it.
    if (process.pid <= 0) return 1u;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(process.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // WNOHANG returns 0 while the child still runs.
    if (r == 0) return std::nullopt;
    if (r < 0) return 1u;  // already reaped elsewhere: it has ended
    return decode_wait_status(status);
}

bool watch_process_end(const ServerProcess& process, std::function<void()> on_end) {
    if (process.pid <= 0 || !on_end) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The thread is detached and may outlive the caller, so `on_end` must own whatever it uses.
    std::thread([fd, on_end = std::move(on_end)] {
        pollfd watched{fd, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        on_end();
    }).detach();
    return true;
}

void end_process_group(const ServerProcess& process, std::chrono::milliseconds grace) {
    // Needed before the negation below: with pid -1, kill(-1) would signal every process this user
    // may signal.
    if (process.pid <= 0) return;
    ::kill(-process.pid, SIGTERM);
    ::kill(process.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms so that a quick exit returns early; a grace of zero skips the loop and
    // goes straight to SIGKILL.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(process.pid, &status, WNOHANG);
        // ECHILD means the child was already reaped, for instance by process_exit_code, and counts
        // as ended.
        if (r == process.pid || (r < 0 && errno == ECHILD)) {
            ::kill(-process.pid, SIGKILL);  // whatever it left in its group
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-process.pid, SIGKILL);
    ::kill(process.pid, SIGKILL);
    int status = 0;
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The answer holds only for the moment of the call: the port can be taken before a child binds it,
// so a starter still has to check who is listening. A socket that cannot be created also counts as
// not free.
bool loopback_port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

// Matches by inode, the one value both /proc views share. Only descriptors of `pid` itself are
// examined, not those of its children. An fd folder that cannot be read gives false.
bool process_owns_listening_socket(pid_t pid, std::uint16_t port, const fs::path& proc_root) {
    std::set<std::string> inodes;
    listening_inodes(proc_root / "net" / "tcp", port, false, inodes);
    listening_inodes(proc_root / "net" / "tcp6", port, true, inodes);
    if (inodes.empty()) return false;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
        // from position 8.
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// Each argument ends in a NUL, so empty arguments are kept as empty strings. An unreadable file
// gives an empty vector.
std::vector<std::string> process_command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

}  // namespace qvx::infrastructure::speech_server
