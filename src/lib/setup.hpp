#pragma once
#include "core/result.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

// Called once on the main thread when the event loop exists, before any command
// is served: opens app.log, builds and registers AppState, and shows the splash
// (or, with "--minimized", nothing).
Result<void> setup_app(const state::AppHandlePtr& app);

// True when "--minimized" is one of the arguments (exactly).
bool has_minimized_flag(const std::vector<std::string>& args);

}  // namespace qvx::lib
