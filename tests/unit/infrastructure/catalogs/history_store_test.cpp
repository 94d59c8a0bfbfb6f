#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using domain::HistoryEntry;
using domain::HistoryEntryStatus;
using domain::HistoryEntryType;

class History : public ::testing::Test {
protected:
    void SetUp() override {
        set_default_clock(clock_);
        clock_->sleep_for(std::chrono::hours(24 * 365 * 50));
    }
    void TearDown() override { set_default_clock(std::make_shared<RealClock>()); }

    HistoryRunRequest run(std::string input, std::string output = "out") {
        HistoryRunRequest r;
        r.action.id = "act";
        r.action.name = "Act";
        r.action.mode = domain::ActionMode::AiTransform;
        r.action.llm_connection_id = "conn";
        r.input = std::move(input);
        r.output = std::move(output);
        r.update_repaste_target = true;
        return r;
    }
    void record(const HistoryRunRequest& r) { record_history_entry(settings_, history_, r, [&] { ++events_; }); }
    HistoryStore& store() { return **history_.lock(); }
    void push_clipboard(const std::string& text, double age_secs) {
        HistoryEntry e;
        e.entry_type = HistoryEntryType::Clipboard;
        e.output_full = text;
        e.timestamp = unix_time_now_secs() - age_secs;
        store().push(e, true);
    }

    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    Guarded<config::SettingsSchema> settings_{"Settings lock poisoned: "};
    HistorySlot history_{kHistoryLockPrefix, HistoryStore(25)};
    int events_ = 0;
};

TEST_F(History, LongInputIsCutOnACharacterBoundaryAndSecretsAreMasked) {
    std::string at_limit(49'999, 'x');
    at_limit += "\xc3\xa9";  // 50,000 characters, the last one two bytes long
    record(run(at_limit));
    EXPECT_FALSE(store().entries().front().input_cut_at);
    EXPECT_EQ(store().entries().front().input_full, at_limit);

    record(run(at_limit + "\xc3\xa9"));
    const auto& cut = store().entries().front();
    EXPECT_EQ(cut.input_cut_at, 50000u);
    EXPECT_EQ(cut.input_full, at_limit);
    EXPECT_EQ(cut.input_preview.size(), 400u);

    const std::string key = "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789";
    record(run("use " + key + " please", "echo " + key));
    const auto& masked = store().entries().front();
    EXPECT_NE(masked.input_full.find("[REDACTED]"), std::string::npos) << masked.input_full;
    EXPECT_EQ(masked.input_full.find(key), std::string::npos);
    EXPECT_EQ(masked.input_preview.find(key), std::string::npos);
    EXPECT_NE(masked.output_full.find(key), std::string::npos);  // the output stays as the run gave it
    EXPECT_EQ(store().repaste_target()->text, "echo " + key);
    EXPECT_EQ(masked.model_id, "conn");
    EXPECT_EQ(events_, 3);
}

TEST_F(History, OversizeMediaIsDroppedWithTheReason) {
    testing::LogCapture log;
    auto r = run("x");
    r.image_base64 = std::string(40 * 1024 * 1024, 'i');
    r.audio_base64 = std::string(kHistoryMediaMaxBytes, 'a');
    record(r);
    const auto& e = store().entries().front();
    EXPECT_FALSE(e.image_base64);
    EXPECT_TRUE(e.audio_base64);  // exactly at the limit stays
    EXPECT_EQ(e.media_skipped_reason, "Audio/image not stored (40.0 MB). Max: 32.0 MB. Rerun unavailable.");
    EXPECT_TRUE(log.contains("Image too large for history (41943040 bytes), skipping"));
    auto j = domain::history_entry_to_json(e);
    EXPECT_FALSE(j.contains("image_base64"));
}

TEST_F(History, ARunRemovesTheRecentClipboardCaptureOfItsInput) {
    push_clipboard("copied text", 31);
    push_clipboard("copied text", 10);
    push_clipboard("other", 1);
    record(run("copied text"));
    ASSERT_EQ(store().entries().size(), 3u);
    EXPECT_EQ(store().entries()[0].entry_type, HistoryEntryType::Action);
    EXPECT_EQ(store().entries()[1].output_full, "other");
    EXPECT_EQ(store().entries()[2].output_full, "copied text");  // the 31-second-old one stays
}

TEST_F(History, DisabledHistoryStoresNothingButKeepsTheRepasteTarget) {
    (*settings_.lock())->history.enabled = false;
    record(run("in", "result"));
    EXPECT_TRUE(store().entries().empty());
    EXPECT_EQ(events_, 0);
    ASSERT_TRUE(store().repaste_target());
    EXPECT_EQ(store().repaste_target()->text, "result");

    auto chat = run("in", "dictated");
    chat.action.id = "__chat_stt__";
    record(chat);
    auto failed = run("in", "boom");
    failed.status = HistoryEntryStatus::Error;
    record(failed);
    EXPECT_EQ(store().repaste_target()->text, "result");
}

TEST_F(History, MaximumRunOutcomesAndReply) {
    (*settings_.lock())->history.max_entries = 2;
    store().set_max_entries(2);
    for (const char* in : {"1", "2", "3"}) record(run(in));
    ASSERT_EQ(store().entries().size(), 2u);
    EXPECT_EQ(store().entries()[0].input_full, "3");

    domain::ActionDefinition local;
    local.mode = domain::ActionMode::LocalTransform;
    record_run_in_history(settings_, history_, local, "i", std::string(), 0.5, {}, {}, {}, [&] { ++events_; });
    EXPECT_EQ(events_, 3);
    record_run_in_history(settings_, history_, local, "i", Result<std::string>(fail("went wrong")), 0.5, {}, {}, {},
                          [&] { ++events_; });
    EXPECT_EQ(store().entries()[0].status, HistoryEntryStatus::Error);
    EXPECT_EQ(store().entries()[0].output_full, "went wrong");
    EXPECT_EQ(store().entries()[0].model_id, "local");

    push_clipboard("clip", 0);
    config::HistoryConfig only_clipboard;
    only_clipboard.enabled = false;
    auto reply = history_reply(only_clipboard, history_);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0]["entry_type"], "clipboard");
    only_clipboard.clipboard_history_enabled = false;
    EXPECT_EQ(history_reply(only_clipboard, history_).value(), nlohmann::ordered_json::array());

    auto text = json::write_compact(domain::history_entry_to_json(store().entries()[1]));  // the failed run
    EXPECT_NE(text.find("\"status\":\"error\""), std::string::npos);
    EXPECT_NE(text.find("\"entry_type\":\"\",\"rerun_count\":0"), std::string::npos) << text;

    // A broken store answers its error, never an empty list that reads as "no history".
    history_.poison();
    auto broken = history_reply(config::HistoryConfig{}, history_);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find(kHistoryLockPrefix), std::string::npos) << broken.error();
}

