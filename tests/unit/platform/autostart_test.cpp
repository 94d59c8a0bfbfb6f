#include <gtest/gtest.h>

#include "infrastructure/desktop/autostart.hpp"
#include "platform/autostart.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::platform {
namespace {

TEST(AutostartExecValue, QuotesThePathAndAddsTheLaunchArgument) {
    struct Case {
        std::string path;
        std::string exec;
    };
    const std::vector<Case> cases{
        {"/usr/bin/quorvalentix", R"("/usr/bin/quorvalentix" --minimized)"},
        {"/opt/my apps/q", R"("/opt/my apps/q" --minimized)"},
        // $ and " escaped inside the quotes, % doubled, and every \ doubled again by the string rule.
        {"/a$b\"c%d", R"("/a\\$b\\"c%%d" --minimized)"},
        {"/a\\b", R"("/a\\\\b" --minimized)"},
    };
    for (const auto& c : cases) {
        auto exec = autostart_exec_value(c.path);
        ASSERT_TRUE(exec) << c.path;
        EXPECT_EQ(*exec, c.exec) << c.path;
    }
    EXPECT_FALSE(autostart_exec_value("/tmp/a\nExec=/bin/evil"));
}

TEST(XdgAutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
    testing::TempDir home;
    XdgAutostartEntry entry(home / "config/autostart", {home / "etc/xdg/autostart"}, "/usr/bin/quorvalentix");
    EXPECT_EQ(entry.entry_present(), false);
    ASSERT_TRUE(entry.enable());
    std::string text = testing::read_file(home / "config/autostart/quorvalentix.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/usr/bin/quorvalentix\" --minimized\n"), std::string::npos);
    EXPECT_NE(text.find("\nTryExec=/usr/bin/quorvalentix\n"), std::string::npos);
    EXPECT_EQ(entry.entry_present(), true);
    EXPECT_EQ(entry.user_entry_outdated(), false);

    ASSERT_TRUE(entry.disable());
    EXPECT_EQ(entry.entry_present(), false);
    auto again = entry.disable();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("No such file or directory"), std::string::npos);
}

TEST(XdgAutostartEntry, AnEntryOfAnotherCopyIsOutdatedUntilThisCopyWritesItsOwn) {
    testing::TempDir home;
    XdgAutostartEntry build_tree(home / "config/autostart", {}, "/home/u/src/build/release/src/quorvalentix");
    XdgAutostartEntry installed(home / "config/autostart", {}, "/home/u/.local/bin/quorvalentix");
    EXPECT_EQ(installed.user_entry_outdated(), false);  // no entry: nothing to bring up to date
    ASSERT_TRUE(build_tree.enable());
    EXPECT_EQ(build_tree.user_entry_outdated(), false);
    EXPECT_EQ(installed.user_entry_outdated(), true);
    ASSERT_TRUE(installed.enable());
    std::string text = testing::read_file(home / "config/autostart/quorvalentix.desktop");
    EXPECT_NE(text.find("\nTryExec=/home/u/.local/bin/quorvalentix\n"), std::string::npos);
    EXPECT_EQ(text.find("build/release"), std::string::npos);
    EXPECT_EQ(installed.user_entry_outdated(), false);
    EXPECT_EQ(build_tree.user_entry_outdated(), true);
}

TEST(XdgAutostartEntry, AMachineWideEntryCountsAsPresent) {
    testing::TempDir home;
    std::filesystem::create_directories(home / "etc/xdg/autostart");
    testing::write_file(home / "etc/xdg/autostart/quorvalentix.desktop", "[Desktop Entry]\n");
    XdgAutostartEntry entry(home / "config/autostart", {home / "none", home / "etc/xdg/autostart"}, "/q");
    EXPECT_EQ(entry.entry_present(), true);
}

TEST(DisableAutostart, AnEntryAlreadyGoneIsSuccess) {
    testing::LogCapture log;
    fake::FakeAutostart autostart;
    ASSERT_TRUE(infrastructure::desktop::disable_autostart(&autostart));
    EXPECT_TRUE(log.contains(
        " INFO [autostart] Entry already gone (autostart entry not found) — autostart is off\n"));

    // Still there (machine-wide), or the lookup failing: the disable's error is reported.
    autostart.set_machine_entry(true);
    auto refused = infrastructure::desktop::disable_autostart(&autostart);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "autostart entry not found");

    autostart.fail_lookup("Permission denied (os error 13)");
    EXPECT_FALSE(infrastructure::desktop::disable_autostart(&autostart));
    EXPECT_TRUE(log.contains(" WARN [autostart] Run value not readable: Permission denied (os error 13)\n"));
    EXPECT_EQ(infrastructure::desktop::read_autostart_run_value(&autostart), std::nullopt);
}

}  // namespace
}  // namespace qvx::platform
