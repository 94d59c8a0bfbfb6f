// The hotkey conflict check against a real X server: another client's grab is
// "taken", the alternatives offered are free by the probe, the chord is free
// again once that client is gone, and the desktop's own bindings (an Openbox
// rc.xml and a GNOME key binding) are reported with their labels.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "application/hotkey_conflicts/conflict_scan.hpp"
#include "infrastructure/os_hotkey_env/linux_hotkey_environment.hpp"
#include "platform/linux/hotkey_probe_x11.hpp"
#include "x11_session.hpp"

// Last: its macros (Always, None ...) clash with the program's names.
#include <X11/Xlib.h>

namespace qvx::x11_test {
namespace {

namespace fs = std::filesystem;
using application::hotkey_conflicts::OsHotkeyStatus;

// A file that does not exist yet reads as an empty string, so hold() can poll a log before the
// helper has written to it.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tests share one X session, but each gets a new probe and environment. What they see comes
// from two sources: grabs held on the private server, and desktop bindings that SetUp supplies
// itself, so the bindings of the machine running the tests play no part.
class X11HotkeyConflictTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new X11Session(); }
    static void TearDownTestSuite() { delete session_; }

    void SetUp() override {
        probe = platform::linux_x11::make_x11_hotkey_probe(session_->display());
        config_home = session_->dir() / "conflict-config";
        fs::create_directories(config_home / "openbox");
        // Binds Super+Alt+T to a terminal command. The stream is a temporary, so the file is
        // complete before the environment is built.
        std::ofstream(config_home / "openbox/rc.xml")
            << R"(<openbox_config><keyboard><keybind key="W-A-t"><action name="Execute"><command>x-terminal-emulator</command></action></keybind></keyboard></openbox_config>)";
        infrastructure::os_hotkey_env::LinuxHotkeyEnvironmentOptions options;
        options.probe = probe;
        options.proc_root = "/proc";
        // Both desktops are named, so that the Openbox file and the GNOME answers below are used
        // in the same environment.
        options.desktop.current_desktop = "GNOME:Openbox";
        options.desktop.config_home = config_home;
        // Answers the desktop queries without running a command: the schema listing names one
        // schema, and any other query gets the single show-desktop binding, where <Primary> means
        // Ctrl.
        options.desktop.run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
            if (argv.at(1) == "list-schemas") return "org.gnome.desktop.wm.keybindings\n";
            return "org.gnome.desktop.wm.keybindings show-desktop ['<Primary><Alt><Shift>d']\n";
        };
        env = std::make_shared<infrastructure::os_hotkey_env::LinuxOsHotkeyEnvironment>(std::move(options));
    }

    // Goes through the full check with default settings, so a result combines the configured
    // bindings with the live probe.
    application::hotkey_conflicts::OsHotkeyReport check(const std::string& hotkey) {
        return application::hotkey_conflicts::check_hotkey(settings, {}, *env, hotkey, std::nullopt);
    }

    // Starts the helper that grabs the chord; waits until it says it holds it.
    pid_t hold(const std::string& keysym, unsigned mods, const std::string& log) {
        // The modifiers travel as the decimal X mask: Control (4), Mod1 (8) and Shift (1) together
        // are sent as "13".
        pid_t pid = session_->spawn({QVX_GRAB_KEY_PROGRAM, keysym, std::to_string(mods)}, log);
        // Without this wait the check could run before the grab is in place and find the chord
        // free. Each caller uses its own log name, so one helper's line can't answer for another.
        EXPECT_TRUE(wait_until([&] { return read_text(session_->dir() / log).find("grabbed") != std::string::npos; },
                               20s));
        return pid;
    }

    // Waits for the exit as well as sending the signal, so the helper is gone and leaves no zombie
    // when this returns.
    static void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    static X11Session* session_;
    std::shared_ptr<platform::HotkeyProbe> probe;
    std::shared_ptr<infrastructure::os_hotkey_env::LinuxOsHotkeyEnvironment> env;
    fs::path config_home;
    config::SettingsSchema settings;
};

X11Session* X11HotkeyConflictTest::session_ = nullptr;

