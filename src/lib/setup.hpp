#pragma once
#include <functional>

#include "core/result.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

// Called once on the main thread when the event loop exists, before any command
// is served: opens app.log, builds and registers AppState, and shows the splash
// (or, with "--minimized", nothing). The steps run in order, each as a task of its
// own on the main loop; `done` is called on the main thread with the first failure,
// or with success after the last step.
void run_setup_steps(const state::AppHandlePtr& app, std::function<void(Result<void>)> done);

// True when "--minimized" is one of the arguments (exactly).
bool has_minimized_flag(const std::vector<std::string>& args);

}  // namespace qvx::lib
