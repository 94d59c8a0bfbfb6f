// The overlay machinery on the fake window system: the show handshake with a
// page that answers, answers late, answers for another window or never; the
// result pop-up's payload, notices and timers; and the paste-trigger countdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/delivery/overlay_hooks.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "commands/overlays/recording_overlay.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "infrastructure/clipboard/pending_paste.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/command_program.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/stepped_clock.hpp"

namespace qvx::commands::overlays {
namespace {

using json = nlohmann::ordered_json;
using platform::fake::EmittedEvent;
using namespace std::chrono_literals;

// Polls (real time) until the condition holds; generous for a loaded machine.
bool wait_for_condition(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    // The deadline runs on the real steady clock, not the fixture's clock, so a test that holds
    // its own time still cannot hang here.
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // at once, and it runs at least once whatever the timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The same filter as the fixture's events_named, for the test at the end that has no fixture. The
// events keep the order in which the fake recorded them.
std::vector<EmittedEvent> events_named_in(platform::fake::FakeWindowSystem& windows, const std::string& name) {
    std::vector<EmittedEvent> out;
    for (auto& e : windows.emitted())
        if (e.event == name) out.push_back(e);
    return out;
}

infrastructure::clipboard::PendingPaste paste_of(std::string text) {
    infrastructure::clipboard::PendingPaste paste;
    paste.text = std::move(text);
    return paste;
}

// What the page inside an overlay does when a show event arrives.
enum class Page { Answers, Silent, AnswersForAnotherWindow };

// The clock type decides who moves the time. With ManualClock the code's own waits move it, so a
// test can measure them exactly without advancing anything; with SteppedClock a sleeper stays
// asleep until the test calls advance().
template <typename ClockT>
class OverlayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<state::AppHandle>();
        windows = std::make_shared<platform::fake::FakeWindowSystem>();
        desktop = std::make_shared<platform::fake::FakeDesktop>();
        clock = std::make_shared<ClockT>();
        app->platform.windows = windows;
        app->platform.desktop = desktop;
        app->platform.clock = clock;
        app_state = std::make_shared<state::AppState>();
        app->managed.manage(app_state);
        platform::WindowConfig main;
        main.label = "main";
        main.page = "index.html";
        ASSERT_TRUE(windows->create_window(main));
        // A foreign window that is active before any overlay appears. Its id, 0x500, is what the
        // processing overlay test expects to find as the saved foreground window.
        platform::DesktopWindow editor;
        editor.id = 0x500;
        editor.pid = 4242;
        editor.executable = "editor";
        editor.title = "editor";
        editor.rect = {100, 100, 600, 400};
        editor.mapped = true;
        desktop->put_window(editor);
        desktop->set_active(0x500);
        desktop->set_cursor(std::pair{400, 300});
        // The observer plays the page. It runs inside the send, so in Answers mode the ready
        // message arrives before the sending code has begun to wait.
        windows->set_emit_observer([this](const EmittedEvent& e) {
            if (!show_events.contains(e.event)) return;
            ++shows_seen;
            Page mode = page;
            // The count includes the current send: with answer_from_send at 2, the first send
            // follows the page mode and the second is answered, as are those after it.
            if (answer_from_send && shows_seen >= *answer_from_send) mode = Page::Answers;
            if (mode == Page::Answers) overlay_ready_received(json{{"label", e.target}});
            // The label names a window other than the one the event went to, so the show under
            // test must go on waiting.
            if (mode == Page::AnswersForAnotherWindow) overlay_ready_received(json{{"label", "chat-overlay"}});
        });
    }
    // The observer captures this, so it is taken out before the fixture's members are destroyed.
    void TearDown() override { windows->set_emit_observer(nullptr); }

