// The program as the desktop sees it: its tray icon from its own icon theme,
// and an install into a prefix with the menu entry and the icons, from which
// it starts.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIconMissing = "not in the icon theme";
const char* const kIconSizes[] = {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"};

struct TrayIcon {
    std::string name;
    std::string theme_path;
};

// IconName and IconThemePath of the program's StatusNotifierItem on the bus.
TrayIcon tray_icon_of(DesktopHarness& harness) {
    const std::string bus_name = harness.bus_name_of(harness.program_pid());
    if (bus_name.empty()) return {};
    auto props = harness.run_tool({"gdbus", "call", "--session", "--dest", bus_name, "--object-path",
                                   "/org/ayatana/NotificationItem/quorvalentix_main", "--method",
                                   "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    TrayIcon icon;
    std::smatch m;
    if (std::regex_search(props.output, m, std::regex("'IconName': <'([^']*)'>"))) icon.name = m[1];
    if (std::regex_search(props.output, m, std::regex("'IconThemePath': <'([^']*)'>"))) icon.theme_path = m[1];
    return icon;
}

// Waits for the tray, then checks that its icon is the program's own, found in theme_root.
void expect_own_tray_icon(DesktopHarness& harness, const fs::path& theme_root) {
    ASSERT_TRUE(wait_until(
        [&] { return harness.log_text().find("[setup] Tray setup complete") != std::string::npos; }, kStartupTimeout))
        << harness.diagnostics();
    EXPECT_EQ(harness.log_text().find(kIconMissing), std::string::npos) << harness.log_text();
    TrayIcon icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tray_icon_of(harness)).name.empty(); }, kStartupTimeout));
    EXPECT_EQ(icon.name, "quorvalentix");
    EXPECT_EQ(fs::path(icon.theme_path), theme_root);
    for (const char* size : kIconSizes)
        EXPECT_TRUE(fs::is_regular_file(fs::path(icon.theme_path) / "hicolor" / size / "apps" / (icon.name + ".png")))
            << size;
}

// The text a spawned helper wrote to its output file so far.
std::string helper_output(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The main window hides to the tray when it is closed (a tray shows the icon), and a
// left click on the icon brings it back: on a StatusNotifier host, which calls the
// item's Activate for it, and on an XEmbed tray, where the icon is an embedded window.
TEST_F(DesktopTest, ALeftClickOnTheTrayIconShowsTheMainWindowOnBothKindsOfTray) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
    ASSERT_TRUE(wait_until(
        [&] { return harness_.log_text().find("[setup] Tray setup complete") != std::string::npos; }, kStartupTimeout))
        << harness_.diagnostics();
    const auto main_window = harness_.wait_for_window("^Quorvalentix$");
    ASSERT_TRUE(main_window);
    auto main_shown = [&] {
        auto shown = harness_.visible_windows("^Quorvalentix$");  // (the tray icon's window carries the name too)
        return std::find(shown.begin(), shown.end(), *main_window) != shown.end();
    };
    auto hide_main = [&] {
        harness_.execute("window.qvx.close(); return true;");
        return wait_until([&] { return harness_.page_visibility() == "hidden"; }, 10s) && !main_shown();
    };

    // An XEmbed tray: the icon docks into it, and a click on it shows the window.
    const fs::path xembed_out = harness_.home() / "xembed-tray.out";
    harness_.spawn({"sh", "-c", std::string("exec '") + QVX_TRAY_HOST_HELPER + "' xembed > '" + xembed_out.string() + "'"},
                   "xembed-tray.log");
    std::smatch docked;
    std::string text;
    ASSERT_TRUE(wait_until(
        [&] { return std::regex_search(text = helper_output(xembed_out), docked, std::regex("docked ([0-9]+)")); },
        kStartupTimeout))
        << text << harness_.diagnostics();
    const std::string holder = docked[1];
    ASSERT_TRUE(hide_main()) << harness_.diagnostics();
    auto g = harness_.window_geometry(holder);
    ASSERT_TRUE(g);
    harness_.run_tool({"xdotool", "mousemove", std::to_string(g->x + 16), std::to_string(g->y + 16), "click", "1"});
    EXPECT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible" && main_shown(); }, 10s))
        << harness_.diagnostics();

    // A StatusNotifier host: the item registers with its watcher; the host's left click
    // is the item's Activate.
    const fs::path sni_out = harness_.home() / "sni-tray.out";
    harness_.spawn({"sh", "-c", std::string("exec '") + QVX_TRAY_HOST_HELPER + "' sni > '" + sni_out.string() + "'"},
                   "sni-tray.log");
    std::smatch item;
    ASSERT_TRUE(wait_until(
        [&] { return std::regex_search(text = helper_output(sni_out), item, std::regex("item (\\S+) (\\S+)")); },
        kStartupTimeout))
        << text << harness_.diagnostics();
    ASSERT_TRUE(hide_main()) << harness_.diagnostics();
    auto activated = harness_.run_tool({"gdbus", "call", "--session", "--dest", item[1], "--object-path", item[2],
                                        "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"});
    EXPECT_EQ(activated.exit_code, 0) << activated.output;
    EXPECT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible" && main_shown(); }, 10s))
        << harness_.diagnostics();
}

