// delete_all_user_data over the program's state in a temp HOME, with the fake
// credential store and start-at-log-in entry; the shell's quit and restart recorded.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "commands/maintenance_harness.hpp"
#include "commands/maintenance/user_data_commands.hpp"
#include "domain/connection_definition.hpp"
#include "lib/exit.hpp"

namespace qvx::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

// Fixture that fills the credential store, sets the start-at-log-in entry and registers the
// commands with recording hooks, so a test can see which shell steps ran without the test process
// ending or restarting.
class DeleteAllData : public qvx::testing::MaintenanceHarness {
protected:
    void SetUp() override {
        // The exit flags belong to the process and not to the fixture, so they are reset before
        // and after each test; otherwise one test's deletion could affect the next.
        lib::reset_exit_flags();
        autostart->set_user_entry(true);
        open();
        {
            auto catalog = state->connection_catalog->lock();
            domain::ConnectionDefinition connection;
            connection.connection_id = "c1";
            connection.provider_id = "openai";
            (*catalog)->connections = {connection};
        }
        // Two entries of a known connection, one of a connection that the catalog no longer holds,
        // and one of another service. The third can be found by listing the service, not by
        // walking the catalog; the fourth must survive.
        secrets->put("Quorvalentix", "c1::api_key", "sk-1");
        secrets->put("Quorvalentix", "c1::client_secret", "cs-1");
        secrets->put("Quorvalentix", "removed-long-ago::api_key", "sk-orphan");
        secrets->put("Another program", "c1::api_key", "not ours");
        // Our own command table with the shell's steps recorded.
        table = CommandTable{};
        register_user_data_commands(table, hooks());
    }
    void TearDown() override {
        MaintenanceHarness::TearDown();
        lib::reset_exit_flags();
    }

    // The members are filled by position: the exit flag setter, a step that is ignored here, the
    // restart and the quit.
    UserDataHooks hooks() {
        return {[this](bool on) { flag_history.push_back(on); },
                [](state::AppHandle&) {},
                [this](state::AppHandle&) { restarts++; },
                [this](state::AppHandle&) {
                    // The quit may come from another thread than the test's, so the counter
                    // changes under the mutex that the waiting side holds when it checks.
                    std::lock_guard lock(mutex);
                    quits++;
                    quit_seen.notify_all();
                }};
    }
    bool wait_for_quit() {
        // The predicate also covers a quit that came before the wait began. The 30 seconds are
        // just an upper bound; the call returns as soon as the quit is seen.
        std::unique_lock lock(mutex);
        return quit_seen.wait_for(lock, std::chrono::seconds(30), [&] { return quits > 0; });
    }

    std::vector<bool> flag_history;
    std::atomic<int> restarts{0};
    std::mutex mutex;
    std::condition_variable quit_seen;
    // Guarded by mutex, unlike restarts, because it is the condition quit_seen waits for.
    int quits = 0;
};

TEST_F(DeleteAllData, RemovesEverySecretOfTheServiceTheFoldersAndTheEntryThenQuits) {
    qvx::testing::TempDir outside;
    write_file(outside / "keep.txt", "mine");
    // This link and the directory link below lead out of the data folder. The deletion has to
    // remove the links themselves and must not follow them to their targets.
    fs::create_symlink(outside / "keep.txt", data_dir() / "link-to-keep.txt");
    fs::create_directories(data_dir() / "whisper-models" / "deep");
    write_file(data_dir() / "whisper-models" / "deep" / "m.bin", "x");
    fs::create_directory_symlink(outside.path(), data_dir() / "whisper-models" / "dir-link");
    const fs::path roaming = home.path() / ".config" / "Quorvalentix";
    fs::create_directories(roaming);
    write_file(roaming / "f", "x");
    // The web views' storage and cache (WebKit's folders under the program's name).
    const fs::path web_data = home.path() / ".local/share/quorvalentix";
    const fs::path web_cache = home.path() / ".cache/quorvalentix";
    fs::create_directories(web_data / "storage");
    fs::create_directories(web_cache / "WebKitCache" / "Version 17");
    // A neighbour in the same parent folder, to show that the deletion takes the program's own
    // folder and not the parent.
    fs::create_directories(home.path() / ".local/share/other-program");
    write_file(web_data / "storage" / "localstorage.sqlite3", "x");
    write_file(web_cache / "WebKitCache" / "Version 17" / "salt", "x");
    write_file(home.path() / ".local/share/other-program/keep", "theirs");
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");

    // A null reply means nothing was left over to report; otherwise the command answers with a
    // text.
    EXPECT_EQ(ok("delete_all_user_data", json{{"restartAfter", false}}), nullptr);
    ::unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(secrets->size(), 1u);
    EXPECT_EQ(secrets->get("Another program", "c1::api_key"), "not ours");
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_FALSE(fs::exists(roaming));
    EXPECT_FALSE(fs::exists(web_data));
    EXPECT_FALSE(fs::exists(web_cache));
    EXPECT_EQ(read_file(home.path() / ".local/share/other-program/keep"), "theirs");
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    EXPECT_FALSE(autostart->user_entry());
    // The flag is set once and not cleared, because the program goes on to quit. The restart test
    // below sees it cleared again.
    EXPECT_EQ(flag_history, std::vector<bool>{true});
    EXPECT_TRUE(wait_for_quit());
    EXPECT_EQ(restarts, 0);
}

