// The automatic trigger pause in the real program: a program the user excluded,
// or a full-screen window, in front pauses every trigger, with one
// "pause-state-changed" on entering and one on leaving.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_harness.hpp"
#include "text_field_support.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Brings chosen windows to the front and checks the pause events that arrive in the page. A
// derived fixture supplies only the settings, which the prepare_home hook writes into the home
// folder. listen_for_pause_changes() has to run before the first window switch under test, since
// earlier events are not collected. The tests then read the list by position: 0 is entering, 1
// leaving, 2 entering again.
class TriggerPauseDesktopTest : public DesktopTest {
protected:
    // The hook captures settings by value, because it may run after this parameter is gone.
    explicit TriggerPauseDesktopTest(json settings)
        : DesktopTest(HarnessOptions{.prepare_home = [settings](const fs::path& home) {
              // An ofstream does not create missing folders, so without this the settings would be
              // lost silently.
              fs::create_directories(home / ".quorvalentix");
              std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
          }}) {}

    void listen_for_pause_changes() {
        // The list lives in the page, so a reload would drop it and a second call would start it
        // empty. An event without a payload is stored whole.
        harness_.execute("window.__pause = []; window.qvx.listen('pause-state-changed', (e) => "
                         "window.__pause.push(e && e.payload !== undefined ? e.payload : e)); return true;");
    }
    json pause_changes() { return harness_.execute("return window.__pause || [];"); }

    // The title also names the log and goes unescaped into an anchored pattern, so it should hold
    // no regex characters. No window gives an empty id, which callers check.
    std::string start_window(std::vector<std::string> argv, const std::string& title) {
        harness_.spawn(std::move(argv), title + ".log");
        return harness_.wait_for_window("^" + title + "$").value_or("");
    }
    bool activate(const std::string& id) { return harness_.activate_window(id); }
};

class ExcludedProgramPause : public TriggerPauseDesktopTest {
protected:
    // Only the file name of the helper's path is excluded: /a/b/field would give "field".
    ExcludedProgramPause()
        : TriggerPauseDesktopTest(
              json{{"pause_in_apps", {fs::path(x11_test::text_field_program()).filename().string()}}}) {}
};

TEST_F(ExcludedProgramPause, AnExcludedProgramInFrontPausesTheTriggersUntilItLeaves) {
    listen_for_pause_changes();
    const std::string other = start_window({"xterm", "-T", "pause-other", "-geometry", "40x5+600+0"}, "pause-other");
    ASSERT_FALSE(other.empty());
    // Starting from an ordinary window makes the switch to the text field a real change of the
    // front program.
    ASSERT_TRUE(activate(other));

    auto field = open_text_field(harness_);
    ASSERT_TRUE(activate(std::to_string(field->window())));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 1; }, 20s)) << harness_.diagnostics();
    json entered = pause_changes()[0];
    EXPECT_EQ(entered["reason"], "excluded_app") << entered.dump();
    EXPECT_EQ(entered["manual"], false);
    EXPECT_EQ(harness_.invoke("get_trigger_pause_state").value["reason"], "excluded_app");

    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 2; }, 20s)) << harness_.diagnostics();
    // A null reason marks the end of the pause.
    EXPECT_TRUE(pause_changes()[1]["reason"].is_null()) << pause_changes().dump();
    // Staying on the other program changes nothing more: once on entering, once on leaving, and
    // going back is the next change.
    ASSERT_TRUE(activate(std::to_string(field->window())));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 3; }, 20s)) << harness_.diagnostics();
    // The wait accepts three or more, so the exact count is checked separately. A repeated leaving
    // event would sit at index 2 with a null reason and fail the next check.
    EXPECT_EQ(pause_changes().size(), 3u) << pause_changes().dump();
    EXPECT_EQ(pause_changes()[2]["reason"], "excluded_app") << pause_changes().dump();
}

class FullscreenPause : public TriggerPauseDesktopTest {
protected:
    FullscreenPause() : TriggerPauseDesktopTest(json{{"pause_in_fullscreen", true}}) {}
};

TEST_F(FullscreenPause, AFullScreenWindowInFrontPausesTheTriggersUntilItLeaves) {
    listen_for_pause_changes();
    // This window gives the test somewhere to go when it leaves the full-screen one.
    const std::string other = start_window({"xterm", "-T", "pause-other", "-geometry", "40x5+600+0"}, "pause-other");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(activate(other));
    const std::string full = start_window({"xterm", "-T", "pause-full", "-fullscreen"}, "pause-full");
    ASSERT_FALSE(full.empty());
    ASSERT_TRUE(activate(full));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 1; }, 20s)) << harness_.diagnostics();
    EXPECT_EQ(pause_changes()[0]["reason"], "fullscreen") << pause_changes().dump();

    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 2; }, 20s)) << harness_.diagnostics();
    EXPECT_TRUE(pause_changes()[1]["reason"].is_null()) << pause_changes().dump();
    // Nothing more while the other window stays in front: going back is the next change.
    ASSERT_TRUE(activate(full));
    ASSERT_TRUE(wait_until([&] { return pause_changes().size() >= 3; }, 20s)) << harness_.diagnostics();
    // Catches an extra event that the wait for at least three would let through.
    EXPECT_EQ(pause_changes().size(), 3u) << pause_changes().dump();
    EXPECT_EQ(pause_changes()[2]["reason"], "fullscreen") << pause_changes().dump();
}

}  // namespace
}  // namespace qvx::desktop_test