    std::vector<EmittedEvent> events_named(const std::string& name) {
        std::vector<EmittedEvent> out;
        for (auto& e : windows->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    // A window that does not exist counts as not visible.
    bool visible(const std::string& label) {
        auto s = windows->window_state(label);
        return s && s->visible;
    }

    state::AppHandlePtr app;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows;
    std::shared_ptr<platform::fake::FakeDesktop> desktop;
    std::shared_ptr<ClockT> clock;
    std::shared_ptr<state::AppState> app_state;
    // Just these events get an answer and raise shows_seen; ticks, notices and dismissals pass
    // through the observer without effect.
    std::set<std::string> show_events{"result-overlay-show", "overlay-state", "paste-trigger-show"};
    // Atomic, like shows_seen, because a send can come from a timer or countdown thread while the
    // test thread reads or changes the value.
    std::atomic<Page> page{Page::Answers};
    std::optional<int> answer_from_send;  // the page answers from this send on
    std::atomic<int> shows_seen{0};
};

using ShowProtocol = OverlayFixture<qvx::testing::ManualClock>;

TEST_F(ShowProtocol, APageThatStopsAnsweringGetsThreeSendsAndOneRebuildAndIsStillShown) {
    ASSERT_TRUE(ensure_result_overlay_window(*app));
    ResultShow show;
    show.text = "answer";
    ASSERT_TRUE(show_result_overlay_impl(app, show));  // loaded and answering
    // The page falls silent only after one answered show, so this is a page known to have loaded,
    // and the show does not add the longer wait that a page without an answer so far may get.
    page = Page::Silent;
    const auto start = clock->monotonic_now();
    ASSERT_TRUE(show_result_overlay_impl(app, show));
    const auto took = clock->monotonic_now() - start;

    // One send from the answered show, then three from the silent one: the first, the soft retry
    // and the one after the rebuild.
    EXPECT_EQ(events_named("result-overlay-show").size(), 1u + 3u);
    EXPECT_EQ(windows->created_count("result-overlay"), 2);  // built once, rebuilt once
    // The second show alone, 4200 ms in all: 800 ms for the first send, 1500 ms for the retry, 400
    // ms of pauses around the rebuild and 1500 ms for the last send.
    EXPECT_EQ(took, 800ms + 1500ms + 100ms + 300ms + 1500ms);
    EXPECT_TRUE(visible("result-overlay"));
    auto state = windows->window_state("result-overlay");
    ASSERT_TRUE(state);
    // These are read from the rebuilt window, so they show that a rebuild sets the window up as an
    // overlay again.
    EXPECT_TRUE(state->always_on_top);
    EXPECT_FALSE(state->focusable);
    EXPECT_EQ(state->config.related_to, "main");
}

// On a busy start the overlay's page may still be loading when the first show comes: it is waited
// for (the events wait in the page until it listens), not destroyed, which would start its load over.
TEST_F(ShowProtocol, APageStillLoadingIsWaitedForAndAnswersWithoutARebuild) {
    ASSERT_TRUE(ensure_result_overlay_window(*app));
    // The loading mark is what separates this case from a dead page: the show keeps sending
    // instead of rebuilding.
    windows->set_page_loading("result-overlay", true);
    page = Page::Silent;
    answer_from_send = 5;  // two sends of the handshake, then two more while loading
    ResultShow show;
    show.text = "answer";
    ASSERT_TRUE(show_result_overlay_impl(app, show));
    EXPECT_EQ(windows->created_count("result-overlay"), 1);
    // Sends one to four stay silent and the fifth is answered, which ends the wait with the first
    // window still in place.
    EXPECT_EQ(events_named("result-overlay-show").size(), 5u);
    EXPECT_TRUE(visible("result-overlay"));
}

TEST_F(ShowProtocol, APageThatNeverAnswersIsRebuiltAfterABoundedWait) {
    ASSERT_TRUE(ensure_result_overlay_window(*app));
    // Silent from the start, so no answer has ever come from this window, unlike the page that
    // stops answering after a first show.
    page = Page::Silent;
    const auto start = clock->monotonic_now();
    ResultShow show;
    show.text = "answer";
    ASSERT_TRUE(show_result_overlay_impl(app, show));
    EXPECT_EQ(windows->created_count("result-overlay"), 2);
    // An upper bound, not an exact time: 15,700 ms, which is the 4200 ms of the plain rebuild path
    // plus 10,000 ms and 1500 ms of extra waiting for a page that may still be loading.
    EXPECT_LE(clock->monotonic_now() - start, 800ms + 1500ms + 10000ms + 1500ms + 100ms + 300ms + 1500ms);
    EXPECT_TRUE(visible("result-overlay"));
}

TEST_F(ShowProtocol, AReadyFromAnotherWindowIsIgnoredAndTheSoftRetryIsAnswered) {
    ASSERT_TRUE(ensure_result_overlay_window(*app));
    page = Page::AnswersForAnotherWindow;
    // The first send gets the wrong label and the second the right one.
    answer_from_send = 2;
    const auto start = clock->monotonic_now();
    ResultShow show;
    show.text = "answer";
    ASSERT_TRUE(show_result_overlay_impl(app, show));
    // The whole first wait passes, since the foreign answer must not cut it short; the retry is
    // then answered inside its own send and adds nothing.
    EXPECT_EQ(clock->monotonic_now() - start, 800ms);
    EXPECT_EQ(events_named("result-overlay-show").size(), 2u);
    EXPECT_EQ(windows->created_count("result-overlay"), 1);
}

TEST_F(ShowProtocol, AnAnswerBeforeTheWaitStartsIsNotLostAndTwoEnsuresMakeOneWindow) {
    // The fake page answers inside the send itself, before any wait could begin.
    auto first = ensure_result_overlay_window(*app);
    auto second = ensure_result_overlay_window(*app);
    // Success and outcome are separate here: both calls succeed, and the value inside says whether
    // this call made the window, true for the first and false for the second.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(windows->created_count("result-overlay"), 1);

    const auto start = clock->monotonic_now();
    ResultShow show;
    show.text = "answer";
    ASSERT_TRUE(show_result_overlay_impl(app, show));
    // An answer that came before the wait is remembered. Were it lost, the show would use up its
    // first 800 ms and send again.
    EXPECT_EQ(clock->monotonic_now() - start, 0ms);
    EXPECT_EQ(events_named("result-overlay-show").size(), 1u);
}

TEST_F(ShowProtocol, ProcessingOverlayIsClickThroughAtTheCursorAndHidesParked) {
    show_overlay_processing_sync(app, 400, 300);
    auto state = windows->window_state("recording-overlay");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->visible);
    EXPECT_TRUE(state->ignore_cursor_events);
    EXPECT_FALSE(state->focusable);
    // The 140 x 60 box at scale 1.4, its corner on the point.
    EXPECT_EQ(state->size, (platform::Size{196, 84}));
    // The size above is 140 x 1.4 = 196 by 60 x 1.4 = 84, and the corner is not moved to centre
    // the box on the cursor.
    EXPECT_EQ(state->position, (platform::Position{400, 300}));
    auto sent = events_named("overlay-state");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["state"], "processing");
    EXPECT_EQ(sent[0].payload["theme"].size(), 17u);
    // The editor was the active window when the overlay came up, so its id is the one kept.
    EXPECT_EQ(saved_foreground(OverlayKind::Recording), 0x500u);

