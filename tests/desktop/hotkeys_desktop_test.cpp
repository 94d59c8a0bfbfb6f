// The global hotkeys of the real program under Xvfb + openbox, with xdotool as
// the keyboard and a GTK text field as the program in front: a chord fires its
// trigger in each mode; the grabbing modes keep it from the text field (also
// with NumLock on) but leave Escape to it; a changed binding is grabbed again
// at once, one another client holds is reported as taken; and the manual pause
// by command and by the tray's pause item.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRewriteFired = "[trigger_diag] action=default_rewrite";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HotkeysDesktopTest : public DesktopTest {
protected:
    // Starts the text field (holding Ctrl+Alt+hold when given) and gives it the focus.
    void start_text_field(const std::string& hold = "") {
        // The main window shows itself once the page closed the splash; it must not
        // take the focus from the text field afterwards.
        ASSERT_TRUE(wait_until([&] { return harness_.log_text().find("[close_splash] called") != std::string::npos; },
                               kStartupTimeout));
        ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
        field_log_ = harness_.home() / "text-field.log";
        std::vector<std::string> argv{QVX_TEXT_FIELD_HELPER, field_log_.string()};
        if (!hold.empty()) argv.insert(argv.end(), {"--hold", hold});
        harness_.spawn(argv, "text-field.out");
        ASSERT_TRUE(wait_until([&] { return field_text().find("ready") != std::string::npos; }, kStartupTimeout));
        focus_text_field();
    }
    void focus_text_field() {
        auto r = harness_.run_tool({"xdotool", "search", "--sync", "--name", "^qvx-text-field$", "windowactivate",
                                    "--sync"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    std::string field_text() { return read_text(field_log_); }
    std::size_t field_presses(const std::string& key) { return count_of(field_text(), "press " + key + "\n"); }

    // Sends keys with xdotool, no earlier than 350 ms after the last chord was sent or seen
    // dealt with (the program's rate limit counts from when it handled a chord, which may be
    // well after it was sent on a busy machine).
    void keys(const std::string& spec) {
        wait_until([&] { return std::chrono::steady_clock::now() - last_chord_ >= 350ms; }, 1s, 10ms);
        auto r = harness_.run_tool({"xdotool", "key", spec});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        last_chord_ = std::chrono::steady_clock::now();
    }
    bool log_count_reaches(const std::string& needle, std::size_t n) {
        const bool reached = wait_until([&] { return count_of(harness_.log_text(), needle) >= n; }, 15s);
        last_chord_ = std::chrono::steady_clock::now();
        return reached;
    }
    // Escape reaches the text field; everything sent before it has been dealt with.
    void escape_reaches_the_field() {
        const auto before = field_presses("Escape");
        keys("Escape");
        ASSERT_TRUE(wait_until([&] { return field_presses("Escape") > before; }, 15s)) << field_text();
    }
    void patch(const json& patch) {
        auto r = harness_.invoke("patch_settings", json{{"patch", patch}});
        ASSERT_TRUE(r.ok) << r.value.dump();
    }

    std::filesystem::path field_log_;
    std::chrono::steady_clock::time_point last_chord_{};
};

TEST_F(HotkeysDesktopTest, ChordsFireInEveryModeAndTheGrabbingModesKeepThemFromTheProgramInFront) {
    start_text_field("j");  // another client holds Ctrl+Alt+J
    patch({{"logging", {{"enabled", true}, {"debug", true}, {"max_lines", 2000}}}});  // debug lines too
    // The chord's action runs quietly: a local transform whose result only goes to the
    // clipboard (no provider, no keys, no window brought forward).
    auto actions = harness_.invoke("get_actions");
    ASSERT_TRUE(actions.ok) << actions.value.dump();
    json rewrite;
    for (const auto& a : actions.value)
        if (a["id"] == "default_rewrite") rewrite = a;
    rewrite["mode"] = "local_transform";
    rewrite["local_transform_config"] = {{"type", "regex"}, {"pattern", "^"}, {"replacement", ""}};
    rewrite["hotkey_execution_mode"] = "clipboard";
    ASSERT_TRUE(harness_.invoke("update_action", {{"actionId", "default_rewrite"}, {"action", rewrite}}).ok);
    ASSERT_NE(field_text().find("holding"), std::string::npos);

    // Passive: the built-in rewrite action's chord fires and the text field sees it too.
    keys("ctrl+shift+alt+k");
    ASSERT_TRUE(log_count_reaches(kRewriteFired, 1)) << harness_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return field_presses("k") == 1; }, 15s)) << field_text();

    // Grab mode, started again by the settings change.
    patch({{"hotkey_mode", "consume_grab"}});
    ASSERT_TRUE(log_count_reaches("HotkeyService started (consume_grab mode)", 1));
    focus_text_field();
    keys("ctrl+shift+alt+k");
    ASSERT_TRUE(log_count_reaches(kRewriteFired, 2)) << harness_.diagnostics();
    escape_reaches_the_field();
    EXPECT_EQ(field_presses("k"), 1u) << field_text();

    // NumLock on: the chord is still grabbed and fires.
    keys("Num_Lock");
    keys("ctrl+shift+alt+k");
    ASSERT_TRUE(log_count_reaches(kRewriteFired, 3)) << harness_.diagnostics();
    escape_reaches_the_field();
    EXPECT_EQ(field_presses("k"), 1u) << field_text();
    keys("Num_Lock");

    // A binding changed while running is grabbed at once: the pause hotkey pauses.
    patch({{"pause_hotkey", "<ctrl>+<alt>+p"}});
    keys("ctrl+alt+p");
    ASSERT_TRUE(log_count_reaches("[trigger_pause] state manual=true reason=Some(Manual) app=None", 1))
        << field_text() << harness_.diagnostics();
    keys("ctrl+alt+p");
    ASSERT_TRUE(log_count_reaches("[trigger_pause] state manual=false reason=None app=None", 1));
    escape_reaches_the_field();
    EXPECT_EQ(field_presses("p"), 0u) << field_text();

    // A chord another client holds is reported as taken.
    patch({{"chat_hotkey", "<ctrl>+<alt>+j"}});
    EXPECT_TRUE(log_count_reaches("[hotkeys] hotkey <ctrl>+<alt>+j is taken by another program", 1))
        << harness_.diagnostics();

    // Native mode: the same chord fires and is kept from the text field as well.
    patch({{"hotkey_mode", "consume_native"}});
    ASSERT_TRUE(log_count_reaches("HotkeyService started (consume_native mode)", 1));
    focus_text_field();
    keys("ctrl+shift+alt+k");
    ASSERT_TRUE(log_count_reaches(kRewriteFired, 4)) << harness_.diagnostics();
    escape_reaches_the_field();
    EXPECT_EQ(field_presses("k"), 1u) << field_text();

    // Key events and typed keys are never logged, not even with debug lines on.
    auto hotkey_lines = [&] {
        std::size_t n = 0;
        std::istringstream in(harness_.log_text());
        for (std::string line; std::getline(in, line);)
            n += line.find("[hotkeys]") != std::string::npos || line.find("Trigger") != std::string::npos ||
                 line.find("dispatch") != std::string::npos || line.find("[inject]") != std::string::npos;
        return n;
    };
    const auto before = hotkey_lines();
    ASSERT_EQ(harness_.run_tool({"xdotool", "type", "secret"}).exit_code, 0);
    escape_reaches_the_field();
    EXPECT_EQ(hotkey_lines(), before);
    EXPECT_EQ(harness_.log_text().find("secret"), std::string::npos);
}

