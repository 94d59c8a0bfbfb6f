// A click while a held result waits for one: where it landed decides between the
// paste, a cancel, giving the result up and waiting on.
#include <gtest/gtest.h>

#include <algorithm>

#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"
#include "integration/application/action_orchestrator/hotkey_road_harness.hpp"

namespace qvx::testing {
namespace {

using application::delivery::OwnWindowsAtCursor;
using application::delivery::OwnWindowsFocus;

// How a case ends, judged by the Ctrl+V chords sent, the pending slot and the clipboard. Pasted
// means one chord, an empty slot and the user's text back; Dropped is the same without the chord;
// KeptWaiting means no chord, with the slot and the clipboard still holding the answer.
enum class ClickOutcome { Pasted, Dropped, KeptWaiting };

// One row of the table: what lies under the click, how the program's own windows stand afterwards,
// and the outcome both lead to together.
struct ClickCase {
    const char* name;
    // Left at {} for a click that hit none of the program's own windows.
    OwnWindowsAtCursor at;
    OwnWindowsFocus after;  // focus and visibility once the click took effect
    ClickOutcome outcome;
};

class PasteTriggerClick : public ::testing::TestWithParam<ClickCase> {};

// Counts over all chords the road reports, so a stray second paste shows up as 2 and not as a
// pass.
int paste_chords(HotkeyRoad& road) {
    const auto chords = road.chords();
    return static_cast<int>(std::count(chords.begin(), chords.end(), platform::KeyChord::CtrlV));
}

// Fakes both window questions at once. The lambdas copy the two values, so the hooks stay usable
// after the caller's temporaries are gone, as with the {} arguments of the second click.
void set_click_place(const OwnWindowsAtCursor& at, const OwnWindowsFocus& after) {
    application::delivery::OverlayHooks hooks;
    hooks.own_windows_at_cursor = [at](const state::AppHandlePtr&) { return at; };
    hooks.own_windows_focus = [after](const state::AppHandlePtr&) { return after; };
    application::delivery::set_overlay_hooks(hooks);
}

TEST_P(PasteTriggerClick, WhereTheClickLandedDecides) {
    const ClickCase& c = GetParam();
    auto a = ai_action("a");
    // Paste mode together with WaitForClick is what makes the trigger hold its answer for a click.
    a.hotkey_execution_mode = domain::HotkeyExecutionMode::Paste;
    a.paste_trigger_mode = domain::PasteTriggerMode::WaitForClick;
    HotkeyRoad road({a});
    road.add_connection("c1");
    // Gives the clipboard a content that differs from the answer, so the checks below can tell a
    // restored clipboard from one still holding the result.
    road.clipboard->foreign_write(platform::Selection::Clipboard, text_content("user text"));
    road.trigger("a");
    // Without a held result the Dropped rows would pass for the wrong reason: no chord and nothing
    // pending is also how a run that never waited looks.
    ASSERT_TRUE(road.state->pending_paste->pending.has_value());
    ASSERT_EQ(road.clipboard_text(), "The answer");

    // Set only after the trigger, so the faked windows bear on the click alone.
    set_click_place(c.at, c.after);
    application::delivery::paste_pending_result_after_click(road.app, *road.state);

    switch (c.outcome) {
        case ClickOutcome::Pasted:
            EXPECT_EQ(paste_chords(road), 1) << c.name;
            EXPECT_EQ(road.pasted().back(), "The answer") << c.name;
            EXPECT_FALSE(road.state->pending_paste->pending.has_value()) << c.name;
            // The answer was on the clipboard just for the paste; afterwards the user's own text
            // has to be there again.
            EXPECT_EQ(road.clipboard_text(), "user text") << c.name;
            break;
        case ClickOutcome::Dropped:
            // Nothing pasted, nothing waits, and the user's clipboard is back.
            EXPECT_EQ(paste_chords(road), 0) << c.name;
            EXPECT_FALSE(road.state->pending_paste->pending.has_value()) << c.name;
            EXPECT_EQ(road.clipboard_text(), "user text") << c.name;
            break;
        case ClickOutcome::KeptWaiting:
            EXPECT_EQ(paste_chords(road), 0) << c.name;
            // An ASSERT, because the second click below means nothing once the result is gone.
            ASSERT_TRUE(road.state->pending_paste->pending.has_value()) << c.name;
            EXPECT_EQ(road.clipboard_text(), "The answer") << c.name;
            // The next click, in the user's program, pastes.
            set_click_place({}, {});
            application::delivery::paste_pending_result_after_click(road.app, *road.state);
            // The first click sent no chord, so this one belongs to the second click.
            EXPECT_EQ(paste_chords(road), 1) << c.name;
            EXPECT_EQ(road.pasted().back(), "The answer") << c.name;
            EXPECT_EQ(road.clipboard_text(), "user text") << c.name;
            break;
    }
}

// Rows are best read in pairs. A click on the chat waits if the chat then has the focus or is
// hidden, but pastes if neither holds. A minimised main window cancels only when the click was on
// it; with the click elsewhere the paste goes ahead. The row name becomes the test name, so it
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PasteTriggerClick,
    ::testing::Values(
        ClickCase{"elsewhere", {}, {}, ClickOutcome::Pasted},
        ClickCase{"on_the_trigger_overlay", {.paste_trigger = true}, {}, ClickOutcome::Dropped},
        ClickCase{"on_the_prompt_library", {.prompt_library = true}, {}, ClickOutcome::Dropped},
        ClickCase{"on_the_result_popup", {.result_or_preview = true}, {}, ClickOutcome::KeptWaiting},
        ClickCase{"on_the_chat_that_took_the_focus", {.chat = true}, {.chat_focused = true}, ClickOutcome::KeptWaiting},
        ClickCase{"on_the_chat_that_closed", {.chat = true}, {.chat_hidden = true}, ClickOutcome::KeptWaiting},
        ClickCase{"on_a_chat_that_stayed_unfocused", {.chat = true}, {}, ClickOutcome::Pasted},
        ClickCase{"main_window_took_the_focus", {}, {.main_focused = true}, ClickOutcome::Dropped},
        ClickCase{"on_the_main_window_that_minimised", {.main = true}, {.main_minimized_or_hidden = true},
                  ClickOutcome::Dropped},
        ClickCase{"elsewhere_while_main_is_minimised", {}, {.main_minimized_or_hidden = true}, ClickOutcome::Pasted}),
    [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx::testing
