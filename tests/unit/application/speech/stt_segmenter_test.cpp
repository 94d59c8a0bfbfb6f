#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "application/speech/stt_segmenter.hpp"
#include "support/speech_signal.hpp"

namespace qvx::application::speech {
namespace {

using test_signal::render_signal;
using test_signal::SignalPiece;
using test_signal::speech_with_pauses;

constexpr std::uint32_t kSegmenterTestRate = 16000;
constexpr std::size_t kSegmenterTestBlock = 1600;  // 100 ms, as the capture worker hands them on

struct SegmenterFeedOutcome {
    std::optional<SttSegment> first_cut;  // the first segment cut (pending or released)
    double buffered_at_first_cut = 0.0;   // seconds received when it was cut
    std::vector<SttSegment> released;
};

SegmenterFeedOutcome feed_segmenter_recording(SegmenterState& state, const std::vector<std::int16_t>& audio,
                           const std::vector<double>& resumes_at = {}) {
    SegmenterFeedOutcome out;
    for (std::size_t at = 0; at < audio.size(); at += kSegmenterTestBlock) {
        const std::size_t n = std::min(kSegmenterTestBlock, audio.size() - at);
        bool discontinuity = false;
        for (double r : resumes_at)
            if (static_cast<std::size_t>(std::llround(r * kSegmenterTestRate)) == at) discontinuity = true;
        auto released = segmenter_push(state, std::span<const std::int16_t>(audio.data() + at, n), discontinuity);
        for (auto& s : released) out.released.push_back(std::move(s));
        if (!out.first_cut && (state.pending || !out.released.empty())) {
            out.first_cut = out.released.empty() ? *state.pending : out.released.front();
            out.buffered_at_first_cut = static_cast<double>(at + n) / kSegmenterTestRate;
        }
    }
    return out;
}

struct SegmenterCutCase {
    std::string name;
    std::vector<SignalPiece> plan;
    std::vector<double> resumes_at;
    std::optional<SegmentCut> kind;  // none: no cut at all
    double cut_at = 0.0;             // seconds
    double tolerance = 0.0;
    double not_before = 0.0;         // the first cut needs at least this much audio
};

TEST(SttSegmenter, CutsAtPausesBoundariesAndTheHardLimit) {
    const std::vector<SegmenterCutCase> cases = {
        {"14.9 s is never cut", speech_with_pauses(14.9, {10.0, 14.0}, 0.8), {}, std::nullopt},
        {"a strong pause at 18 s cuts there", speech_with_pauses(22.0, {18.0}, 0.8), {}, SegmentCut::strong_pause, 18.0,
         0.0, 18.4},
        {"of two strong pauses the earlier one", speech_with_pauses(24.0, {17.0, 22.0}, 0.8), {},
         SegmentCut::strong_pause, 17.0, 0.03},
        {"short pauses wait for 25 s, the longest wins",
         {{17.75, 8000}, {0.5, 0}, {2.8, 8000}, {0.4, 0}, {6.0, 8000}}, {}, SegmentCut::weak_pause, 18.0, 0.03, 25.0},
        {"of two equal short pauses the later one", speech_with_pauses(27.0, {18.0, 21.0}, 0.42), {},
         SegmentCut::weak_pause, 21.0, 0.0, 25.0},
        {"speech without a pause is cut hard at its quietest frame before 29 s",
         {{26.0, 8000}, {0.06, 3000}, {4.94, 8000}}, {}, SegmentCut::hard, 26.03, 0.045, 29.0},
        {"a resume at 20 s cuts before a strong pause at 24 s", speech_with_pauses(26.0, {24.0}, 0.8), {20.0},
         SegmentCut::boundary, 20.0, 0.0},
        {"a strong pause at 16 s wins over a resume at 20 s", speech_with_pauses(22.0, {16.0}, 0.8), {20.0},
         SegmentCut::strong_pause, 16.0, 0.03},
        {"in a loud room the pause threshold stops at 1500",
         speech_with_pauses(22.0, {18.0}, 0.8, 8000.0, 1400.0), {}, SegmentCut::strong_pause, 18.0, 0.03},
    };
    for (const SegmenterCutCase& c : cases) {
        SCOPED_TRACE(c.name);
        SegmenterState state(kSegmenterTestRate, "s");
        const SegmenterFeedOutcome out = feed_segmenter_recording(state, render_signal(c.plan), c.resumes_at);
        if (!c.kind) {
            EXPECT_FALSE(out.first_cut.has_value());
            continue;
        }
        ASSERT_TRUE(out.first_cut.has_value());
        EXPECT_EQ(segment_cut_name(out.first_cut->cut), segment_cut_name(*c.kind));
        EXPECT_NEAR(static_cast<double>(out.first_cut->samples.size()) / kSegmenterTestRate, c.cut_at, c.tolerance + 1e-9);
        EXPECT_GE(out.buffered_at_first_cut, c.not_before);
        EXPECT_EQ(out.first_cut->start, 0u);
        EXPECT_EQ(out.first_cut->index, 0u);
    }
}

TEST(SttSegmenter, PauseThresholdIsTwiceTheNoiseFloorWithin100And1500) {
    struct Row {
        std::vector<double> frames;
        double threshold;
    };
    std::vector<double> ramp;
    for (int i = 1; i <= 100; ++i) ramp.push_back(i * 10.0);  // 10th percentile 100
    const std::vector<Row> rows = {
        {{}, 100.0},
        {std::vector<double>(50, 20.0), 100.0},      // floor 40 is raised to 100
        {std::vector<double>(50, 2000.0), 1500.0},   // floor 4000 is lowered to 1500
        {ramp, 200.0},
        {{300.0}, 600.0},
    };
    for (const Row& r : rows) EXPECT_DOUBLE_EQ(pause_threshold(r.frames), r.threshold);
}

TEST(SttSegmenter, HoldsTheLastCutBackUntilEightSecondsMoreOrTheEnd) {
    // Cut at 18 s; 7.9 s later the segment is still held back, at 8 s it is released.
    SegmenterState state(kSegmenterTestRate, "s");
    SegmenterFeedOutcome out = feed_segmenter_recording(state, render_signal(speech_with_pauses(25.9, {18.0}, 0.8)));
    EXPECT_TRUE(out.released.empty());
    ASSERT_TRUE(state.pending.has_value());
    std::vector<std::int16_t> more = render_signal({{0.1, 8000}});
    auto released = segmenter_push(state, more, false);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].samples.size(), 18u * kSegmenterTestRate);
    EXPECT_EQ(released[0].index, 0u);
    EXPECT_NEAR(released[0].rms, 8000.0 / std::sqrt(2.0) * std::sqrt(17.2 / 18.0), 300.0);
    EXPECT_FALSE(state.pending.has_value());