TEST_F(X11HotkeyConflictTest, AChordAnotherClientGrabsIsTakenUntilItExits) {
    // Shows that the later Taken comes from the helper and not from something that held the chord
    // already.
    ASSERT_EQ(check("<ctrl>+<alt>+<shift>+y").status, OsHotkeyStatus::Free);

    pid_t helper = hold("y", ControlMask | Mod1Mask | ShiftMask, "grab-y.log");
    auto report = check("<ctrl>+<alt>+<shift>+y");
    EXPECT_EQ(report.status, OsHotkeyStatus::Taken);
    ASSERT_TRUE(report.owner);
    // X refuses a second grab without saying who holds the first, so an owner is reported but its
    // kind stays unknown.
    EXPECT_EQ(report.owner->kind, application::hotkey_conflicts::HotkeyOwnerKind::Unknown);
    EXPECT_TRUE(report.is_conflict);
    ASSERT_FALSE(report.alternatives.empty());
    EXPECT_LE(report.alternatives.size(), 3u);
    std::vector<domain::ParsedHotkey> alternatives;
    for (const auto& alt : report.alternatives) {
        EXPECT_NE(alt, "<ctrl>+<alt>+<shift>+y");
        alternatives.push_back(*domain::parse_hotkey_string(alt));
    }
    // Asks the server directly about the alternatives while the helper still holds its chord, so
    // the check's own word is not all there is.
    auto confirmed = env->probe_hotkey_registration(alternatives);
    ASSERT_TRUE(confirmed);
    for (auto status : *confirmed) EXPECT_EQ(status, infrastructure::os_hotkey_env::ProbeStatus::Free);

    stop(helper);
    // Polled because the server releases the grab when it notices the closed connection, which may
    // be a little after the process has ended.
    EXPECT_TRUE(wait_until([&] { return check("<ctrl>+<alt>+<shift>+y").status == OsHotkeyStatus::Free; }, 20s));
}

TEST_F(X11HotkeyConflictTest, AlternativesSkipChordsOtherClientsHold) {
    // <ctrl>+<alt>+<shift>+f9's first alternative would be <ctrl>+<f9>.
    pid_t target = hold("F9", ControlMask | Mod1Mask | ShiftMask, "grab-f9.log");
    // The second helper takes the chord that would have been offered first, so the list has to
    // move on and still reach three entries.
    pid_t other = hold("F9", ControlMask, "grab-ctrl-f9.log");
    auto report = check("<ctrl>+<alt>+<shift>+<f9>");
    EXPECT_EQ(report.status, OsHotkeyStatus::Taken);
    ASSERT_EQ(report.alternatives.size(), 3u);
    EXPECT_EQ(std::find(report.alternatives.begin(), report.alternatives.end(), "<ctrl>+<f9>"),
              report.alternatives.end());
    // With <ctrl>+<f9> held, the offers start with the same modifiers on another key.
    EXPECT_EQ(report.alternatives.front(), "<ctrl>+<alt>+<shift>+a");
    stop(other);
    stop(target);
}

TEST_F(X11HotkeyConflictTest, DesktopBindingsCarryTheDesktopsLabel) {
    // No helper runs in this test; the chord is known from rc.xml, where W-A-t is written for what
    // is <cmd>+<alt>+t here. That makes it Reserved and not Taken.
    auto openbox = check("<cmd>+<alt>+t");
    EXPECT_EQ(openbox.status, OsHotkeyStatus::Reserved);
    ASSERT_TRUE(openbox.owner);
    // The label names what the binding does, a terminal here, though the file only gives a command
    // to execute.
    EXPECT_EQ(openbox.owner->label_key, "os_fn.terminal");
    auto gnome = check("<ctrl>+<alt>+<shift>+d");
    EXPECT_EQ(gnome.status, OsHotkeyStatus::Reserved);
    ASSERT_TRUE(gnome.owner);
    EXPECT_EQ(gnome.owner->label_key, "os_fn.desktop");
    EXPECT_EQ(gnome.owner->name, "Linux");
    // A binding known only from the Openbox file must not be offered as a way out of a GNOME
    // conflict.
    for (const auto& alt : gnome.alternatives) EXPECT_NE(alt, "<cmd>+<alt>+t");
}

TEST_F(X11HotkeyConflictTest, KeyLabelsComeFromTheServersLayout) {
    // The character is the one typed without Shift, hence the small letter.
    EXPECT_EQ(env->typed_character(0x41), "a");  // the key named "a"
    EXPECT_EQ(env->typed_character(0xBC), ",");
    EXPECT_FALSE(env->typed_character(0x0D));  // enter types nothing printable
    EXPECT_FALSE(env->typed_character(0x74));  // f5
    // Ctrl+Alt on a US layout types no character.
    EXPECT_FALSE(env->find_altgr_character(*domain::parse_hotkey_string("<ctrl>+<alt>+e")));
}

}  // namespace
}  // namespace qvx::x11_test
