#pragma once
// Everything the operating system provides, as one aggregate. main.cpp fills it
// with the Linux backends; tests fill it with the fakes.
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform {

struct Platform {
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<Clock> clock;
    // The user's home folder (the data folder lives below it); empty when unknown.
    std::string home_dir;
};

}  // namespace qvx::platform