TEST_F(DesktopTest, TrayIconComesFromTheIconThemeBesideTheExecutable) {
    const fs::path program = fs::canonical(DesktopHarness::program_path());
    expect_own_tray_icon(harness_, program.parent_path() / "icons");
}

TEST(DesktopInstall, InstallsIntoAPrefixWithAValidEntryAndIconsAndTheInstalledProgramStarts) {
    char pattern[] = "/tmp/qvx-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path prefix = root / "my prefix";  // a space, which Exec must quote
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};

    auto installed = run_to_end({QVX_DESKTOP_CMAKE, "--install", QVX_DESKTOP_BUILD_DIR, "--prefix", prefix.string()},
                                {"PATH=/usr/local/bin:/usr/bin:/bin"}, std::chrono::minutes(3), root);
    ASSERT_EQ(installed.exit_code, 0) << installed.output;

    const fs::path executable = prefix / "bin/quorvalentix";
    ASSERT_TRUE(fs::is_regular_file(executable));
    EXPECT_EQ(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The decoder modules, where the installed program looks for them (its ../lib/quorvalentix).
    for (const char* module : {"libqvx_audio_decode.so", "libqvx_pdf_text.so"})
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib/quorvalentix" / module)) << module;
    // The licence page the About dialog opens, beside the installed executable.
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/third-party-licenses.html"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/quorvalentix.svg"));
    for (const char* size : kIconSizes)
        EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor" / size / "apps/quorvalentix.png")) << size;

    const fs::path entry = prefix / "share/applications/quorvalentix.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    auto validated = run_to_end({"desktop-file-validate", entry.string()}, {"PATH=/usr/local/bin:/usr/bin:/bin"},
                                std::chrono::seconds(30), root);
    EXPECT_EQ(validated.exit_code, 0) << validated.output;
    EXPECT_EQ(validated.output, "");
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExec=\"" + executable.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=quorvalentix\n"), std::string::npos) << text;

    // The installed executable starts, and its tray finds the installed icons. The tests run after
    // this one in the same process start the program they started with again.
    struct ProgramOverride {
        std::optional<std::string> before;
        ~ProgramOverride() {
            if (before) ::setenv("QVX_DESKTOP_PROGRAM", before->c_str(), 1);
            else ::unsetenv("QVX_DESKTOP_PROGRAM");
        }
    } program_override{std::getenv("QVX_DESKTOP_PROGRAM") ? std::optional<std::string>(std::getenv("QVX_DESKTOP_PROGRAM"))
                                                          : std::nullopt};
    ::setenv("QVX_DESKTOP_PROGRAM", executable.c_str(), 1);
    DesktopHarness harness;
    try {
        harness.start();
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << harness.diagnostics();
    }
    EXPECT_TRUE(wait_until([&] { return harness.page_visibility() == "visible"; }, kStartupTimeout))
        << harness.diagnostics();
    expect_own_tray_icon(harness, prefix / "share/icons");
    EXPECT_EQ(harness.sanitizer_report(), "");
}

}  // namespace
}  // namespace qvx::desktop_test
