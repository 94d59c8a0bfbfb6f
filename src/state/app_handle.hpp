#pragma once
// The application handle: the platform, the managed-state registry, the
// shared runtime and the process arguments. Commands, handlers and tasks
// reach the shell through it.
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/wake_event.hpp"
#include "platform/platform.hpp"
#include "state/managed_state.hpp"

namespace qvx::state {

struct AppHandle : std::enable_shared_from_this<AppHandle> {
    platform::Platform platform;
    std::vector<std::string> args;
    ManagedState managed;
    std::shared_ptr<AsyncRuntime> runtime;
    // Set once the program quits or restarts: long waits end on it, and work that would
    // start something after the end (an installer) checks it first.
    std::shared_ptr<WakeEvent> ending = std::make_shared<WakeEvent>();

    platform::WindowSystem& windows() const { return *platform.windows; }
    Clock& clock() const { return *platform.clock; }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace qvx::state
