/*
 * Decides by a non-blocking flock, retried in a loop, whether this process may write to the
 * folder. The lock file's text, a process id and a state word, never decides ownership; it only
 * tells a refused start whether waiting makes sense. A won descriptor passes to DataFolderLock,
 * which closes it.
 */
#include "lib/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log.hpp"

namespace qvx::lib {

namespace {

constexpr std::string_view kRunningState = "running";
constexpr std::string_view kEndingState = "ending";

// Truncating first keeps no tail of a longer text: "4321 running" is one byte longer than "4321
// ending". A failed write is only logged, as the flock holds without it.
void write_state(int fd, std::string_view state) {
    const std::string line = std::to_string(::getpid()) + " " + std::string(state) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        log::warn("[instance] cannot write the data folder's lock file: {}", std::strerror(errno));
}

struct HolderState {
    std::string pid;
    bool ending = false;
};

HolderState read_state(int fd) {
    char buffer[64] = {0};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    HolderState state;
    const auto space = text.find(' ');
    state.pid = std::string(text.substr(0, space));
    // A prefix test, because the newline follows the word: "4321 ending\n" gives pid "4321" and
    // ending true. Empty or unreadable text gives an empty pid and counts as running.
    if (space != std::string_view::npos) state.ending = text.substr(space + 1).starts_with(kEndingState);
    return state;
}

}  // namespace

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

void DataFolderLock::mark_ending() {
    if (fd_ >= 0) write_state(fd_, kEndingState);
}

DataFolderClaim claim_data_folder(const std::filesystem::path& data_dir, Clock& clock,
                                  std::chrono::milliseconds ending_wait) {
    DataFolderClaim claim;
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        claim.error = data_dir.string() + ": " + std::strerror(errno);
        return claim;
    }
    const auto path = data_dir / kDataFolderLockName;
    // No O_TRUNC: the holder's text must survive this open. O_CLOEXEC lets go of the lock when a
    // restart replaces the process by execv.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        claim.error = path.string() + ": " + std::strerror(errno);
        return claim;
    }
    const auto deadline = clock.monotonic_now() + ending_wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            write_state(fd, kRunningState);
            claim.outcome = DataFolderClaim::Outcome::Held;
            claim.lock = std::make_unique<DataFolderLock>(fd);
            return claim;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            claim.error = path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return claim;
        }
        const HolderState holder = read_state(fd);
        // Checked after a failed try, so even a zero wait tries once.
        if (!holder.ending || clock.monotonic_now() >= deadline) {
            claim.outcome = DataFolderClaim::Outcome::OtherRunning;
            claim.holder_pid = holder.pid;
            ::close(fd);
            return claim;
        }
        clock.sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace qvx::lib
