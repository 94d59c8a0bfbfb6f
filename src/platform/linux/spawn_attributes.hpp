#pragma once
// posix_spawn attributes under which a child starts with no blocked signals and
// SIGPIPE at its default, whatever the calling thread has.
#include <signal.h>
#include <spawn.h>

namespace qvx::platform::linux_x11 {

class CleanSignalSpawnAttributes {
public:
    CleanSignalSpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignalSpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    CleanSignalSpawnAttributes(const CleanSignalSpawnAttributes&) = delete;
    CleanSignalSpawnAttributes& operator=(const CleanSignalSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace qvx::platform::linux_x11
