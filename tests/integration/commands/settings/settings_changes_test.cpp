// A settings change reaches the running services at once: the live history follows its
// size and switch, a factory reset stops the phrase uploads, and the prompt bar's chain
// accepts only an action that can follow a text run. (And the clipboard preview's
// answer before the monitor has run.)
#include <gtest/gtest.h>

#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "integration/commands/maintenance_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {
namespace {

using domain::HistoryEntry;

class SettingsChanges : public MaintenanceHarness {
protected:
    void push_history(int n) {
        auto history = state::lock_history_store(*state);
        for (int i = 0; i < n; ++i) {
            HistoryEntry e;
            e.id = "run-" + std::to_string(i);
            e.output_full = "output " + std::to_string(i);
            (*history)->push(std::move(e), false);
        }
    }
    std::size_t history_size() { return ok("get_history").size(); }
};

TEST_F(SettingsChanges, HistorySizeAndSwitchReachTheLiveHistory) {
    open();
    push_history(5);
    ASSERT_EQ(history_size(), 5u);
    ok("patch_settings", json{{"patch", {{"history", {{"max_entries", 2}}}}}});
    EXPECT_EQ(history_size(), 2u);
    EXPECT_EQ(ok("get_history")[0]["id"], "run-4");  // the newest stay

    ok("patch_settings", json{{"patch", {{"history", {{"enabled", false}}}}}});
    ok("patch_settings", json{{"patch", {{"history", {{"enabled", true}}}}}});
    EXPECT_EQ(history_size(), 0u);  // switched back on: the old entries are gone
    push_history(1);
    ok("patch_settings", json{{"patch", {{"history", {{"enabled", true}}}}}});  // on → on keeps them
    EXPECT_EQ(history_size(), 1u);
}

TEST_F(SettingsChanges, FactoryResetStopsPhraseSharing) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "user_retry_phrases.json",
               R"({"version":1,"language":"de","share_enabled":true,"max_response_length":120,)"
               R"("phrases":[{"phrase":"thanks for watching","added":"2026-01-02"}]})");
    open();
    ASSERT_TRUE((*state->retry_phrases->lock())->data.share_enabled);
    ok("restore_default_settings");

    auto stored = infrastructure::catalogs::read_user_retry_phrases(read_file(data_dir() / "user_retry_phrases.json"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_FALSE(stored->share_enabled);
    EXPECT_FALSE(stored->max_response_length);
    EXPECT_EQ(stored->language, "de");
    ASSERT_EQ(stored->phrases.size(), 1u);
    EXPECT_FALSE((*state->retry_phrases->lock())->data.share_enabled);  // and the running uploads see it
}

TEST_F(SettingsChanges, PromptBarChainRefusesAnActionThatNeedsAudio) {
    open();
    {
        auto catalog = state->action_catalog->lock();
        domain::ActionDefinition dictation;
        dictation.id = "my-dictation";
        dictation.name = "Dictate";
        dictation.capability_requirements.push_back({domain::Capability::Stt, 0});
        (*catalog)->actions.push_back(dictation);
    }
    const auto refreshes = events("refresh");
    EXPECT_EQ(refused("patch_settings", json{{"patch", {{"promptbar_chained_action_id", "my-dictation"}}}}),
              "This action can't follow in a chain: Audio to Text, Voice Changer and Audio Isolation need audio, not text from a previous action");
    EXPECT_EQ(ok("get_settings")["promptbar_chained_action_id"], nullptr);
    EXPECT_EQ(events("refresh"), refreshes);

    auto text_action = ok("get_actions")[0]["id"].get<std::string>();
    EXPECT_EQ(ok("patch_settings", json{{"patch", {{"promptbar_chained_action_id", text_action}}}})
                  ["promptbar_chained_action_id"],
              text_action);
}

// Before the clipboard monitor has looked, the preview is an empty clipboard, not null.
TEST_F(SettingsChanges, ClipboardPreviewBeforeTheMonitorsFirstLookIsEmpty) {
    infrastructure::clipboard::program_clipboard_monitor() = infrastructure::clipboard::ClipboardMonitor();
    open();
    LogCapture log;
    EXPECT_EQ(ok("get_clipboard_preview"), json({{"content_type", "empty"}}));
    EXPECT_TRUE(log.contains("[cmd] get_clipboard_preview called"));
}

}  // namespace
}  // namespace qvx::testing
