// A preview show and an auto-play wait while another action runs (whatever its kind: every
// action-running path holds the run guard) and come once it ends; the run that made the
// preview never holds it back itself.
#include <thread>

#include "application/action_orchestrator/chain_support.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "integration/application/audio_gen/audio_gen_harness.hpp"

namespace qvx::testing {
namespace {

namespace fs = std::filesystem;

template <typename F>
bool comes_true(F&& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

json playing_action(const std::string& folder) {
    json action = speech_action("play", 1, false, folder);
    action["audio_gen_config"]["auto_play"] = true;
    return action;
}

struct HeldBackPreview : ::testing::Test {
    AudioGenHarness h;

    std::vector<platform::fake::FakeDesktopShell::Call> opened() {
        std::vector<platform::fake::FakeDesktopShell::Call> found;
        for (const auto& c : h.shell->calls())
            if (c.operation == "open_target") found.push_back(c);
        return found;
    }
};

TEST_F(HeldBackPreview, ShowAndAutoPlayWaitForAnotherRunningActionAndFollowItsEnd) {
    h.open(json::array({speech_action("speak", 1, true, h.out.path().string()), playing_action(h.out.path().string())}));
    h.speech.script({speech_reply("previewed"), speech_reply("played")});
    // Another action is in progress: it holds the run guard every action-running path takes.
    auto other = std::make_unique<application::action_orchestrator::ActiveRunGuard>();

    ASSERT_TRUE(h.run("speak", json{{"prompt", "Wait for it"}}).ok);
    EXPECT_TRUE(h.events("audio-preview-show").empty()) << "no show while the other action runs";
    ASSERT_TRUE(h.run("play", json{{"prompt", "Play me later"}}).ok);
    const fs::path played = h.out.path() / "take.mp3";
    ASSERT_TRUE(fs::exists(played));
    EXPECT_TRUE(opened().empty()) << "no auto-play while the other action runs";

    other.reset();
    ASSERT_TRUE(comes_true([&] { return h.events("audio-preview-show").size() == 1; }));
    EXPECT_EQ(h.events("audio-preview-show")[0].payload["takes"][0]["file_name"], "take.mp3");
    ASSERT_TRUE(comes_true([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0].target, played.string());
}

TEST_F(HeldBackPreview, ARunAloneShowsAndPlaysItsOwnTakesBeforeItEnds) {
    json hotkey_speak = speech_action("hotkey_speak", 1, true, h.out.path().string());
    hotkey_speak["auto_copy_before"] = false;
    h.open(json::array({speech_action("speak", 1, true, h.out.path().string()), hotkey_speak,
                        playing_action(h.out.path().string())}));
    h.speech.script({speech_reply("from the page"), speech_reply("from the hotkey"), speech_reply("played")});

    // From the page: the show has happened by the time the command answers.
    ASSERT_TRUE(h.run("speak", json{{"prompt", "Page"}}).ok);
    EXPECT_EQ(h.events("audio-preview-show").size(), 1u);

    // From a hotkey: the show has happened before the trigger's run returns.
    platform::ClipboardContent text;
    text.text = "Hotkey";
    h.clipboard->foreign_write(platform::Selection::Clipboard, text);
    application::action_orchestrator::handle_action_trigger(h.app, h.state, "hotkey_speak");
    auto shows = h.events("audio-preview-show");
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_EQ(shows[1].payload["action_name"], "hotkey_speak") << shows[1].payload.dump();

    // A direct run plays its file before the command answers.
    ASSERT_TRUE(h.run("play", json{{"prompt", "Play now"}}).ok);
    ASSERT_EQ(opened().size(), 1u);
}

}  // namespace
}  // namespace qvx::testing
