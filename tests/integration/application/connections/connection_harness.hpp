/*
 * Stands in for the running application so that a test can drive commands without any window or
 * message loop. The constructor fills one shared state, hands it to the app handle and registers
 * three groups of commands; call() then finds a handler by name and runs it on the spot. Since
 * every call works on that same state, what one command stores is there for the next, and the
 * small readers at the end show the outcome.
 */
#pragma once
// An application state with the connection stores, a fake window system and a fake
// credential store, in a temp data folder, and a way to call the connection commands.
#include <memory>
#include <string>

#include "application/connections/connection_models.hpp"
#include "application/providers/provider_presets.hpp"
#include "commands/connections/connection_commands.hpp"
#include "config/settings_write.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/locale_test_support.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

struct ConnectionHarness {
    using json = nlohmann::ordered_json;

    // Held for the harness's whole life, because tests compare messages word for word in English.
    test::EnglishLocaleGuard english;
    // Declared ahead of the state, so the folder is destroyed after the stores whose paths point
    // into it.
    TempDir dir;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    state::AppStatePtr state = std::make_shared<state::AppState>();
    state::AppHandlePtr app = std::make_shared<state::AppHandle>();
    commands::CommandTable table;

    ConnectionHarness() {
        app->platform.windows = windows;
        app->platform.clock = clock;
        state->data_dir = dir.path();
        state->settings_path = dir / "settings.json";
        **state->settings->lock() = config::default_settings();
        infrastructure::catalogs::ActionCatalogStore actions;
        actions.path = dir / "actions.json";
        state->action_catalog =
            std::make_shared<Guarded<infrastructure::catalogs::ActionCatalogStore>>("Action catalog lock poisoned: ", actions);
        state->connection_catalog = infrastructure::catalogs::make_connection_catalog_slot();
        state->provider_registry = application::providers::make_provider_registry_slot(application::providers::build_provider_presets());
        state->secret_store = infrastructure::secrets::make_secret_store_slot(secrets);
        state->model_list_cache = application::connections::make_model_list_cache_slot();
        state->token_tracker = infrastructure::catalogs::make_token_usage_slot(infrastructure::catalogs::load_token_usage(dir.path()));
        app->managed.manage(state);
        commands::connections::register_connection_commands(table);
        commands::connections::register_secret_commands(table);
        commands::connections::register_connection_tool_commands(table);
        // The probe cache is shared by the whole process. Tests reuse connection ids, so an answer
        // from an earlier test could otherwise hide a key's presence or absence here.
        infrastructure::secrets::clear_secret_probe_cache();
    }

    // The reply is the handler's return value; respond does nothing. An unknown name gives an
    // error value, so a mistyped command fails the test instead of crashing it.
    commands::CommandResult call(const std::string& name, json args = json::object()) {
        platform::CommandInvocation invocation;
        invocation.command = name;
        invocation.args = std::make_shared<const json>(std::move(args));
        invocation.window_label = "main";
        invocation.respond = [](bool, const json&) {};
        commands::CommandContext ctx(app, invocation);
        const auto* spec = table.find(name);
        if (!spec) return tl::unexpected<json>(json("no such command " + name));
        return spec->handler(ctx);
    }

    // Creates a connection and returns its stored form (fails the test on refusal).
    json create(json connection) {
        auto reply = call("create_connection", json{{"connection", std::move(connection)}});
        // EXPECT is used because gtest's ASSERT macros need a void function. After a refusal the
        // test goes on with a null json.
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().dump());
        return reply ? *reply : json();
    }

    // Returns a copy made under the lock. To change the stored catalog a test must lock the slot
    // itself.
    domain::ConnectionCatalog catalog() { return **state->connection_catalog->lock(); }
    config::SettingsSchema settings() { return **state->settings->lock(); }
    std::size_t events(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : windows->emitted())
            if (e.event == name) ++n;
        return n;
    }
};

}  // namespace qvx::testing
