// The dictation hotkey against what else records or runs: a capture of the chat or the prompt
// bar leaves the press a start of the dictation (with its connection check), and the stop
// press of a running dictation waits for another hotkey run to end, for at most 5 s, and is
// dropped when its dictation ended meanwhile.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "application/action_orchestrator/dictation_trigger.hpp"
#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "integration/application/action_orchestrator/hotkey_road_harness.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing::dictation_hotkey {

using namespace std::chrono_literals;
namespace hk = infrastructure::hotkeys;

std::size_t emitted_count(platform::fake::FakeWindowSystem& windows, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : windows.emitted()) n += e.event == name;
    return n;
}

// ---- a capture of another scope runs ----

// The program's commands over a temp data folder with a fake microphone, and the
// dictation action "dict" whose connection "stt" is not configured.
class DictationBesideOtherCaptures : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        audio = std::make_shared<platform::FakeAudioInput>();
        add_default_microphone(*audio, 48000);
        write_dictation_action(dir.path());
        use_fake_platform(app, windows, secrets);
        app->platform.audio_input = audio;
        open_command_program(app, state, table, *windows, dir.path(), 3);
        for (const char* label : {"main", "recording-overlay"}) {
            platform::WindowConfig config;
            config.label = label;
            ASSERT_TRUE(windows->create_window(config));
        }
        application::action_orchestrator::set_notice_presenter([this](const state::AppHandlePtr&, const std::string& text, bool) {
            std::lock_guard lock(notice_mutex);
            notices.push_back(text);
        });
    }
    void TearDown() override {
        application::action_orchestrator::set_notice_presenter({});
        close_command_program(app);
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(notice_mutex);
        return notices;
    }

    test::EnglishLocaleGuard english;
    TempDir dir;
    std::shared_ptr<platform::FakeAudioInput> audio;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;
    std::mutex notice_mutex;
    std::vector<std::string> notices;
};

TEST_P(DictationBesideOtherCaptures, APressIsAStartAndIsRefusedWithoutItsConnection) {
    json args = {{"scope", GetParam()}, {"overlay", false}};
    if (std::string(GetParam()) == "promptbar") args["actionId"] = "dict";
    auto started = windows->invoke("main", "recording_start", args, 30s);
    ASSERT_TRUE(started && started->ok) << (started ? started->value.dump() : "no reply");
    ASSERT_EQ(state->audio_capture->active_recordings(), 1u);
    EXPECT_FALSE(application::action_orchestrator::is_hotkey_dictation_active(*state));

    std::thread([&] { application::action_orchestrator::handle_action_trigger(app, state, "dict"); }).join();
    // Not a stop sent to the page: the dictation's start is refused for its missing connection.
    EXPECT_EQ(emitted_count(*windows, "start-recording"), 0u);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shown().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shown(), std::vector<std::string>{"STT connection not found"});
    windows->invoke("main", "recording_cancel", {{"recordingId", started->value["recording_id"]}}, 30s);
}

INSTANTIATE_TEST_SUITE_P(Scopes, DictationBesideOtherCaptures, ::testing::Values("chat", "promptbar"));

// ---- the stop press while another hotkey run holds the busy flag ----

struct DictationStopWait : ::testing::Test {
    static domain::ActionDefinition dictation(const std::string& id) {
        domain::ActionDefinition d = ai_action(id);
        d.mode = domain::ActionMode::LocalTransform;
        d.capability_requirements = {domain::CapabilityRequirement{domain::Capability::Stt, 0}};
        return d;
    }
    HotkeyRoad road{{dictation("d"), dictation("e")}};
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    std::shared_ptr<hk::HotkeyState> hotkeys = application::delivery::hotkey_state_of(*road.state);
    std::thread stop;

    void SetUp() override {
        ASSERT_TRUE(hotkeys);
        record("d");
        application::action_orchestrator::hotkey_action_busy().store(true);  // another hotkey run holds it
        set_default_clock(clock);
    }
    void TearDown() override {
        if (stop.joinable()) {
            clock->advance(1h);
            stop.join();
        }
        set_default_clock(nullptr);
        application::action_orchestrator::hotkey_action_busy().store(false);
    }
    // What recording_start and the page do for a dictation of `action`.
    void record(const std::string& action) {
        hk::set_cancel_target_id(*hotkeys, "rec-" + action, action);
        hk::set_recording_cancel_active(*hotkeys, true);
    }
    // The stop press of "d", waiting until it sleeps on the busy flag.
    void press_stop() {
        stop = std::thread([this] { application::action_orchestrator::handle_action_trigger(road.app, road.state, "d"); });
        ASSERT_TRUE(clock->wait_for_sleepers(1));
    }
    void finish() {
        stop.join();
    }
    bool recording_cancel_armed() { return (*hotkeys->lock())->recording_cancel_active; }
};

TEST_F(DictationStopWait, TheStopGoesOnOnceTheRunningActionEnds) {
    LogCapture log;
    press_stop();
    application::action_orchestrator::hotkey_action_busy().store(false);  // the other run ends
    clock->advance(25ms);
    finish();
    EXPECT_EQ(road.events("start-recording").size(), 1u);  // the page stops its recording
    EXPECT_FALSE(recording_cancel_armed());                // handed over to the processing
    EXPECT_TRUE(application::action_orchestrator::is_hotkey_dictation_active(*road.state));
    EXPECT_FALSE(application::action_orchestrator::hotkey_action_busy().load());  // released at the end
    EXPECT_FALSE(log.contains("stopping anyway"));
}

TEST_F(DictationStopWait, AfterFiveSecondsTheStopGoesOnAndTheFlagIsFreed) {
    LogCapture log;
    press_stop();
    clock->advance(4900ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(road.events("start-recording").size(), 0u);  // still waiting at 4.9 s
    clock->advance(200ms);
    finish();
    EXPECT_TRUE(log.contains("Dictation stop d: the running hotkey action did not finish — stopping anyway"));
    EXPECT_EQ(road.events("start-recording").size(), 1u);
    EXPECT_FALSE(recording_cancel_armed());
    // The stuck run's hold is gone: the next trigger is admitted.
    EXPECT_FALSE(application::action_orchestrator::hotkey_action_busy().load());
}

TEST_F(DictationStopWait, ADictationThatEndedOrGaveWayWhileTheStopWaitedIsNotStopped) {
    struct Case {
        const char* what;
        std::function<void(DictationStopWait&)> meanwhile;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](DictationStopWait& t) { hk::set_recording_cancel_active(*t.hotkeys, false); }},
        {"another action's dictation", [](DictationStopWait& t) { t.record("e"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record("d");
        application::action_orchestrator::hotkey_action_busy().store(true);
        const std::size_t before = road.events("start-recording").size();
        LogCapture log;
        press_stop();
        c.meanwhile(*this);
        application::action_orchestrator::hotkey_action_busy().store(false);
        clock->advance(25ms);
        finish();
        EXPECT_TRUE(log.contains("Dictation stop d: its dictation ended while the stop waited — dropped"));
        EXPECT_EQ(road.events("start-recording").size(), before);
        EXPECT_FALSE(application::action_orchestrator::hotkey_action_busy().load());
    }
}

}  // namespace qvx::testing::dictation_hotkey