TEST(HistoryParking, ALaterEntryWithTheSameKeyReplacesTheEarlier) {
    defer_history_entry(ParkedChainStep{"k", "first", {}, {}});
    defer_history_entry(ParkedChainStep{"k", "second", {}, {}});
    auto taken = take_parked_history_entry("k");
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<ParkedChainStep>(*taken).action_id, "second");
    EXPECT_FALSE(take_parked_history_entry("k"));
}

TEST_F(History, SettlingAParkedChainStepRewritesTheNewestMatchingEntry) {
    (*settings_.lock())->history.full_text_max_chars = 12;
    auto step = [&](std::optional<std::string> chain, std::optional<std::uint32_t> index, std::string output) {
        auto r = run("in", std::move(output));
        r.chain_id = std::move(chain);
        r.chain_step_index = index;
        record(r);
    };
    step("ch", 1, "older");
    step("ch", 0, "step zero");
    step(std::nullopt, std::nullopt, "no chain");
    step("ch", 1, "newer");
    const int before = events_;

    defer_history_entry(ParkedChainStep{"take-1", "act", "ch", 1});
    complete_parked_history_entry(settings_, history_, "take-1", {"a.mp3", "b.mp3", "c.mp3"}, [&] { ++events_; });
    const auto& entries = store().entries();
    EXPECT_EQ(entries[0].output_full, "a.mp3, b.mp3");  // cut at 12 characters
    EXPECT_EQ(entries[0].output_cut_at, 12u);
    EXPECT_EQ(entries[0].output_preview, "a.mp3, b.mp3, c.mp3");
    EXPECT_EQ(entries[1].output_full, "no chain");
    EXPECT_EQ(entries[2].output_full, "step zero");
    EXPECT_EQ(entries[3].output_full, "older");
    EXPECT_EQ(events_, before + 1);

    // The entry was taken; an unknown key and an empty choice change nothing.
    complete_parked_history_entry(settings_, history_, "take-1", {"x"}, [&] { ++events_; });
    defer_history_entry(ParkedChainStep{"take-2", "act", std::nullopt, std::nullopt});
    complete_parked_history_entry(settings_, history_, "take-2", {}, [&] { ++events_; });
    EXPECT_EQ(store().entries()[1].output_full, "no chain");
    EXPECT_EQ(events_, before + 1);
    EXPECT_FALSE(take_parked_history_entry("take-2"));  // taken even though nothing changed

    // A step without chain data matches only an entry without chain data.
    defer_history_entry(ParkedChainStep{"take-3", "act", std::nullopt, std::nullopt});
    complete_parked_history_entry(settings_, history_, "take-3", {"d.mp3"}, [&] { ++events_; });
    EXPECT_EQ(store().entries()[1].output_full, "d.mp3");
    EXPECT_EQ(store().entries()[0].output_full, "a.mp3, b.mp3");
}

TEST_F(History, SettlingAParkedRunRecordsItAsASuccess) {
    ParkedRun parked;
    parked.key = "take-run";
    parked.action = run("").action;
    parked.input = "say hello";
    parked.model_id = "voice-model";
    parked.duration = 1.5;
    defer_history_entry(parked);
    complete_parked_history_entry(settings_, history_, "take-run", {"/tmp/a.mp3", "/tmp/b.mp3"}, [&] { ++events_; });
    ASSERT_EQ(store().entries().size(), 1u);
    const auto& e = store().entries()[0];
    EXPECT_EQ(e.status, HistoryEntryStatus::Success);
    EXPECT_EQ(e.input_full, "say hello");
    EXPECT_EQ(e.output_full, "/tmp/a.mp3, /tmp/b.mp3");
    EXPECT_EQ(e.model_id, "voice-model");
    EXPECT_EQ(events_, 1);

    // No take chosen: a successful empty result records nothing.
    parked.key = "take-none";
    defer_history_entry(parked);
    complete_parked_history_entry(settings_, history_, "take-none", {}, [&] { ++events_; });
    EXPECT_EQ(store().entries().size(), 1u);
    EXPECT_EQ(events_, 1);
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
