#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "application/speech/stt_segmenter.hpp"
#include "infrastructure/audio/dsp.hpp"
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

// Twelve sentences of uneven loudness, each followed by a 1 s pause of the same faint
// noise, recorded through the gain stage as the capture worker runs it. The gain is held
// through each pause at what the sentence before it ended on, so after a quiet sentence the
// pause comes out several times louder than after a loud one; judged on the level before
// gain every pause is equally quiet, and each cut comes at the first pause past 15 s.
TEST(SttSegmenter, PausesAfterQuietSpeechCountThroughTheGainStage) {
    const std::vector<double> loudness = {9000, 600, 5000, 700, 12000, 500, 3000, 650, 8000, 550, 2500, 600};
    std::vector<float> raw;
    std::uint32_t noise = 777;
    auto hiss = [&] {
        noise = noise * 1103515245u + 12345u;
        return static_cast<double>(static_cast<int>((noise >> 16) % 61) - 30);
    };
    std::vector<double> pause_ends;
    for (std::size_t k = 0; k < loudness.size(); ++k) {
        const double speech = 3.6 + 0.3 * static_cast<double>(k % 4);
        const auto n = static_cast<std::size_t>(speech * kSegmenterTestRate);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kSegmenterTestRate;
            const double syllables = 0.55 + 0.45 * std::sin(2.0 * 3.14159265358979 * 4.0 * t);
            const double voice = loudness[k] * syllables * std::sin(2.0 * 3.14159265358979 * (180.0 + 40.0 * k) * t);
            raw.push_back(static_cast<float>((voice + hiss()) / 32768.0));
        }
        for (std::size_t i = 0; i < kSegmenterTestRate; ++i) raw.push_back(static_cast<float>(hiss() / 32768.0));
        pause_ends.push_back(static_cast<double>(raw.size()) / kSegmenterTestRate);
    }

    auto chain = infrastructure::audio::new_dsp_chain(kSegmenterTestRate, 1, kSegmenterTestRate, false, true);
    ASSERT_TRUE(chain);
    SegmenterState state(kSegmenterTestRate);
    std::vector<SttSegment> cuts;
    for (std::size_t at = 0; at < raw.size(); at += kSegmenterTestBlock) {
        const std::size_t n = std::min(kSegmenterTestBlock, raw.size() - at);
        const auto block = infrastructure::audio::dsp_process_interleaved(*chain, std::span<const float>(raw.data() + at, n));
        ASSERT_EQ(chain->applied_gain.size(), block.size());
        for (auto& s : segmenter_push(state, block, false, chain->applied_gain)) cuts.push_back(std::move(s));
    }
    if (state.pending) cuts.push_back(std::move(*state.pending));

    ASSERT_FALSE(cuts.empty());
    double from = 0.0;
    for (const SttSegment& s : cuts) {
        const double start = static_cast<double>(s.start) / kSegmenterTestRate;
        const double end = start + static_cast<double>(s.samples.size()) / kSegmenterTestRate;
        EXPECT_EQ(s.cut, SegmentCut::strong_pause) << "cut at " << end;
        // The first pause whose middle lies 15 s or more past the segment's start.
        double expected = 0.0;
        for (double p : pause_ends)
            if (p - 0.5 - start >= 15.0) {
                expected = p - 0.5;
                break;
            }
        EXPECT_NEAR(end, expected, 0.1) << "segment from " << start;
        from = end;
    }
    // What is left for after the stop holds no pause to cut at but the one the recording
    // ends in.
    for (std::size_t k = 0; k + 1 < pause_ends.size(); ++k)
        EXPECT_LT(pause_ends[k] - 0.5 - from, 15.0) << "pause at " << pause_ends[k] - 0.5 << " was not cut";
}