TEST_F(DeleteAllData, RefusedSecretsAreListedAndTheProgramStaysOpen) {
    // The deletions of secrets fail from here on, while the folders can still be removed.
    secrets->fail_deletes(platform::SecretStoreError{platform::SecretFailure::NoAccess, "denied"});
    const auto reply = ok("delete_all_user_data", json{{"restartAfter", false}});
    ASSERT_TRUE(reply.is_string());
    const std::string text = reply.get<std::string>();
    // The list also names c1::custom_fields, which SetUp never stored, so it covers the entries
    // tried for a connection and not just those known to exist.
    EXPECT_NE(text.find("• Quorvalentix — c1::api_key\n• Quorvalentix — c1::custom_fields"), std::string::npos)
        << text;
    EXPECT_NE(text.find("• Quorvalentix — removed-long-ago::api_key"), std::string::npos) << text;
    // The notice speaks of this desktop's keyring, not another system's.
    EXPECT_EQ(text.rfind("The system keyring (Secret Service) did not let this app delete these entries", 0), 0u) << text;
    for (const char* foreign : {"macOS", "Keychain", "Windows", "Explorer"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    EXPECT_FALSE(fs::exists(data_dir()));
    // The wait gives up the lock while it sleeps and has to run out: a quit within 1.8 seconds
    // would close the program before the user could read the list.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(quit_seen.wait_for(lock, std::chrono::milliseconds(1800), [&] { return quits > 0; }));
}

TEST_F(DeleteAllData, RestartAfterClearsTheExitFlagAndRestartsOnTheMainThread) {
    EXPECT_EQ(ok("delete_all_user_data", json{{"restartAfter", true}}), nullptr);
    // Set for the deletion, then cleared again before the restart.
    EXPECT_EQ(flag_history, (std::vector<bool>{true, false}));
    // The restart is posted to the main queue, so it has not run when the command returns;
    // draining the queue runs it.
    EXPECT_EQ(restarts, 0);
    windows->drain_main_queue();
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(DeleteAllData, AMissingArgumentDeletesNothing) {
    EXPECT_NE(refused("delete_all_user_data").find("restartAfter"), std::string::npos);
    // All four entries from SetUp are still there, the other program's included.
    EXPECT_EQ(secrets->size(), 4u);
    EXPECT_TRUE(fs::exists(data_dir()));
}

// A file this process cannot remove: as an ordinary user a folder without write
// permission holds it; root ignores permissions, so the file is made immutable.
class UndeletableFile {
public:
    explicit UndeletableFile(const fs::path& file) : file_(file), folder_(file.parent_path()) {
        fs::create_directories(folder_);
        // The file has to be written before the folder is closed, as creating it needs the same
        // write permission that is taken away next.
        write_file(file_, "x");
        if (::geteuid() != 0) {
            // Removing a file needs write permission on its folder, not on the file. Read and
            // execute remain, so the file can still be found and named in the report.
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            held_ = true;
            return;
        }
        immutable_ = set_immutable(true);
        // Not all file systems support the flag. If setting it failed, held() returns false and
        // the test skips itself.
        held_ = immutable_;
    }
    ~UndeletableFile() {
        // The flag is cleared first, since an immutable file would also resist the clean-up of the
        // temp folder. The error_code overload below keeps the destructor from throwing.
        if (immutable_) set_immutable(false);
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, ignored);
    }
    bool held() const { return held_; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        // The present flags are read first and one bit is changed, so the file's other attributes
        // stay as they were. A failure in either call gives false.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path file_;
    fs::path folder_;
    bool held_ = false;
    bool immutable_ = false;
};

TEST_F(DeleteAllData, AFileThatCannotGoIsReportedAndTheRestGoes) {
    // Declared inside the test body, so its destructor lifts the protection before TearDown runs.
    UndeletableFile held(data_dir() / "stuck" / "held.bin");
    if (!held.held()) GTEST_SKIP() << "this file system keeps no immutable flag and root removes anything else";
    write_file(data_dir() / "other.txt", "x");
    const auto reply = ok("delete_all_user_data", json{{"restartAfter", false}});
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    // The report names the full path of the file, and the sibling below is gone: one failure does
    // not end the deletion.
    EXPECT_NE(reply.get<std::string>().find((data_dir() / "stuck" / "held.bin").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "other.txt"));
}

}  // namespace
}  // namespace qvx::commands::maintenance
