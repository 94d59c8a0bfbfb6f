#pragma once
// One running copy per user session. The first start owns the application id
// on the session bus; later starts hand it their arguments and working folder
// and leave. Without a session bus a Unix socket in $XDG_RUNTIME_DIR (or /tmp)
// plays the same part.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform::linux_gtk {

inline constexpr const char* kApplicationId = "com.quorvalentix.Quorvalentix";

class SingleInstance {
public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Main thread, before the loop runs. True: this is the primary copy and
    // on_second_start will run (on the main thread) for each later start.
    // False: another copy runs and has been handed `args`.
    Result<bool> acquire(const std::vector<std::string>& args, std::function<void(SecondStart)> on_second_start);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The fallback socket's path: $XDG_RUNTIME_DIR/quorvalentix-<uid>.sock, or the
// same name in /tmp when there is no usable runtime folder.
std::string lock_socket_path();

}  // namespace qvx::platform::linux_gtk
