// The trigger pause with its real poller thread against a scripted program in
// front: published once on entering and once on leaving, manual over automatic,
// and the trigger thread's own check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/hotkeys/trigger_dispatch.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"
#include "support/log_capture.hpp"

namespace qvx::infrastructure::hotkeys {
namespace {

using namespace std::chrono_literals;

// The program in front as the test sets it; counts how often it was asked.
class ScriptedForeground final : public desktop::ForegroundAppProvider {
public:
    // The count goes up before the caller has judged the answer. The copy of front_ is made while
    // the lock is still held.
    std::optional<desktop::ForegroundAppInfo> detect_foreground_app() override {
        std::lock_guard lock(mutex_);
        ++asked_;
        cv_.notify_all();
        return front_;
    }
    std::vector<std::string> list_visible_window_apps() override { return {}; }
    // Wakes nobody: the new program takes effect only when the provider is asked next, which is
    // why tests usually call wait_polls() afterwards.
    void set(std::optional<desktop::ForegroundAppInfo> front) {
        std::lock_guard lock(mutex_);
        front_ = std::move(front);
    }
    // Waits until the poller asked n more times than now.
    void wait_polls(int n) {
        // The target counts from now: with asked_ at 7 and n at 3 the wait ends at 10. Since
        // asking comes before judging, n should be at least 2, so that the poller has dealt with
        // the first answer by the time it asks again.
        std::unique_lock lock(mutex_);
        const int target = asked_ + n;
        // The 20 s cap keeps a stuck poller from hanging the test. The outcome of the wait is not
        // looked at; the expectations after it decide.
        cv_.wait_for(lock, 20s, [&] { return asked_ >= target; });
    }

private:
    // Guards front_ and asked_, which the test thread and the poller thread both use.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<desktop::ForegroundAppInfo> front_;
    int asked_ = 0;
};

class TriggerPauseTest : public ::testing::Test {
protected:
    void SetUp() override {
        pause = std::make_shared<TriggerPauseState>(front, 5ms);
        // Set before a test configures the poller, so the first change is recorded too. The
        // callback can run on the poller thread, hence the lock around published.
        pause->set_notifier([this](const PauseStatePayload& payload) {
            std::lock_guard lock(mutex);
            published.push_back(payload);
        });
    }
    // Hands out a copy taken under the lock, so a test can compare it while the poller keeps
    // running.
    std::vector<PauseStatePayload> payloads() {
        std::lock_guard lock(mutex);
        return published;
    }
    static desktop::ForegroundAppInfo app(std::string name, bool fullscreen = false, bool own = false) {
        return desktop::ForegroundAppInfo{std::move(name), fullscreen, own};
    }

