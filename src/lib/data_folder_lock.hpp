#pragma once
// One data folder has one writer: the copy that holds an flock on "instance.lock" in it.
// The kernel drops the lock with the last descriptor, so it never outlives a crashed copy.
// The file names the holder's process and whether it is still running or already ending,
// so a start can wait out a copy that is ending and refuse one that runs (in another
// session: a start in the same session has already handed over to it).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"

namespace qvx::lib {

inline constexpr const char* kDataFolderLockName = "instance.lock";
// How long a start waits for a copy that is ending to let go of the data folder.
inline constexpr std::chrono::seconds kEndingHolderWait{15};

class DataFolderLock {
public:
    explicit DataFolderLock(int fd) : fd_(fd) {}
    ~DataFolderLock();  // lets go of the folder
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Tells later starts that this copy is ending and will let go soon.
    void mark_ending();

private:
    int fd_ = -1;
};

struct DataFolderClaim {
    enum class Outcome {
        Held,          // this copy is the folder's writer (`lock` is set)
        OtherRunning,  // another copy runs on the folder
        Unavailable,   // the lock file cannot be made (the folder cannot be written, say)
    };
    Outcome outcome = Outcome::Unavailable;
    std::unique_ptr<DataFolderLock> lock;
    std::string holder_pid;  // OtherRunning: the other copy's process id, as its file says
    std::string error;       // Unavailable: why
};

// Takes the folder's lock; a copy that is ending is waited for up to `ending_wait`
// (looking again every 100 ms on `clock`).
DataFolderClaim claim_data_folder(const std::filesystem::path& data_dir, Clock& clock,
                                  std::chrono::milliseconds ending_wait = kEndingHolderWait);

}  // namespace qvx::lib
