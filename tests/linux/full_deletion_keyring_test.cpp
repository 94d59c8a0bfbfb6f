// delete_all_user_data on the program's state in a temp HOME with a real Secret
// Service (gnome-keyring on a private bus) and the real XDG autostart entry; the
// restart it asks for is recorded instead of run. Runs as a ctest entry of its own:
// a process can talk to one session bus only.
#include <libsecret/secret.h>

#include <fstream>
#include <iterator>

#include "domain/connection_definition.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "lib/exit.hpp"
#include "linux/real_secret_service.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/secret_store_libsecret.hpp"
#include "state/app_state.hpp"

namespace qvx::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete before the next
// step links to it or deletes it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(RealSecretService, FullDeletionRemovesEverySecretTheFoldersAndTheEntryAndRestarts) {
    start_daemons();
    // The exit flags live outside app, so they are reset here and again at the end; the check on
    // remove_user_data_on_exit then sees only what this deletion did.
    lib::reset_exit_flags();
    auto secrets = std::make_shared<LibsecretSecretStore>(std::chrono::seconds(20));
    // Only c1 gets a catalog entry below, so orphan::api_key disappears only if the deletion looks
    // beyond the catalog's connections.
    for (const char* account : {"c1::api_key", "c1::client_secret", "c1::X-Token", "orphan::api_key"})
        ASSERT_TRUE(secrets->write("Quorvalentix", account, "secret", "label")) << account;
    // The same account name under another service must survive, which shows that the service name
    // limits the deletion.
    ASSERT_TRUE(secrets->write("Another program", "c1::api_key", "theirs", "label"));

    auto windows = std::make_shared<fake::FakeWindowSystem>();
    auto app = std::make_shared<state::AppHandle>();
    std::vector<std::vector<std::string>> relaunches;
    app->platform.windows = windows;
    app->platform.clock = shared_default_clock();
    app->platform.home_dir = home_.string();
    app->platform.secrets = secrets;
    app->platform.autostart = linux_gtk::make_xdg_autostart();
    app->platform.relaunch = [&](const std::vector<std::string>& args) -> Result<void> {
        relaunches.push_back(args);
        return ok();
    };
    const fs::path data_dir = home_ / ".quorvalentix";
    fs::create_directories(data_dir);
    auto state = lib::create_app_state(app, data_dir);
    app->managed.manage(state);
    {
        // The block releases the catalog lock before the command runs; a handler that needs the
        // catalog could otherwise wait for this thread.
        auto catalog = state->connection_catalog->lock();
        domain::ConnectionDefinition connection;
        connection.connection_id = "c1";
        connection.provider_id = "openai";
        (*catalog)->connections = {connection};
    }
    ASSERT_TRUE(app->platform.autostart->enable());
    // Without an entry that was really there, the later check for its absence would prove nothing.
    ASSERT_TRUE(*app->platform.autostart->entry_present());
    fs::create_directories(home_ / "outside");
    write(home_ / "outside" / "keep.txt", "mine");
    // The link lies inside the folder to be deleted and its target outside: the link must go, the
    // target must keep its text.
    fs::create_symlink(home_ / "outside" / "keep.txt", data_dir / "keep-link");
    write(data_dir / "notes.json", "{}");

    auto table = lib::build_command_table();
    windows->set_command_handler(
        [&](CommandInvocation inv) { return lib::dispatch_command(app, table, std::move(inv)); });
    WindowConfig config;
    config.label = "main";
    ASSERT_TRUE(windows->create_window(config));
    auto reply = windows->invoke("main", "delete_all_user_data", {{"restartAfter", true}}, std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    EXPECT_TRUE(reply->value.is_null()) << reply->value.dump();

    auto left = secrets->list_accounts("Quorvalentix");
    ASSERT_TRUE(left) << left.error().detail;
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(left->empty()) << left->front();
    EXPECT_EQ(*secrets->read("Another program", "c1::api_key"), "theirs");
    EXPECT_FALSE(fs::exists(data_dir));
    EXPECT_FALSE(*app->platform.autostart->entry_present());
    std::ifstream kept(home_ / "outside" / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
    EXPECT_FALSE(lib::remove_user_data_on_exit());

    // Tasks queued for the main thread run here, so the restart is counted after them; a second
    // restart would fail the check too.
    windows->drain_main_queue();
    EXPECT_EQ(relaunches.size(), 1u);
    app->managed.clear();
    lib::reset_exit_flags();
}

}  // namespace
}  // namespace qvx::platform