TEST_F(HotkeysDesktopTest, ManualPauseByCommandAndByTheTrayItem) {
    // The pause hotkey answers while paused: pressed after the action chord, it tells when the
    // program has dealt with that chord (the listener takes keys in order).
    patch({{"pause_hotkey", "<ctrl>+<alt>+p"}});
    ASSERT_TRUE(log_count_reaches("Pause hotkey updated: <ctrl>+<alt>+p", 1)) << harness_.diagnostics();
    auto listening = harness_.execute_async(
        "const done = arguments[arguments.length - 1]; window.__pause = [];"
        "window.qvx.listen('pause-state-changed', (p) => window.__pause.push(p)).then(() => done(true));");
    ASSERT_EQ(listening, true);
    auto events = [&] { return harness_.execute("return window.__pause;"); };
    auto state = [&] { return harness_.invoke("get_trigger_pause_state").value; };
    EXPECT_EQ(state(), json::parse(R"({"manual":false,"reason":null,"app":null,"text_key":null})"));

    ASSERT_TRUE(harness_.invoke("set_triggers_paused", json{{"paused", true}}).ok);
    ASSERT_TRUE(wait_until([&] { return events().size() == 1; }, 15s));
    EXPECT_EQ(events()[0]["reason"], "manual");
    EXPECT_EQ(state()["text_key"], "label.trigger_pause_reason_manual");

    // While paused the action chord is blocked: once the pause hotkey after it has unpaused,
    // the chord has been dealt with, and it ran nothing.
    keys("ctrl+shift+alt+k");
    keys("ctrl+alt+p");
    ASSERT_TRUE(wait_until([&] { return events().size() == 2; }, 15s)) << harness_.diagnostics();
    EXPECT_EQ(events()[1]["manual"], false);
    EXPECT_EQ(count_of(harness_.log_text(), kRewriteFired), 0u);

    // The command both ways.
    ASSERT_TRUE(harness_.invoke("set_triggers_paused", json{{"paused", true}}).ok);
    ASSERT_TRUE(wait_until([&] { return events().size() == 3; }, 15s));
    EXPECT_EQ(events()[2]["manual"], true);
    ASSERT_TRUE(harness_.invoke("set_triggers_paused", json{{"paused", false}}).ok);
    ASSERT_TRUE(wait_until([&] { return events().size() == 4; }, 15s));
    EXPECT_EQ(events()[3]["manual"], false);

    // The tray's pause item, clicked through the menu the tray icon exports on the bus.
    const std::string name = harness_.bus_name_of(harness_.program_pid());
    ASSERT_FALSE(name.empty());
    const std::string menu = "/org/ayatana/NotificationItem/quorvalentix_main/Menu";
    auto layout = harness_.run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                                     "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
    std::smatch item;
    ASSERT_TRUE(std::regex_search(layout.output, item, std::regex("\\(([0-9]+), \\{[^}]*'label': <'Pause Actions'>")))
        << layout.output;
    auto click = [&] {
        auto r = harness_.run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                                    "com.canonical.dbusmenu.Event", item[1].str(), "clicked", "<int32 0>", "0"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    };
    click();
    ASSERT_TRUE(wait_until([&] { return events().size() == 5; }, 15s)) << harness_.diagnostics();
    EXPECT_EQ(events()[4]["manual"], true);
    EXPECT_TRUE(wait_until(
        [&] {
            auto now = harness_.run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path", menu,
                                          "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"});
            return std::regex_search(now.output,
                                     std::regex("'label': <'Pause Actions'>[^}]*'toggle-state': <1>|'toggle-state': "
                                                "<1>[^}]*'label': <'Pause Actions'>"));
        },
        15s));
    click();
    ASSERT_TRUE(wait_until([&] { return events().size() == 6; }, 15s));
    EXPECT_EQ(events()[5]["manual"], false);
    EXPECT_EQ(state()["manual"], false);
}

}  // namespace
}  // namespace qvx::desktop_test
