// A result that waits for a click, in the real program: a click on the program's own
// result pop-up pastes nothing and keeps the wait, and the next click, into the user's
// text field, pastes the result there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "road_fixture.hpp"

namespace qvx::desktop_test {
namespace {

bool rects_apart(const WindowGeometry& a, const WindowGeometry& b) {
    return a.x >= b.x + b.width || a.x + a.width <= b.x || a.y >= b.y + b.height || a.y + a.height <= b.y;
}

class PasteTriggerClickDesktopTest : public ActionRoadTest {
protected:
    void click_at(int x, int y) {
        harness_.run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
};

TEST_F(PasteTriggerClickDesktopTest, AClickOnTheResultPopUpKeepsTheWaitAndTheClickInTheFieldPastes) {
    AnswerServer server;
    set_up_action(server.endpoint(), "paste", "wait_for_click");
    ASSERT_TRUE(wait_until(
        [&] { return harness_.log_text().find("Overlay windows pre-warmed") != std::string::npos; }, kStartupTimeout))
        << harness_.diagnostics();
    open_field();
    const std::string selected = "fix this sentense";
    ASSERT_TRUE(field_->set(selected));
    ASSERT_TRUE(activate_field());
    // The paste-trigger overlay comes up at the pointer: keep it away from the field.
    harness_.run_tool({"xdotool", "mousemove", "1000", "650"});
    press_hotkey();
    ASSERT_TRUE(wait_until(
        [&] { return harness_.log_text().find("[paste_trigger] result held until its trigger") != std::string::npos; },
        30s))
        << harness_.diagnostics();
    std::vector<std::string> overlays;
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 30s))
        << "the paste-trigger overlay did not show\n" << harness_.diagnostics();
    const std::string trigger_overlay = overlays[0];

    // A pop-up of the program's own shows while the result waits.
    auto shown = harness_.invoke("show_result_overlay",
                                 {{"text", "An earlier answer"}, {"position", "upper_right"}, {"durationSecs", 0}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 2; }, 30s))
        << harness_.diagnostics();
    const std::string popup = overlays[0] == trigger_overlay ? overlays[1] : overlays[0];
    const auto pop = harness_.window_geometry(popup);
    const auto field = harness_.window_geometry(field_id());
    const auto trigger = harness_.window_geometry(trigger_overlay);
    ASSERT_TRUE(pop && field && trigger);
    ASSERT_TRUE(rects_apart(*pop, *field) && rects_apart(*trigger, *field))
        << "an overlay covers the field: pop-up " << pop->x << "," << pop->y << " field " << field->x << ","
        << field->y;

    click_at(pop->x + pop->width / 2, pop->y + pop->height / 2);
    ASSERT_TRUE(wait_until(
        [&] {
            return harness_.log_text().find("[paste_trigger] click on our own result window → keep waiting") !=
                   std::string::npos;
        },
        30s))
        << harness_.diagnostics();
    EXPECT_EQ(field_->text(), selected) << "the click on the pop-up pasted";

    click_at(field->x + 30, field->y + field->height / 2);
    EXPECT_TRUE(wait_until(
        [&] { return field_->text().value_or("").find(AnswerServer::answer(1)) != std::string::npos; }, 30s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    EXPECT_EQ(server.calls(), 1);
}

}  // namespace
}  // namespace qvx::desktop_test