    hide_overlay_sync(*app);
    state = windows->window_state("recording-overlay");
    EXPECT_FALSE(state->visible);
    // Hiding also moves the window to the parking coordinate, so a test for a hidden overlay can
    // check the position as well as the visible flag.
    EXPECT_EQ(state->position, (platform::Position{kParkCoordinate, kParkCoordinate}));
}

TEST_F(ShowProtocol, ResultTextIsCutOnACharacterBoundaryAtFiftyThousandBytes) {
    auto style = resolve_overlay_style(*app, OverlayKind::Result);
    struct Case {
        std::string text;
        std::size_t shown;
        bool full;
    };
    // The text is 50,001 bytes long. A cut at 50,000 would split the two-byte character, so the
    // cut steps back to 49,999.
    std::string cut_in_char = std::string(49999, 'a') + "\xC3\xA9";  // é spans bytes 50,000 and 50,001
    const Case cases[] = {
        {std::string(60000, 'a'), 50000, true},
        {std::string(50000, 'a'), 50000, false},
        {cut_in_char, 49999, true},
    };
    for (const auto& c : cases) {
        ResultShow show;
        show.text = c.text;
        json payload = result_overlay_payload(show, 1.4, style);
        EXPECT_EQ(payload["text"].get<std::string>().size(), c.shown);
        // The full text travels only when the shown text was cut. At exactly 50,000 bytes nothing
        // is cut and full_text is null.
        if (c.full) {
            EXPECT_EQ(payload["full_text"], c.text);
        } else {
            EXPECT_TRUE(payload["full_text"].is_null());
        }
    }
    ResultShow show;
    show.text = "x";
    json payload = result_overlay_payload(show, 1.4, style);
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps insertion order, so this checks the order in which the payload was built;
    // a plain json object would sort its keys by itself.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 21u);
    EXPECT_EQ(payload["bg_color"], "#0D1219");
    EXPECT_TRUE(payload["prompt_tokens"].is_null());
}

// ---------------------------------------------------------------- timers

class ResultTimers : public OverlayFixture<qvx::testing::SteppedClock> {
protected:
    // The window is made before the test body, so the shows that follow reuse it.
    void SetUp() override {
        OverlayFixture::SetUp();
        ASSERT_TRUE(ensure_result_overlay_window(*app));
    }
    void TearDown() override {
        // Lets every timer still asleep run out before the fixture goes.
        for (int i = 0; i < 100 && clock->sleepers() > 0; ++i) {
            // An hour is longer than any timer these tests start. The loop repeats because a woken
            // thread needs real time to leave its sleep, and it gives up after 100 rounds.
            clock->advance(1h);
            std::this_thread::sleep_for(5ms);
        }
        // The base goes last, since a timer that wakes above may still use the windows and the
        // observer.
        OverlayFixture::TearDown();
    }
    void show_result(std::uint32_t seconds) {
        ResultShow show;
        show.text = "the result";
        show.duration_secs = seconds;
        // Read before the show, because the timer thread may begin its sleep before the show
        // returns; a later reading could already include it and the wait would never end.
        const auto before = clock->sleeps_started();
        ASSERT_TRUE(show_result_overlay_impl(app, show));
        // The auto-close timer has begun its sleep before the test moves the time.
        ASSERT_TRUE(wait_for_condition([&] { return clock->sleeps_started() > before; }));
    }
    // The notice that went out last, inside ("result-overlay-notice") or as its own show.
    std::size_t notices_inside() { return events_named("result-overlay-notice").size(); }
    // Counts shows whose main text is the notice itself, which tells a notice with its own pop-up
    // from one placed inside a result.
    std::size_t own_popups_with(const std::string& text) {
        std::size_t n = 0;
        for (auto& e : events_named("result-overlay-show"))
            if (e.payload["text"] == text) ++n;
        return n;
    }
};

TEST_F(ResultTimers, ANoticeGoesInsideAtTenSecondsAndGetsItsOwnPopupAtTwentySeven) {
    show_result(30);
    // 20 s of the 30 are left, enough for a notice that lasts 5 s, so it goes inside the result.
    clock->advance(10s);
    show_notice(app, "first notice", true, false);
    ASSERT_EQ(notices_inside(), 1u);
    auto inside = events_named("result-overlay-notice").back().payload;
    EXPECT_EQ(inside["text"], "first notice");
    EXPECT_EQ(inside["duration_secs"], 5);

    // At 27 s the 3 s left are shorter than the notice's 5 s, so the second notice replaces the
    // result with a pop-up of its own.
    clock->advance(17s);  // 3 s are left
    const auto before = clock->sleeps_started();
    show_notice(app, "second notice", true, false);
    ASSERT_TRUE(wait_for_condition([&] { return clock->sleeps_started() > before; }));  // its own 5 s timer
    EXPECT_EQ(notices_inside(), 1u);
    EXPECT_EQ(own_popups_with("second notice"), 1u);
    // A pop-up that is itself a notice takes no further notices inside.
    EXPECT_FALSE(result_accepts_notices());
    EXPECT_EQ(events_named("result-overlay-show").back().payload["duration_secs"], 5);

    // The result's own timer fires at 30 s, finds the generation moved, and leaves the notice.
    clock->advance(3s);
    // Nothing is expected to happen, so there is no condition to poll; the real pause gives a
    // wrongly closing timer time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(visible("result-overlay"));
    // The notice closes itself at 5 s.
    clock->advance(2s);
    ASSERT_TRUE(wait_for_condition([&] { return !visible("result-overlay"); }));
}

TEST_F(ResultTimers, TheAutoCloseTimerClosesCancelledTimersKeepThePopupAndTakeNotices) {
    show_result(10);
    clock->advance(10s);
    ASSERT_TRUE(wait_for_condition([&] { return !visible("result-overlay"); }));

    show_result(10);
    cancel_result_overlay_timer();
    // Twice the result's 10 s, so a timer that had survived the cancel would have closed the
    // pop-up.
    clock->advance(20s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(visible("result-overlay"));
    // No deadline any more: a notice fits in whenever it comes.
    show_notice(app, "late notice", true, false);
    EXPECT_EQ(notices_inside(), 1u);

    // Hidden one second before its end and shown anew: the old timer does nothing.
    show_result(30);
    clock->advance(29s);
    hide_result_overlay_window(*app);
    show_result(30);
    // The first timer reaches its 30 s while the second show has 29 s left. Closing now would mean
    // that the old timer acted on a pop-up it no longer owns.
    clock->advance(1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(visible("result-overlay"));
}

TEST_F(ResultTimers, ANoticeWaitsForTheHoldAndJoinsTheResultThatComes) {
    auto& hold = application::delivery::result_popup_hold();
    hold.raise();
    std::atomic<bool> done{false};
    // show_notice blocks while the hold is up, so it needs its own thread; called here it would
    // keep the test from ever reaching the release.
    std::thread notice([&] {
        show_notice(app, "held notice", true, false);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load());
    // The result is shown before the hold is released, so the notice finds it on screen when it
    // wakes and goes inside instead of opening its own pop-up.
    show_result(30);
    hold.release();
    ASSERT_TRUE(wait_for_condition([&] { return done.load(); }));
    notice.join();
    EXPECT_EQ(notices_inside(), 1u);
    EXPECT_EQ(own_popups_with("held notice"), 0u);
}

TEST_F(ResultTimers, ANoticeAboutTheNextRunSurvivesOneNewRunHide) {
    // The last argument marks the notice as being about the next run. The mark is set on one
    // thread and read on another, so it cannot be tied to the thread that showed the notice.
    std::thread notice([&] { show_notice(app, "about the next run", true, true); });
    notice.join();
    EXPECT_TRUE(result_kept_for_next_run());
    // This refused hide uses up the mark, while the query above leaves it alone. The second hide
    // therefore goes through.
    EXPECT_FALSE(hide_result_overlay_unless_kept(*app));
    EXPECT_TRUE(visible("result-overlay"));
    EXPECT_TRUE(hide_result_overlay_unless_kept(*app));
    EXPECT_FALSE(visible("result-overlay"));
}

// ---------------------------------------------------------------- paste trigger

class PasteTriggerCountdown : public OverlayFixture<qvx::testing::ManualClock> {
protected:
    void TearDown() override {
        // The handler is set for the whole process and captures locals of a test body by
        // reference, so it is removed before another test can trigger it.
        application::delivery::set_pending_paste_expiry_handler(nullptr);
        OverlayFixture::TearDown();
    }
};

TEST_F(PasteTriggerCountdown, ThirtyTicksThenDismissAndTheExpiryOfTheCurrentPaste) {
    std::uint64_t id = infrastructure::clipboard::store_pending_paste(*app_state->pending_paste, paste_of("result"));
    std::atomic<std::uint64_t> expired{0};
    application::delivery::set_pending_paste_expiry_handler(
        [&](const state::AppHandlePtr&, std::uint64_t pending) { expired = pending; });

    show_paste_trigger_overlay(app, "Press Enter to paste", 30, id);
    ASSERT_TRUE(wait_for_condition([&] { return !events_named("paste-trigger-dismiss").empty(); }));
    // Waited for apart from the dismiss event, since the handler may run a little after that event
    // is recorded.
    ASSERT_TRUE(wait_for_condition([&] { return expired.load() == id; }));

    auto show = events_named("paste-trigger-show");
    ASSERT_EQ(show.size(), 1u);
    EXPECT_EQ(show[0].payload["message"], "Press Enter to paste");
    EXPECT_EQ(show[0].payload["countdown"], 30);
    auto ticks = events_named("paste-trigger-countdown");
    ASSERT_EQ(ticks.size(), 30u);
    // A tick carries what is left after it, so the first says 29 and the thirtieth says 0; the
    // starting 30 is sent only in the show event.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(ticks[i].payload["remaining"], 29 - i);
    ASSERT_TRUE(wait_for_condition([&] { return !visible("paste-trigger-overlay"); }));
    auto state = windows->window_state("paste-trigger-overlay");
    EXPECT_EQ(state->position, (platform::Position{kParkCoordinate, kParkCoordinate}));
}

TEST_F(PasteTriggerCountdown, AReplacedPasteIsOnlyDismissedNotExpired) {
    std::uint64_t old_id = infrastructure::clipboard::store_pending_paste(*app_state->pending_paste, paste_of("old"));
    // The second store replaces the first paste, so old_id no longer names the pending one when
    // its countdown of 3 ends.
    infrastructure::clipboard::store_pending_paste(*app_state->pending_paste, paste_of("new"));
    std::atomic<int> expiries{0};
    application::delivery::set_pending_paste_expiry_handler([&](const state::AppHandlePtr&, std::uint64_t) { ++expiries; });
    show_paste_trigger_overlay(app, "Press Enter to paste", 3, old_id);
    ASSERT_TRUE(wait_for_condition([&] { return !events_named("paste-trigger-dismiss").empty(); }));
    // The dismiss is already out; the pause leaves time for an unwanted expiry call to arrive
    // before the count is read.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(expiries.load(), 0);
}

// The stepped clock lets the test stop the countdown between two ticks and hide the overlay there,
// which a clock that runs on by itself would not allow.
class PasteTriggerStale : public OverlayFixture<qvx::testing::SteppedClock> {};

TEST_F(PasteTriggerStale, ACountdownWhoseOverlayWasHiddenStopsAtItsNextTick) {
    std::uint64_t id = infrastructure::clipboard::store_pending_paste(*app_state->pending_paste, paste_of("result"));
    ASSERT_TRUE(ensure_overlay_window(*app, OverlayKind::PasteTrigger));
    show_paste_trigger_overlay(app, "Press Enter to paste", 30, id);
    // The countdown thread must be asleep before the time moves, or the step would pass before its
    // sleep began and the tick would not come.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
    ASSERT_TRUE(wait_for_condition([&] { return events_named("paste-trigger-countdown").size() == 1; }));
    hide_paste_trigger_overlay(*app);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
    // No sleeper left means the countdown woke, saw that its overlay was gone and ended instead of
    // starting another second.
    ASSERT_TRUE(wait_for_condition([&] { return clock->sleepers() == 0; }));
    EXPECT_EQ(events_named("paste-trigger-countdown").size(), 1u);
    // A countdown that stops early stays silent: neither a second tick nor a dismiss follows the
    // hide.
    EXPECT_TRUE(events_named("paste-trigger-dismiss").empty());
}

// On a two-thread command pool, recording overlay shows whose page does not answer wait
// without holding the pool: another command answers first, and the shows answer once the
// page does.
TEST(RecordingOverlayShow, AShowWaitingForItsPageLeavesTheTwoThreadPoolFree) {
    qvx::testing::TempDir dir;
    auto windows = std::make_shared<platform::fake::FakeWindowSystem>();
    auto secrets = std::make_shared<platform::fake::FakeSecretStore>();
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
    (void)qvx::testing::use_fake_platform(app, windows, secrets);
    // The last argument gives the command pool two threads, as many as the shows started below, so
    // two shows that held their threads would leave none for another command.
    qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 2);
    platform::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(windows->create_window(main));

    std::mutex mutex;
    std::vector<std::string> answered;  // the commands in the order they answered
    auto note = [&](std::string name) {
        std::lock_guard lock(mutex);
        answered.push_back(std::move(name));
    };
    auto has_answered = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(answered.begin(), answered.end(), name) != answered.end();
    };
    // The page stays silent until the other command has answered.
    windows->set_emit_observer([&](const EmittedEvent& e) {
        // Sends made before the other command is noted get no answer. Later sends of the same
        // waiting shows do, and that lets them finish.
        if (e.event == "overlay-state" && has_answered("write_clipboard"))
            overlay_ready_received(json{{"label", e.target}});
    });
    std::vector<std::future<bool>> shows;
    for (int i = 0; i < 2; ++i) {
        // invoke waits for its reply, so each show is called from a thread of its own, outside the
        // command pool.
        shows.push_back(std::async(std::launch::async, [&] {
            auto reply = windows->invoke("main", "show_recording_overlay", json{{"cursorX", 300}, {"cursorY", 200}},
                                         60s);
            note("show_recording_overlay");
            return reply && reply->ok;
        }));
    }
    // At least one show has reached its silent page before the other command goes in, so the
    // command really competes with a waiting show.
    ASSERT_TRUE(wait_for_condition([&] { return !events_named_in(*windows, "overlay-state").empty(); }));
    auto other = windows->invoke("main", "write_clipboard", json{{"text", "still answering"}}, 60s);
    ASSERT_TRUE(other && other->ok) << (other ? other->value.dump() : "no reply");
    note("write_clipboard");
    // get() waits for the show to end, and a show notes its name before that, so the list is
    // complete once both are collected.
    for (auto& show : shows) EXPECT_TRUE(show.get());
    // The observer captures the locals of this test by reference and is removed before they go.
    windows->set_emit_observer(nullptr);
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered.front(), "write_clipboard") << "a show held the pool until its page answered";
    qvx::testing::close_command_program(app);
}

}  // namespace
}  // namespace qvx::commands::overlays