    auto tail = flush_final_segment(state);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->cut, SegmentCut::final_segment);
    EXPECT_EQ(tail->index, 1u);
    EXPECT_EQ(tail->start, 18u * kSegmenterTestRate);
    EXPECT_EQ(tail->samples.size(), 8u * kSegmenterTestRate);
    EXPECT_FALSE(flush_final_segment(state).has_value());
}

TEST(SttSegmenter, AShortTailJoinsTheHeldBackSegment) {
    SegmenterState state(kSegmenterTestRate, "s");
    const auto audio = render_signal(speech_with_pauses(21.0, {18.0}, 0.8));
    SegmenterFeedOutcome out = feed_segmenter_recording(state, audio);
    ASSERT_TRUE(state.pending.has_value());
    auto last = flush_final_segment(state);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->cut, SegmentCut::final_segment);
    EXPECT_EQ(last->index, 0u);
    EXPECT_EQ(last->start, 0u);
    EXPECT_EQ(last->samples, audio);  // nothing lost, nothing doubled
}

TEST(SttSegmenter, SegmentsTileTheWholeRecordingInOrder) {
    // Two minutes of speech with a pause every 16 s and a resume: every sample ends up in
    // exactly one segment, in order, with consecutive indexes.
    std::vector<double> pauses;
    for (double c = 16.0; c < 120.0; c += 16.0) pauses.push_back(c);
    const auto audio = render_signal(speech_with_pauses(120.0, pauses, 0.8));
    SegmenterState state(kSegmenterTestRate, "s");
    SegmenterFeedOutcome out = feed_segmenter_recording(state, audio, {50.0});
    if (auto last = flush_final_segment(state)) out.released.push_back(std::move(*last));
    ASSERT_GE(out.released.size(), 5u);
    std::vector<std::int16_t> joined;
    for (std::size_t i = 0; i < out.released.size(); ++i) {
        EXPECT_EQ(out.released[i].index, i);
        EXPECT_EQ(out.released[i].start, joined.size());
        EXPECT_LE(out.released[i].samples.size(), 29u * kSegmenterTestRate + 8u * kSegmenterTestRate);
        joined.insert(joined.end(), out.released[i].samples.begin(), out.released[i].samples.end());
    }
    EXPECT_EQ(joined, audio);
}

TEST(SttSegmenter, WorksAtEveryCaptureRate) {
    for (std::uint32_t rate : {24000u, 32000u, 48000u}) {
        SCOPED_TRACE(rate);
        SegmenterState state(rate, "s");
        const auto audio = render_signal(speech_with_pauses(22.0, {18.0}, 0.8), rate);
        for (std::size_t at = 0; at < audio.size(); at += rate / 10)
            segmenter_push(state, std::span<const std::int16_t>(audio.data() + at, std::min<std::size_t>(rate / 10, audio.size() - at)), false);
        ASSERT_TRUE(state.pending.has_value());
        EXPECT_EQ(state.pending->samples.size(), 18u * rate);
    }
}

}  // namespace
}  // namespace qvx::application::speech
