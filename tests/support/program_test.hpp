#pragma once
// A fixture that runs the whole program on the fake window system, with HOME (and
// so the data folder) in a temporary folder and the logging pipeline fresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "lib/run.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::reset_for_tests();
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        windows = std::make_shared<platform::fake::FakeWindowSystem>();
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        log::reset_for_tests();
    }
    // Adds what a test needs beyond the window system and the clock.
    virtual void complete_platform(platform::Platform&) {}

    int start(std::vector<std::string> args = {}) {
        platform::Platform platform;
        platform.windows = windows;
        platform.clock = shared_default_clock();
        platform.home_dir = home.path();
        complete_platform(platform);
        return lib::run(std::move(platform), std::move(args));
    }
    std::filesystem::path data_dir() const { return home.path() / ".quorvalentix"; }
    std::string app_log() const { return read_file(data_dir() / "app.log"); }

    TempDir home;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows;

private:
    std::string old_home_;
};

}  // namespace qvx::testing