// Sentences of 4 s of tone with a 1 s pause after each; every pause holds, 0.45 s in, one
// sound of the given length and peak. A breath or a click keeps the pause whole, so the cut
// comes at the first pause past 15 s in the quiet before the sound; a loud word splits it.
TEST(SttSegmenter, ABreathOrAClickInsideAPauseKeepsItWhole) {
    struct Row {
        std::string name;
        double seconds;
        double amplitude;
        SegmentCut kind;
        double cut_at;
        double not_before;
    };
    const std::vector<Row> rows = {
        {"a faint breath", 0.2, 600.0, SegmentCut::strong_pause, 19.225, 0.0},
        {"a click", 0.03, 1200.0, SegmentCut::strong_pause, 19.74, 0.0},
        {"a word of speaking loudness", 0.2, 8000.0, SegmentCut::weak_pause, 24.225, 25.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<SignalPiece> plan;
        for (int k = 0; k < 6; ++k) {
            plan.push_back({4.0, 8000.0});
            plan.push_back({0.45, 0.0});
            plan.push_back({r.seconds, r.amplitude});
            plan.push_back({0.55 - r.seconds, 0.0});
        }
        SegmenterState state(kSegmenterTestRate, "s");
        const SegmenterFeedOutcome out = feed_segmenter_recording(state, render_signal(plan));
        ASSERT_TRUE(out.first_cut.has_value());
        EXPECT_EQ(segment_cut_name(out.first_cut->cut), segment_cut_name(r.kind));
        EXPECT_NEAR(static_cast<double>(out.first_cut->samples.size()) / kSegmenterTestRate, r.cut_at, 0.03);
        EXPECT_GE(out.buffered_at_first_cut, r.not_before);
        if (r.kind == SegmentCut::strong_pause) EXPECT_LT(out.buffered_at_first_cut, 20.5);
    }
}

// A dictation as a microphone in a room takes it: voiced speech whose energy dips between
// syllables, a level that drifts from sentence to sentence, a reverberant tail after each
// sentence, a steady noise floor under everything and an inhalation in every 1 s pause
// before the next sentence, recorded through the gain stage. Each cut still comes at the
// first pause past 15 s, in the quiet before the breath.
TEST(SttSegmenter, PausesWithABreathBeforeTheNextSentenceStillCut) {
    constexpr double kPi = 3.14159265358979;
    constexpr double kRate = kSegmenterTestRate;
    std::uint32_t seed = 4242;
    auto noise = [&] {  // roughly normal, unit deviation
        double sum = 0.0;
        for (int i = 0; i < 4; ++i) {
            seed = seed * 1664525u + 1013904223u;
            sum += static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 0.5;
        }
        return sum * std::sqrt(3.0);
    };
    const double drift[] = {1.0, 0.7, 1.25, 0.55, 0.9, 0.6, 1.3, 0.8, 0.5, 1.1, 0.65, 0.9};
    constexpr double kFloor = 40.0;        // noise floor, about -58 dBFS
    constexpr double kSpeech = 6000.0;     // peak of a sentence at drift 1
    constexpr double kBreathPeak = 450.0;  // about 20 dB under the speech
    std::vector<float> raw;
    struct Pause {
        double start, breath;
    };
    std::vector<Pause> pauses;
    double tail = 0.0;  // the room's echo of the last sample of speech
    for (std::size_t k = 0; k < 12; ++k) {
        const double speech = 3.6 + 0.3 * static_cast<double>(k % 4);
        const auto n = static_cast<std::size_t>(speech * kRate);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double pitch = 120.0 + 25.0 * std::sin(2 * kPi * 0.3 * t + static_cast<double>(k));
            const double syllable = std::pow(std::fabs(std::sin(kPi * 4.5 * t)), 0.7);
            const double phase = 2 * kPi * pitch * t;
            const double voice = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
            const double s = kSpeech * drift[k] * syllable * voice / 1.75;
            tail = s;
            raw.push_back(static_cast<float>((s + kFloor * noise()) / 32768.0));
        }
        const double start = static_cast<double>(raw.size()) / kRate;
        pauses.push_back({start, start + 0.45});
        for (std::size_t i = 0; i < static_cast<std::size_t>(kRate); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double echo = tail * std::exp(-t / 0.04) * noise();
            const double breath_t = t - 0.45;
            const double breath = breath_t >= 0.0 && breath_t < 0.35
                                      ? kBreathPeak * drift[k] * std::sin(kPi * breath_t / 0.35) * noise()
                                      : 0.0;
            raw.push_back(static_cast<float>((echo + breath + kFloor * noise()) / 32768.0));
        }
    }

    auto chain = infrastructure::audio::new_dsp_chain(kSegmenterTestRate, 1, kSegmenterTestRate, false, true);
    ASSERT_TRUE(chain);
    SegmenterState state(kSegmenterTestRate);
    std::vector<SttSegment> cuts;
    for (std::size_t at = 0; at < raw.size(); at += kSegmenterTestBlock) {
        const std::size_t n = std::min(kSegmenterTestBlock, raw.size() - at);
        const auto block = infrastructure::audio::dsp_process_interleaved(*chain, std::span<const float>(raw.data() + at, n));
        for (auto& s : segmenter_push(state, block, false, chain->applied_gain)) cuts.push_back(std::move(s));
    }
    if (state.pending) cuts.push_back(std::move(*state.pending));

    ASSERT_GE(cuts.size(), 2u);
    double from = 0.0;
    for (const SttSegment& s : cuts) {
        const double start = static_cast<double>(s.start) / kRate;
        const double end = start + static_cast<double>(s.samples.size()) / kRate;
        from = end;
        EXPECT_EQ(segment_cut_name(s.cut), "strong_pause") << "cut at " << end;
        // The first pause whose quiet part lies 15 s or more past the segment's start.
        const Pause* expected = nullptr;
        for (const Pause& p : pauses)
            if (p.breath - start >= 15.0) {
                expected = &p;
                break;
            }
        ASSERT_NE(expected, nullptr);
        EXPECT_GT(end, expected->start) << "segment from " << start;
        EXPECT_LT(end, expected->breath) << "segment from " << start;
    }
    // What is left for after the stop holds no pause to cut at but the one the recording
    // ends in.
    for (std::size_t k = 0; k + 1 < pauses.size(); ++k)
        EXPECT_LT(pauses[k].breath - from, 15.0) << "pause at " << pauses[k].start << " was not cut";
}

}  // namespace
}  // namespace qvx::application::speech
