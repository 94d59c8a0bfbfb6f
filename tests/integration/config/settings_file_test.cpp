/*
 * Runs settings loading and saving against real files in temporary folders, and checks returned
 * values, bytes on disk and log lines together. The fixture moves HOME to a temporary folder and
 * fixes the wall clock before each test, which makes default folders and backup names predictable.
 * Many tests write raw text to path_, load it, and then save and read the file again. Later tests
 * call the atomic write and catalog helpers directly, and the last one kills a child process while
 * it is saving.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "config/settings_file.hpp"
#include "config/settings_read.hpp"
#include "config/settings_write.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json/node.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A clock fixed at 2025-03-14 09:30:05 local time.
class FixedClock final : public Clock {
public:
    FixedClock() {
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give March 2025.
        tm.tm_year = 125;
        tm.tm_mon = 2;
        tm.tm_mday = 14;
        tm.tm_hour = 9;
        tm.tm_min = 30;
        tm.tm_sec = 5;
        // Lets mktime decide whether daylight saving applies in the local zone. A wrong fixed
        // value could shift the hour, and the expected backup name contains 093005.
        tm.tm_isdst = -1;
        time_ = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    SystemTime now() const override { return time_; }
    // Only the wall clock stands still; code that measures elapsed time still sees it pass.
    MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    // Returns at once and does not advance now(), so a wait through this clock costs no test time.
    void sleep_for(Duration) override {}

private:
    SystemTime time_;
};

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps
        // an unset HOME apart from an empty one.
        if (home) old_home_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        set_default_clock(std::make_shared<FixedClock>());
        path_ = dir_ / "settings.json";
    }
    void TearDown() override {
        set_default_clock(nullptr);
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    }
    // The name the first backup gets under the fixed clock; a further backup in the same second
    // gets "-2" before ".bak".
    fs::path backup_path() const { return dir_ / "settings.json.20250314-093005.bak"; }

    testing::TempDir home_;
    testing::TempDir dir_;
    fs::path path_;
    std::optional<std::string> old_home_;
};

// A missing file is a normal start, not an error: the defaults come back writable, with no log
// line.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
    testing::LogCapture logs;
    SettingsSchema s = load_settings(path_);
    EXPECT_FALSE(s.read_only);
    EXPECT_EQ(s.curated_stt_languages.size(), 57u);
    // This home has no desktop folder, so the default save folder is the home folder.
    EXPECT_EQ(s.app.default_save_folder, home_.path().string());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(logs.text(), "");
}

// A desktop folder the user-dirs file names but that does not exist is shown as the save
// folder and made only by the first save into it, never by reading the settings.
TEST_F(SettingsFile, ReadingTheSettingsMakesNoDesktopFolder) {
    // A set XDG_CONFIG_HOME would take the place of $HOME/.config, and the user-dirs file written
    // below would not be found.
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    // The text is copied before unsetenv; afterwards old_config is only tested for null, to tell
    // unset from empty.
    const std::string kept_config = old_config ? old_config : "";
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home_.path() / ".config");
    write_file(home_.path() / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    const std::string desktop = (home_.path() / "Schreibtisch").string();
    // Loaded several times so that a folder made as a side effect of any one load would show in
    // the next check.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(load_settings(path_).app.default_save_folder, desktop);
    EXPECT_FALSE(fs::exists(desktop));
    // The save path makes it.
    EXPECT_EQ(usable_default_save_folder(desktop), desktop);
    EXPECT_TRUE(fs::is_directory(desktop));
    if (old_config) ::setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
}

// The version number tells the two outcomes apart: 7 means the file was parsed, 1 means the
// defaults were used.
TEST_F(SettingsFile, SizeLimitIsTenMebibytesInclusive) {
    std::string body = R"({"schema_version":7})";
    // JSON allows trailing spaces, so padding brings the file to exactly the limit without
    // changing its content.
    body.append(kMaxSettingsFileBytes - body.size(), ' ');
    write_file(path_, body);
    EXPECT_EQ(load_settings(path_).schema_version, 7);
    EXPECT_FALSE(fs::exists(backup_path()));

    testing::LogCapture logs;
    // One byte over the limit is enough to be rejected, although the rounded size in the message
    // still reads 10.0 MB.
    write_file(path_, body + " ");
    EXPECT_EQ(load_settings(path_).schema_version, 1);
    EXPECT_TRUE(logs.contains("Settings file too large (10.0 MB, max 10 MB) — using defaults"));
    // Set aside before the defaults can be saved over it.
    EXPECT_EQ(fs::file_size(backup_path()), kMaxSettingsFileBytes + 1);
}

TEST_F(SettingsFile, UnusableFilesAreBackedUpAndDefaultsUsed) {
    // The cases fail at different stages: parsing, type checks and UTF-8 decoding. The first text
    // is 9 bytes long, hence column 9. In the array, 1 is accepted as the first field and 2 lands
    // where the app section is expected. The byte 0xff can't occur in valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"app\": {", "Error parsing settings JSON: EOF while parsing an object at line 1 column 9"},
        {"[1, 2, \"x\"]", "Settings validation failed: invalid type: integer `2`, expected struct AppConfig"},
        {"{\"app\": null}", "Settings validation failed: invalid type: null, expected struct AppConfig"},
        {"{\"a\": \"\xff\"}", "Error reading settings file: stream did not contain valid UTF-8"},
    };
    for (const auto& [content, line] : cases) {
        testing::LogCapture logs;
        // The clock is fixed, so each case wants the same backup name; a copy left from the
        // previous case would push this one to the "-2" name.
        fs::remove(backup_path());
        write_file(path_, content);
        SettingsSchema s = load_settings(path_);
        EXPECT_EQ(s.schema_version, 1) << content;
        EXPECT_TRUE(logs.contains(line)) << content << "\n" << logs.text();
        EXPECT_TRUE(logs.contains("Unreadable settings file backed up to " + backup_path().string()));
        // The copy must match byte for byte, including the invalid UTF-8 of the last case.
        EXPECT_EQ(read_file(backup_path()), content);
        EXPECT_EQ(read_file(path_), content);  // loading never writes
        ASSERT_TRUE(save_settings(s, path_));   // the next save replaces it
        EXPECT_EQ(load_settings(path_).schema_version, 1);
    }
}

// The clock stands still: two damaged files in one second both keep their copy.
TEST_F(SettingsFile, ASecondUnusableFileInTheSameSecondGetsACopyOfItsOwn) {
    write_file(path_, "first damage");
    load_settings(path_);
    write_file(path_, "second damage");
    load_settings(path_);
    // The earlier copy keeps the plain name and is not overwritten; the later one moves to the
    // next free name.
    EXPECT_EQ(read_file(backup_path()), "first damage");
    EXPECT_EQ(read_file(dir_ / "settings.json.20250314-093005-2.bak"), "second damage");
}

TEST_F(SettingsFile, NoSaveOverAnUnusableFileWithoutBackup) {
    write_file(path_, "not json");
    fs::create_directory(backup_path());  // the backup copy cannot be made
    // The entry inside keeps the folder from being removed or replaced as an empty one.
    fs::create_directory(backup_path() / "keep");
    // Loading still returns usable defaults when the copy fails; the failure is remembered for
    // this path and blocks later saves.
    SettingsSchema s = load_settings(path_);
    EXPECT_TRUE(settings_backup_pending(path_));
    auto refused = save_settings(s, path_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUnbackedSaveError);
    EXPECT_EQ(read_file(path_), "not json");

    fs::remove_all(backup_path());  // now the copy can be made: it is, then the save goes ahead
    // The save retries the copy itself, so no reload is needed in between. The old content must
    // reach the backup before the file is replaced.
    ASSERT_TRUE(save_settings(s, path_));
    EXPECT_EQ(read_file(backup_path()), "not json");
    EXPECT_FALSE(settings_backup_pending(path_));
}

TEST_F(SettingsFile, UnknownKeysMakeTheSettingsReadOnly) {
    testing::LogCapture logs;
    // Unknown keys are found at any depth and reported as dotted paths in sorted order, so actions
    // comes before app although the file has app first.
    const std::string content = R"({"app": {"foo": 1}, "actions": {"main_trigger": {"bar": true}}, "zzz": [1]})";
    write_file(path_, content);
    SettingsSchema s = load_settings(path_);
    EXPECT_TRUE(s.read_only);
    EXPECT_TRUE(logs.contains(
        "settings.json contains fields unknown to this binary: [actions.main_trigger.bar, app.foo, zzz]. Settings "
        "loaded in read-only mode — saves blocked to prevent data loss."));
    auto saved = save_settings(s, path_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Config contains unknown fields — save blocked to prevent data loss");
    EXPECT_TRUE(logs.contains(
        "Refusing to save settings — config contains unknown fields from a different app version."));
    EXPECT_EQ(read_file(path_), content);

    // An unknown key holding null carries no data to lose, so app.foo, which blocked saving above,
    // no longer does.
    write_file(path_, R"({"app": {"foo": null}, "chat_hotkey": null})");
    SettingsSchema writable = load_settings(path_);
    EXPECT_FALSE(writable.read_only);
    EXPECT_TRUE(save_settings(writable, path_));
}

TEST_F(SettingsFile, MigrationsApplyOnceAndTheSavedFileHoldsTheNewForm) {
    testing::LogCapture logs;
    // One file combines old keys, out-of-range numbers and an empty folder name, to show that the
    // migrations work together in a single load.
    write_file(path_, R"({
        "actions": {"main_trigger": {"chord": "Ctrl + Shift + V, Alt+X", "second_v_timeout_ms": 150}},
        "logging": {"max_lines": 2.5},
        "app": {"theme": "dark", "ui_decorations": false, "default_save_folder": ""},
        "audio": {"echo_cancellation": true},
        "chat_echo_cancellation": true,
        "curated_stt_languages": [{"code": "xx", "name": "X"}]
    })");
    SettingsSchema s = load_settings(path_);
    EXPECT_FALSE(s.read_only);  // removed keys are not unknown
    // Only the first alternative before the comma is kept: "Ctrl + Shift + V" loses its spaces, is
    // lowercased and has its modifiers bracketed, while "Alt+X" is dropped.
    EXPECT_EQ(s.actions.main_trigger.hotkey, "<ctrl>+<shift>+v");
    // 150 lies below the minimum for a non-zero timeout and is raised to 200.
    EXPECT_EQ(s.actions.main_trigger.second_v_timeout_ms, 200u);
    EXPECT_EQ(s.logging.max_lines, 100u);
    // The one-entry list in the file is ignored in favour of the built-in list of 57.
    EXPECT_EQ(s.curated_stt_languages.size(), 57u);
    // No desktop folder exists in this home, so the default falls back to the home folder.
    EXPECT_EQ(s.app.default_save_folder, home_.path().string());
    EXPECT_TRUE(logs.contains("Migrated main_trigger chord Ctrl + Shift + V, Alt+X → hotkey <ctrl>+<shift>+v"));
    EXPECT_TRUE(logs.contains("Clamped second_v_timeout_ms from 150 to 200"));
    EXPECT_TRUE(logs.contains("Corrected settings field 'max_lines' from 2.5 to 100"));

    ASSERT_TRUE(save_settings(s, path_));
    const std::string saved = read_file(path_);
    EXPECT_EQ(saved.find("chord"), std::string::npos);
    EXPECT_EQ(saved.find("curated_stt_languages"), std::string::npos);
    // This substring also covers chat_echo_cancellation, so both old keys must be gone.
    EXPECT_EQ(saved.find("echo_cancellation"), std::string::npos);

    testing::LogCapture second;
    SettingsSchema again = load_settings(path_);
    EXPECT_EQ(again.actions.main_trigger.hotkey, "<ctrl>+<shift>+v");
    // An empty log on the second load shows that the saved form needs no further migration.
    EXPECT_EQ(second.text(), "");
}

TEST_F(SettingsFile, MaxLinesAndTimeoutMigrationCases) {
    struct Case {
        std::string logging;
        std::uint32_t max_lines;
        std::string line;  // empty: no migration line
    };
    // Negative numbers must be clamped before conversion to unsigned: -7 as a 32-bit value would
    // be 4294967289 and end at 99999 instead of 100. The last case, 50, is also raised to 100, but
    // without a log line.
    const std::vector<Case> cases = {
        {R"({"max_lines": "abc"})", 2000, "Removed settings field 'max_lines' with non-numeric value \"abc\""},
        {R"({"max_lines": 5000000000})", 99999, "Corrected settings field 'max_lines' from 5000000000 to 99999"},
        {R"({"max_lines": -7})", 100, "Corrected settings field 'max_lines' from -7 to 100"},
        {R"({"max_lines": 50})", 100, ""},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        write_file(path_, R"({"logging": )" + c.logging + "}");
        EXPECT_EQ(load_settings(path_).logging.max_lines, c.max_lines) << c.logging;
        // "settings field" occurs in both the removal and the correction message, so its absence
        // rules out either.
        if (c.line.empty()) EXPECT_FALSE(logs.contains("settings field")) << logs.text();
        else EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    }
    // Zero is kept as it is although it lies below 200, the value that 150 is raised to in the
    // test above.
    for (std::uint32_t timeout : {0u, 250u}) {
        write_file(path_, R"({"actions": {"main_trigger": {"second_v_timeout_ms": )" + std::to_string(timeout) + "}}}");
        EXPECT_EQ(load_settings(path_).actions.main_trigger.second_v_timeout_ms, timeout);
    }
    // When both keys are present, the existing hotkey wins and the old chord is not converted over
    // it.
    write_file(path_, R"({"actions": {"main_trigger": {"chord": "alt+q", "hotkey": "<ctrl>+j"}}})");
    EXPECT_EQ(load_settings(path_).actions.main_trigger.hotkey, "<ctrl>+j");
}

TEST_F(SettingsFile, SaveWritesSortedPrivateFileWithoutTemp) {
    // A leftover temporary file with wider permissions must neither block the save nor pass its
    // mode on to the new file.
    write_file(dir_ / "settings.tmp", "stale partial save");
    ::chmod((dir_ / "settings.tmp").c_str(), 0644);
    SettingsSchema s = default_settings();
    // JSON has no NaN, and the library would write it as null; the save must put the default 1.4
    // there instead.
    s.app.ui_scale = std::numeric_limits<double>::quiet_NaN();  // never written as null
    ASSERT_TRUE(save_settings(s, path_));
    EXPECT_FALSE(fs::exists(dir_ / "settings.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string text = read_file(path_);
    // rfind with position 0 matches only at the start, so this checks the first key and the
    // two-space indent.
    EXPECT_EQ(text.rfind("{\n  \"actions\": {", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"ui_scale\": 1.4,"), std::string::npos);
    EXPECT_EQ(text.find("null,\n    \"ui_theme_preset\""), std::string::npos);
    EXPECT_EQ(load_settings(path_).app.ui_scale, 1.4);
}

TEST_F(SettingsFile, FailedRenameKeepsTheOldTargetAndReportsTheError) {
    fs::path target = dir_ / "catalog.json";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
    // The new content goes to a temporary file that is then renamed over the target. When the
    // rename fails, the temporary file must be removed as well.
    auto r = atomic_write_file(target, "{}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "catalog.tmp"));
}

TEST_F(SettingsFile, CatalogBackupMovesTheOlderCopyAside) {
    fs::path store = dir_ / "chat_history.json";
    write_file(store, "first");
    EXPECT_TRUE(backup_catalog_file(store, "ChatHistory"));
    // The older copy is named by the time it was made; one of that name already there stays.
    fs::last_write_time(dir_ / "chat_history.json.bak", fs::file_time_type::clock::now() - std::chrono::hours(1));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "chat_history.json.bak").c_str(), &st), 0);
    char stamp[32];
    std::tm tm{};
    // Uses the modification time of the existing .bak, in local time, because the backup code
    // names the older copy by that and not by the current clock.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime_r(&st.st_mtime, &tm));
    const fs::path aside = stamped_backup_path(store, stamp);
    // Takes the stamped name in advance, so the older copy has to move to the "-2" name.
    write_file(aside, "older still");
    write_file(store, "second");
    EXPECT_TRUE(backup_catalog_file(store, "ChatHistory"));
    EXPECT_EQ(read_file(dir_ / "chat_history.json.bak"), "second");
    EXPECT_EQ(read_file(aside), "older still");
    EXPECT_EQ(read_file(stamped_backup_path(store, std::string(stamp) + "-2")), "first");
    // With no source file there is nothing to copy, and the result is false.
    EXPECT_FALSE(backup_catalog_file(dir_ / "missing.json", "Missing"));

    nlohmann::ordered_json root = {{"catalog_version", 1}, {"entries", nlohmann::ordered_json::array()}};
    ASSERT_TRUE(save_catalog_json("QuickPrompts", dir_ / "quick_prompts.json", root));
    EXPECT_EQ(read_file(dir_ / "quick_prompts.json"), "{\n  \"catalog_version\": 1,\n  \"entries\": []\n}");
    // Saving does not create the parent folder. The error starts with the catalog name given and
    // ends with the system error, here 2 for a missing path.
    auto failed = save_catalog_json("QuickPrompts", dir_ / "no-such-folder" / "quick_prompts.json", root);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "QuickPrompts: write error: No such file or directory (os error 2)");
}

TEST_F(SettingsFile, DataFolderIsPrivate) {
    // Resolving the path also creates the folder, which is why stat can succeed right after it.
    fs::path dir = resolve_config_dir();
    EXPECT_EQ(dir, home_.path() / ".quorvalentix");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    EXPECT_EQ(settings_file_path(), dir / "settings.json");
}

// A child saves two different records in a loop; the parent reads the file while
// it does and then kills it at a random moment: settings.json is always one
// complete record, never an empty or truncated one.
TEST_F(SettingsFile, KilledSaveNeverLeavesATruncatedFile) {
    SettingsSchema a = default_settings();
    SettingsSchema b = default_settings();
    // The two records differ in letter and length, so a partial or mixed file equals neither.
    // Their size also gives each write time to be interrupted.
    a.default_action_prompt = std::string(300000, 'a');
    b.default_action_prompt = std::string(200000, 'b');
    b.logging.max_lines = 5000;
    ASSERT_TRUE(save_settings(a, path_));
    const std::string text_a = read_file(path_);
    ASSERT_TRUE(save_settings(b, path_));
    const std::string text_b = read_file(path_);

    std::srand(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 10; ++round) {
        // This is one of the two complete records: the setup saved b, and each round ends by
        // checking for a or b.
        const std::string before = read_file(path_);
        // The child's first save changes the file, so each round sees its saves land.
        const SettingsSchema& first = before == text_a ? b : a;
        const SettingsSchema& second = before == text_a ? a : b;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot go on to run the rest of the test;
            // only the kill ends it. Even passes save first, odd ones second.
            for (unsigned i = 0;; ++i) (void)save_settings(i % 2 ? second : first, path_);
        }
        const auto start = std::chrono::steady_clock::now();
        // The kill comes 50 to 149 ms after the start, or later if no change has been seen by
        // then.
        const auto until = start + std::chrono::milliseconds(50 + std::rand() % 100);
        const auto deadline = start + std::chrono::seconds(60);  // a slow disk or a starved child: only against a hang
        bool torn = false;
        bool changed = false;
        std::size_t torn_size = 0;
        // Stops at once on a torn read. Otherwise it reads until the random moment, and past it
        // only while no save has been seen, up to the deadline.
        for (auto now = start; !torn && (now < until || (!changed && now < deadline));
             now = std::chrono::steady_clock::now()) {
            const std::string seen = read_file(path_);
            torn = seen != text_a && seen != text_b;
            torn_size = seen.size();
            changed = changed || seen != before;
        }
        ::kill(child, SIGKILL);
        // Reaping the child before the final read makes sure that no write is still under way.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked only after the kill, because a failed ASSERT returns from the test and would
        // leave the child saving forever.
        ASSERT_FALSE(torn) << "round " << round << ": a reader saw " << torn_size << " bytes";
        EXPECT_TRUE(changed) << "round " << round << ": no save landed";
        const std::string now = read_file(path_);
        // This final state is also the next round's starting record, so the test stops here if it
        // is neither of the two.
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    }
}

}  // namespace
}  // namespace qvx::config
