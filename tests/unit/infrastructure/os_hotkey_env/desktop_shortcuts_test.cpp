/*
 * Shortcut settings of several Linux desktops, given as literal text or written to temporary
 * folders, are turned into canonical hotkeys paired with os_fn. label keys. The chord parsers are
 * checked first, then the readers of whole stores, then the choice of store by desktop name. The
 * tests after them read process names from a made-up proc tree and run row queries on a separate
 * thread. External commands are replaced by a callback, so the desktop tests do not depend on the
 * desktop they run under.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "infrastructure/os_hotkey_env/desktop_shortcut_readers.hpp"
#include "infrastructure/os_hotkey_env/linux_hotkey_environment.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::os_hotkey_env {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them and would fail silently.
// The temporary stream closes at the end of the statement, so the text is on disk before a reader
// opens the file.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(DesktopShortcutReaders, ChordTextsOfEachDesktopBecomeCanonicalHotkeys) {
    struct Case {
        std::string form, text;
        std::optional<std::string> hotkey;
    };
    // Modifiers come out in the order cmd, ctrl, alt, shift, whatever order the text has:
    // S-A-Return becomes <alt>+<shift>+<enter>. Named keys get angle brackets, while single
    // characters stay bare and lower case. An unknown modifier, as in Q-x, rejects the whole chord
    // instead of being dropped, which would report a different hotkey.
    const std::vector<Case> cases = {
        {"gtk", "<Primary><Alt>t", "<ctrl>+<alt>+t"},
        {"gtk", "<Super>Left", "<cmd>+<left>"},
        {"gtk", "<Control><Shift>Escape", "<ctrl>+<shift>+<esc>"},
        {"gtk", "<Alt>F4", "<alt>+<f4>"},
        {"gtk", "Print", "<print_screen>"},
        {"gtk", "<Super>Page_Down", "<cmd>+<page_down>"},
        {"gtk", "<Super>grave", "<cmd>+`"},
        {"gtk", "XF86AudioMute", std::nullopt},  // no key-table name
        {"gtk", "<Hyperr>x", std::nullopt},
        {"gtk", "", std::nullopt},
        {"kde", "Meta+Ctrl+T", "<cmd>+<ctrl>+t"},
        {"kde", "Alt+Tab", "<alt>+<tab>"},
        {"kde", "Ctrl+Alt+Del", "<ctrl>+<alt>+<delete>"},
        {"kde", "Ctrl++", std::nullopt},
        {"openbox", "C-A-t", "<ctrl>+<alt>+t"},
        {"openbox", "W-Left", "<cmd>+<left>"},
        {"openbox", "S-A-Return", "<alt>+<shift>+<enter>"},
        {"openbox", "Q-x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form + " " + c.text);
        auto got = c.form == "gtk"   ? hotkey_from_gtk_accelerator(c.text)
                   : c.form == "kde" ? hotkey_from_kde_shortcut(c.text)
                                     : hotkey_from_openbox_key(c.text);
        EXPECT_EQ(got, c.hotkey);
    }
}

TEST(DesktopShortcutReaders, ReadEachDesktopStore) {
    // A value may be a list, a bare quoted string or the typed empty list @as []. A list gives one
    // entry per chord, so switch-to-workspace-1 yields two with the same label, and an empty list
    // yields none.
    auto gnome = read_gsettings_keybindings(
        "org.gnome.desktop.wm.keybindings switch-windows ['<Alt>Tab']\n"
        "org.gnome.desktop.wm.keybindings switch-to-workspace-1 ['<Super>Home', '<Control><Alt>1']\n"
        "org.gnome.desktop.wm.keybindings close @as []\n"
        "org.gnome.settings-daemon.plugins.media-keys terminal ['<Primary><Alt>t']\n"
        "org.gnome.settings-daemon.plugins.media-keys screensaver '<Super>l'\n"
        "org.gnome.settings-daemon.plugins.media-keys custom-keybindings @as []\n");
    EXPECT_EQ(gnome, (ShortcutLabels{{"<alt>+<tab>", "os_fn.switch_windows"},
                                     {"<cmd>+<home>", "os_fn.workspaces"},
                                     {"<ctrl>+<alt>+1", "os_fn.workspaces"},
                                     {"<ctrl>+<alt>+t", "os_fn.terminal"},
                                     {"<cmd>+l", "os_fn.lock"}}));

    // The fields are the current chord, the default and a description, and the current one counts:
    // Show Desktop is none, so its default Meta+D is not reported. A tab separates several current
    // chords, which is why Walk Through Windows gives both Alt+Tab and Meta+Tab.
    auto kde = read_kde_global_shortcuts(
        "[kwin]\n_k_friendly_name=KWin\n"
        "Window Close=Alt+F4,Alt+F4,Close Window\n"
        "Walk Through Windows=Alt+Tab\tMeta+Tab,Alt+Tab,Walk Through Windows\n"
        "Show Desktop=none,Meta+D,Peek at Desktop\n"
        "[org.kde.konsole.desktop]\n_launch=Ctrl+Alt+T,Ctrl+Alt+T,Konsole\n");
    EXPECT_EQ(kde, (ShortcutLabels{{"<alt>+<f4>", "os_fn.close_window"},
                                   {"<alt>+<tab>", "os_fn.switch_windows"},
                                   {"<cmd>+<tab>", "os_fn.switch_windows"},
                                   {"<ctrl>+<alt>+t", "os_fn.system_shortcut"}}));

    // The chord under default stays out of the result, while those under custom are taken from
    // both commands and xfwm4. The override property is a flag and not a chord, so it must be
    // skipped too.
    auto xfce = read_xfce_keyboard_shortcuts(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-keyboard-shortcuts" version="1.0">
  <property name="commands" type="empty">
    <property name="default" type="empty">
      <property name="&lt;Alt&gt;F2" type="string" value="xfce4-appfinder --collapsed"/>
    </property>
    <property name="custom" type="empty">
      <property name="&lt;Primary&gt;&lt;Alt&gt;t" type="string" value="exo-open --launch TerminalEmulator"/>
      <property name="Print" type="string" value="xfce4-screenshooter"/>
      <property name="override" type="bool" value="true"/>
    </property>
  </property>
  <property name="xfwm4" type="empty">
    <property name="custom" type="empty">
      <property name="&lt;Alt&gt;Tab" type="string" value="cycle_windows_key"/>
    </property>
  </property>
</channel>)");
    EXPECT_EQ(xfce, (ShortcutLabels{{"<ctrl>+<alt>+t", "os_fn.terminal"},
                                    {"<print_screen>", "os_fn.screenshot"},
                                    {"<alt>+<tab>", "os_fn.switch_windows"}}));

    // The action name picks the label, with Execute giving the general os_fn.system_shortcut. The
    // two-step chain C-x C-c has no single hotkey to stand for it and is left out, as is
    // chainQuitKey.
    auto openbox = read_openbox_rc(R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard>
    <chainQuitKey>C-g</chainQuitKey>
    <keybind key="C-A-Left"><action name="GoToDesktop"><to>left</to></action></keybind>
    <keybind key="W-e"><action name="Execute"><command>pcmanfm</command></action></keybind>
    <keybind key="A-F4"><action name="Close"/></keybind>
    <keybind key="C-x C-c"><action name="Exit"/></keybind>
  </keyboard>
</openbox_config>)");
    EXPECT_EQ(openbox, (ShortcutLabels{{"<ctrl>+<alt>+<left>", "os_fn.workspaces"},
                                       {"<cmd>+e", "os_fn.system_shortcut"},
                                       {"<alt>+<f4>", "os_fn.close_window"}}));

    // Malformed or empty input gives an empty result, so a damaged settings file does not stop the
    // caller.
    EXPECT_TRUE(read_openbox_rc("<not xml").empty());
    EXPECT_TRUE(read_xfce_keyboard_shortcuts("").empty());
}

TEST(DesktopShortcutReaders, TheRunningDesktopChoosesItsStores) {
    testing::TempDir home;
    write(home.path() / "openbox/rc.xml",
          R"(<openbox_config><keyboard><keybind key="C-A-t"><action name="Execute"><command>xterm</command></action></keybind></keyboard></openbox_config>)");
    write(home.path() / "kglobalshortcutsrc", "[kwin]\nShow Desktop=Meta+D,Meta+D,Show Desktop\n");
    std::vector<std::vector<std::string>> runs;
    DesktopSources sources;
    sources.config_home = home.path();
    // Stands in for running the command: it records the arguments and answers by subcommand, then
    // by schema name. The list names two schemas, so a full read takes 1 + 2 = 3 runs.
    sources.run = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        runs.push_back(argv);
        if (argv.at(1) == "list-schemas") return "org.gnome.desktop.wm.keybindings\norg.gnome.shell.keybindings\n";
        if (argv.at(2) == "org.gnome.desktop.wm.keybindings")
            return "org.gnome.desktop.wm.keybindings show-desktop ['<Super>d']\n";
        return std::string("org.gnome.shell.keybindings toggle-overview ['<Super>s']\n");
    };

    // The desktop name can be a colon-separated list, and GNOME is recognised as its second part.
    sources.current_desktop = "ubuntu:GNOME";
    EXPECT_EQ(read_desktop_shortcuts(sources),
              (ShortcutLabels{{"<cmd>+d", "os_fn.desktop"}, {"<cmd>+s", "os_fn.start_menu"}}));
    // Schemas that are not installed are not asked for.
    EXPECT_EQ(runs.size(), 3u);

    // Both files have been in the config folder since the start, so getting the Openbox chord
    // alone shows that the desktop name selects the store, not the presence of a file.
    sources.current_desktop = "Openbox";
    EXPECT_EQ(read_desktop_shortcuts(sources), (ShortcutLabels{{"<ctrl>+<alt>+t", "os_fn.system_shortcut"}}));
    sources.current_desktop = "KDE";
    EXPECT_EQ(read_desktop_shortcuts(sources), (ShortcutLabels{{"<cmd>+d", "os_fn.desktop"}}));
    // An unknown desktop gives nothing, even with readable stores of other desktops in place.
    sources.current_desktop = "SomethingElse";
    EXPECT_TRUE(read_desktop_shortcuts(sources).empty());
}

TEST(RunningPrograms, ReadsExecutableAndCommandNamesFromProc) {
    testing::TempDir proc;
    // The expected name has lost the trailing newline and is in lower case, so lookups in the
    // result must use lower case.
    write(proc.path() / "101/comm", "Flow.Launcher.exe\n");
    write(proc.path() / "102/comm", "xterm\n");
    // The link needs the 102 folder made by the write before it. Its target need not exist,
    // because the name comes from the link's text: the last path part, in lower case. Process 102
    // therefore adds two names, xterm and keepassxc.
    fs::create_symlink("/usr/bin/KeePassXC", proc.path() / "102/exe");
    // Folders whose names are not numbers are no processes, so self and abc add nothing.
    write(proc.path() / "self/comm", "ignored\n");
    write(proc.path() / "abc/comm", "ignored\n");
    EXPECT_EQ(read_running_processes(proc.path()),
              (std::set<std::string>{"flow.launcher.exe", "xterm", "keepassxc"}));
    EXPECT_TRUE(read_running_processes(proc.path() / "missing").empty());
    // The real /proc lists this test program.
    EXPECT_TRUE(read_running_processes("/proc").count("unit_tests"));
}

}  // namespace
}  // namespace qvx::infrastructure::os_hotkey_env

#include "infrastructure/os_hotkey_env/row_query.hpp"

namespace qvx::infrastructure::os_hotkey_env {
namespace {

TEST(RowQuery, RunsOnItsOwnThreadAndKeepsOnlyPresentValues) {
    auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto values = query_row_strings("test", [&]() -> Result<std::vector<QueryRow>> {
        // Written on the query's thread and read here afterwards, which is sound because the call
        // returns after the query has finished.
        ran_on = std::this_thread::get_id();
        // The first column of a row counts, trimmed: " one " gives one, and the second column of
        // the last row is ignored. A null, a row without columns and a blank text are dropped.
        return std::vector<QueryRow>{{" one "}, {std::nullopt}, {}, {"  "}, {"two", "ignored"}};
    });
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(ran_on, caller);

    // An error returned by the query reaches the caller unchanged.
    auto failed = query_row_strings("test", []() -> Result<std::vector<QueryRow>> { return tl::unexpected(std::string("gone")); });
    EXPECT_EQ(failed.error(), "gone");
    // An exception must be caught on the query's own thread, since one leaving a std::thread ends
    // the process. The caller gets an error built from the query's name, without the exception's
    // text.
    auto thrown = run_row_query_thread("proc", []() -> Result<std::vector<QueryRow>> { throw std::runtime_error("x"); });
    EXPECT_EQ(thrown.error(), "proc query thread panicked");
    // No rows is a success with an empty list, which callers can tell apart from a failed query.
    auto empty = query_row_strings("test", [] { return Result<std::vector<QueryRow>>(std::vector<QueryRow>{}); });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace qvx::infrastructure::os_hotkey_env
