/*
 * Checks three things an action run depends on: when it counts as cancelled, how its errors reach
 * the window and the notice presenter, and how its request takes a replaced input and a clipboard
 * delay. The cancel generation and the notice presenter are shared by the whole process, so the
 * tests set their own starting point and put the presenter back afterwards. The report test also
 * has to cope with notices that arrive on another thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/run_request.hpp"
#include "platform/fake/fake_window_system.hpp"

namespace qvx::application::action_orchestrator {
namespace {

// A run is cancelled by a raise that comes after its start or its last adopt. The raise here falls
// between the two constructions, so it hits the first run and not the second, and adopting in one
// run leaves the other's state alone.
TEST(RunCancellation, EachRunKeepsItsOwnEpoch) {
    RunCancellation first;
    raise_cancel_generation();
    RunCancellation second;  // started after the cancel: not cancelled by it
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
    second.adopt();
    EXPECT_TRUE(first.is_cancelled()) << "another run's start must not undo this run's cancel";
    first.adopt();
    EXPECT_FALSE(first.is_cancelled());
}

TEST(RunCancellation, ThreadCellAndFallbackMark) {
    // Adopting first gives a known start, since a raise in an earlier test may have left the
    // fallback mark behind the counter.
    adopt_current_cancel_epoch();  // no cell: the fallback mark follows the counter
    EXPECT_FALSE(run_is_cancelled());
    raise_cancel_generation();
    EXPECT_TRUE(run_is_cancelled());
    {
        // The scope gives this thread its own mark, taken at the current counter, so the cancel
        // seen through the fallback a moment ago no longer shows.
        ThreadEpochScope scope;
        EXPECT_FALSE(run_is_cancelled());
        raise_cancel_generation();
        EXPECT_TRUE(run_is_cancelled());
        adopt_current_cancel_epoch();
        EXPECT_FALSE(run_is_cancelled());
    }
    // The thread's own mark goes away with the scope.
    EXPECT_FALSE(thread_cancel_epoch().has_value());
}

TEST(ActionErrorReport, PayloadLevelsAndKinds) {
    using domain::ActionErrorKind;
    // The loop relies on Unknown being the last enumerator; a kind added before it is covered and
    // is expected to bring the window to front.
    for (int k = 0; k <= static_cast<int>(ActionErrorKind::Unknown); ++k) {
        auto kind = static_cast<ActionErrorKind>(k);
        bool expected = kind != ActionErrorKind::EmptyInput && kind != ActionErrorKind::ClipboardBusy;
        EXPECT_EQ(bring_to_front_for(kind), expected) << action_error_category(kind);
    }
    auto windows = std::make_shared<platform::fake::FakeWindowSystem>();
    auto app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> shown;
    // The lambda holds references to this test's locals, so the presenter is replaced below before
    // they go out of scope.
    set_notice_presenter([&](const state::AppHandlePtr&, const std::string& text, bool flag) {
        std::lock_guard lock(m);
        shown.emplace_back(text, flag);
        cv.notify_all();
    });
    report_action_error(app, "Nothing to process", "a1", "empty_input", false, std::nullopt);
    report_action_error(app, "locked", "a2", "keyring_locked", true, ActionNoticeKind::KeyringLocked);
    {
        std::unique_lock lock(m);
        // Waits for both notices, up to 30 seconds, before looking at the results.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return shown.size() == 2; }));
    }
    set_notice_presenter({});
    std::vector<nlohmann::ordered_json> errors;
    // Other events the fake window system may have recorded are skipped.
    for (const auto& e : windows->emitted())
        if (e.event == "action-error") errors.push_back(e.payload);
    ASSERT_EQ(errors.size(), 2u);
    // Comparing the dumped text fixes the key order as well as the values; a missing kind is sent
    // as null, not left out.
    EXPECT_EQ(errors[0].dump(),
              R"({"message":"Nothing to process","action_id":"a1","category":"empty_input","level":"warning",)"
              R"("bring_to_front":false,"kind":null})");
    EXPECT_EQ(errors[1]["level"], "error");
    EXPECT_EQ(errors[1]["kind"], "keyring_locked");
    std::lock_guard lock(m);
    // The presenter's flag is the opposite of bring_to_front: true for the first report, false for
    // "locked". Matching by text avoids relying on the order in which the notices arrive.
    for (const auto& [text, flag] : shown) EXPECT_EQ(flag, text != "locked");
}

TEST(ActionRunRequest, Setters) {
    ActionRunRequest request;
    request.output_text = "kept";
    // An empty string still counts as a replacement: output_replaced is set while the old text
    // stays. With nullopt the flag stays false, and a non-empty string takes the place of the
    // text.
    auto replaced = set_run_request_input(request, std::string());
    EXPECT_EQ(replaced.output_text, "kept");
    EXPECT_TRUE(replaced.output_replaced);
    EXPECT_TRUE(replaced.skip_overlay);
    EXPECT_FALSE(replaced.history_text_result);
    EXPECT_FALSE(set_run_request_input(request, std::nullopt).output_replaced);
    EXPECT_EQ(set_run_request_input(request, std::string("new")).output_text, "new");

    Guarded<config::SettingsSchema> settings("Settings lock poisoned: ");
    (*settings.lock())->app.clipboard_auto_clear_seconds = 7;
    EXPECT_EQ(clipboard_auto_clear_seconds_or_setting(std::nullopt, settings), 7u);
    // An explicit value wins over the setting of 7, and a poisoned settings lock gives 0 instead
    // of an error.
    EXPECT_EQ(clipboard_auto_clear_seconds_or_setting(3u, settings), 3u);
    settings.poison();
    EXPECT_EQ(clipboard_auto_clear_seconds_or_setting(std::nullopt, settings), 0u);
}

}  // namespace
}  // namespace qvx::application::action_orchestrator
