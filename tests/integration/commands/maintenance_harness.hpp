/*
 * Runs the program's commands end to end in one process: open() builds the state from the temp
 * data folder, routes the fake window system's command handler into the dispatcher and makes the
 * "main" window. A test first places the files it wants found, then calls open(), then sends
 * commands through call(), ok() or refused(), which go in by the fake window as a page's call
 * would. The fakes are shared with the app, so a test can prepare them beforehand and inspect them
 * afterwards.
 */
#pragma once
// The whole program's application state over a temp HOME (data folder
// HOME/.quorvalentix), its command table, and the fakes the maintenance commands
// talk to: window system, file dialogs, credential store, start at log-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_file_dialogs.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/locale_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

class MaintenanceHarness : public ::testing::Test {
protected:
    using json = nlohmann::ordered_json;

    // A test that never called open() leaves app null. Clearing here drops the app's hold on the
    // state while the fakes and the temp folder still exist.
    void TearDown() override {
        if (app) app->managed.clear();
    }

    // Opens the program's stores from the data folder as it is now.
    void open(std::shared_ptr<Clock> clock = shared_default_clock()) {
        std::filesystem::create_directories(data_dir());
        app = std::make_shared<state::AppHandle>();
        app->platform.windows = windows;
        app->platform.clock = std::move(clock);
        app->platform.home_dir = home.path();
        app->platform.file_dialogs = dialogs;
        app->platform.secrets = secrets;
        app->platform.autostart = autostart;
        state = lib::create_app_state(app, data_dir());
        app->managed.manage(state);
        table = lib::build_command_table();
        // The handler reads app and table through this when a command comes in, so both are set
        // before the first call.
        windows->set_command_handler(
            [this](platform::CommandInvocation inv) { return lib::dispatch_command(app, table, std::move(inv)); });
        platform::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(windows->create_window(config));
    }

    std::filesystem::path data_dir() const { return home.path() / ".quorvalentix"; }

    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args), std::chrono::seconds(60));
        // A missing reply fails the test without stopping it; the caller then gets a default Reply
        // to read.
        EXPECT_TRUE(reply) << command;
        return reply.value_or(platform::fake::Reply{});
    }
    json ok(const std::string& command, json args = json::object()) {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value;
    }
    std::string refused(const std::string& command, json args = json::object()) {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        // An error that is not a JSON string comes back as its dumped text, so the caller has a
        // string either way.
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
    std::size_t events(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : windows->emitted()) n += e.event == name;
        return n;
    }

    test::EnglishLocaleGuard english;
    TempDir home;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeFileDialogs> dialogs = std::make_shared<platform::fake::FakeFileDialogs>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeAutostart> autostart = std::make_shared<platform::fake::FakeAutostart>();
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;
};

}  // namespace qvx::testing