    testing::LogCapture log;
    std::shared_ptr<ScriptedForeground> front = std::make_shared<ScriptedForeground>();
    std::shared_ptr<TriggerPauseState> pause;
    std::mutex mutex;
    std::vector<PauseStatePayload> published;
};

TEST_F(TriggerPauseTest, AnExcludedProgramPausesOnceOnEnteringAndOnceOnLeaving) {
    // Before anything is configured there is no pause, and the reason, app and text key are all
    // null.
    EXPECT_EQ(serialize_pause_reason(read_trigger_pause_snapshot(*pause)).dump(),
              R"({"manual":false,"reason":null,"app":null,"text_key":null})");
    // `notepad` has to match NOTEPAD.EXE, so neither case nor the .exe ending counts. The blank
    // entry is there to show that it matches nothing.
    configure_trigger_pause_poller(pause, {"  ", "notepad"}, false);
    front->set(app("NOTEPAD.EXE"));
    front->wait_polls(3);
    EXPECT_TRUE(pause->paused_by_excluded_app.load());
    EXPECT_TRUE(pause->any_pause());
    front->set(app("xterm"));
    front->wait_polls(3);
    front->set(app(""));  // a name that cannot be read matches no entry, not even the blank one
    front->wait_polls(3);
    EXPECT_FALSE(pause->any_pause());
    auto seen = payloads();
    // At least nine polls have run by now, but only the two changes were published: one on
    // entering, one on leaving.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(serialize_pause_reason(seen[0]).dump(),
              R"({"manual":false,"reason":"excluded_app","app":"notepad","text_key":"label.trigger_pause_reason_app"})");
    // A default payload means no pause, so leaving clears the reason and the app together.
    EXPECT_EQ(seen[1], PauseStatePayload{});
    EXPECT_EQ(log.count("[trigger_pause] state manual=false reason=Some(ExcludedApp) app=Some(\"notepad\")"), 1u);
}

TEST_F(TriggerPauseTest, FullScreenPausesWhileItsSettingIsOnAndTurningItOffResumesAtOnce) {
    front->set(app("game", true));
    configure_trigger_pause_poller(pause, {}, false);  // no option on: never asks
    EXPECT_FALSE(pause->any_pause());
    configure_trigger_pause_poller(pause, {}, true);  // evaluated at once
    EXPECT_TRUE(pause->paused_by_fullscreen.load());
    front->wait_polls(3);
    configure_trigger_pause_poller(pause, {}, false);
    EXPECT_FALSE(pause->any_pause());
    // One payload for the pause and one for the resume; the first call, with both options off,
    // published nothing.
    ASSERT_EQ(payloads().size(), 2u);
    EXPECT_EQ(payloads()[0].reason, PauseReason::Fullscreen);
    EXPECT_EQ(payloads()[0].app, std::nullopt);

    // An excluded program that runs full screen counts as excluded; our own window never pauses.
    configure_trigger_pause_poller(pause, {"game"}, true);
    // `game` meets both rules at this point, and the exclusion list takes precedence over full
    // screen.
    EXPECT_EQ(read_trigger_pause_snapshot(*pause).reason, PauseReason::ExcludedApp);
    // Full screen is true and its setting is on, so only the own-window flag can keep this from
    // pausing.
    front->set(app("quorvalentix", true, /*own=*/true));
    front->wait_polls(2);
    EXPECT_FALSE(pause->any_pause());
}

TEST_F(TriggerPauseTest, ManualPauseWinsOverTheAutomaticReason) {
    configure_trigger_pause_poller(pause, {"notepad"}, false);
    front->set(app("notepad"));
    front->wait_polls(2);
    // The manual flag is toggled first and published by a separate call, so the notifier sees the
    // finished state.
    pause->toggle_manual();
    publish_trigger_pause_state(*pause);
    auto snapshot = read_trigger_pause_snapshot(*pause);
    EXPECT_EQ(snapshot.reason, PauseReason::Manual);
    // notepad is still in front, but a manual pause names no program.
    EXPECT_EQ(snapshot.app, std::nullopt);
    EXPECT_EQ(snapshot.text_key, "label.trigger_pause_reason_manual");
    pause->toggle_manual();
    publish_trigger_pause_state(*pause);
    snapshot = read_trigger_pause_snapshot(*pause);
    EXPECT_EQ(snapshot.reason, PauseReason::ExcludedApp);
    EXPECT_EQ(snapshot.app, "notepad");
    // The three are the excluded app, the manual pause and the excluded app again. Polls in
    // between add none, as the state did not change.
    EXPECT_EQ(payloads().size(), 3u);
}

TEST_F(TriggerPauseTest, TheTriggerThreadChecksThePauseBeforeItRuns) {
    std::vector<std::string> ran;
    auto callback = std::make_shared<const TriggerCallback>(
        [&](const std::optional<std::string>& id) { ran.push_back(id.value_or("main")); });
    configure_trigger_pause_poller(pause, {"notepad"}, false);
    // There is deliberately no wait_polls() here: the trigger thread must notice notepad by its
    // own check, even if the poller has not asked since.
    front->set(app("notepad"));
    run_trigger_thread(std::string("a1"), callback, pause, std::nullopt);
    run_trigger_thread(std::nullopt, callback, pause, std::nullopt);
    // Without a pause state there is nothing to consult, so the callback runs although notepad is
    // in front.
    run_trigger_thread(std::string("__pause__"), callback, nullptr, std::nullopt);  // class 1: no check
    EXPECT_EQ(ran, std::vector<std::string>{"__pause__"});
    EXPECT_TRUE(log.contains("[trigger_pause] blocked slot=a1 reason=ExcludedApp"));
    // A trigger without an id is logged as `__main__`, while the callback itself receives an empty
    // optional.
    EXPECT_TRUE(log.contains("[trigger_pause] blocked slot=__main__ reason=ExcludedApp"));
}

}  // namespace
}  // namespace qvx::infrastructure::hotkeys
