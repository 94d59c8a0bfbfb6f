/*
 * Splits a growing stream of 16-bit samples at speaking pauses. segmenter_push appends a block,
 * measures its complete frames and then alternates choose_segment_cut and cut_segment until no
 * further cut is allowed. The newest cut segment waits in pending until another cut or a long
 * enough remainder follows, so that flush_final_segment can still join a short tail to it. All
 * steps share one SegmenterState, whose buffer, gain, frame_rms and boundaries count from the same
 * first sample and have to be shifted together.
 */
#include "application/speech/stt_segmenter.hpp"

#include <algorithm>
#include <cmath>

namespace qvx::application::speech {

namespace {

// Pauses are measured in whole 30 ms frames: 24 frames (720 ms) make a strong pause, 23 (690 ms)
// do not, and a weak one starts at exactly 10 frames.
constexpr double kSegmenterStrongPauseMs = 700.0;
constexpr double kSegmenterWeakPauseMs = 300.0;
constexpr double kSegmenterFrameMs = 30.0;

// A breath or a click between two quiet runs is no speech: a stretch of at most this
// length whose frames all stay below a quarter of the loudest frame within a second around
// it (the speech before or after the pause) joins the runs on either side into one pause.
// Without it an inhalation before the next sentence splits a 1 s pause into pieces that are
// each too short to count. The loudness is judged nearby, not over the window, so that the
// syllables of a quiet sentence next to loud ones are never taken for a breath.
constexpr std::uint64_t kSegmenterBridgeFrames = 500 / 30;
// Integer division gives 33 frames (990 ms) on each side of the gap; the bridge limit above
// likewise comes to 16 frames (480 ms).
constexpr std::uint64_t kSegmenterBridgeContextFrames = 1000 / 30;
constexpr double kSegmenterBridgeLevelShare = 0.25;

struct QuietRun {
    std::uint64_t start = 0;  // frame index
    std::uint64_t end = 0;    // exclusive
    bool closed = false;
    // The longest stretch of quiet frames inside [start, end), where the cut goes; the same
    // as [start, end) unless a breath joined two runs.
    std::uint64_t quiet_start = 0;
    std::uint64_t quiet_end = 0;
    // Sample position of the cut, taken from the quiet stretch and not from the joined pause, so
    // that it does not land in a breath. Quiet frames 500 to 520 of 480 samples give 240000 + 4800
    // = 244800.
    std::uint64_t middle(std::uint64_t frame_len) const {
        return frame_len * quiet_start + frame_len * (quiet_end - quiet_start) / 2;
    }
    // Counts a bridged breath as pause time: 12 quiet frames, 5 of breath and 10 quiet ones make
    // 27 frames or 810 ms, a strong pause that neither quiet part reaches alone.
    double pause_ms() const { return static_cast<double>(end - start) * kSegmenterFrameMs; }
};

struct SegmentCutChoice {
    std::uint64_t position = 0;
    SegmentCut kind = SegmentCut::hard;
};

// Resumes at the first frame without a value, so each push measures just the new frames; an
// incomplete frame at the end waits for the next block.
void append_frame_values(SegmenterState& state) {
    const std::uint64_t f = state.frame_len;
    while ((state.frame_rms.size() + 1) * f <= state.buffer.size()) {
        const std::size_t first = state.frame_rms.size() * f;
        double sum = 0.0;
        for (std::size_t i = first; i < first + f; ++i) {
            const float g = state.gain[i];
            // Dividing by the gain restores the level before the gain stage: a sample of 1000
            // raised by a factor of 4 counts as 250. A factor of zero or below is treated as 1 to
            // keep the division valid.
            const double s = static_cast<double>(state.buffer[i]) / (g > 0.0f ? static_cast<double>(g) : 1.0);
            sum += s * s;
        }
        state.frame_rms.push_back(std::sqrt(sum / static_cast<double>(f)));
    }
}

// Joins neighbouring quiet runs whose gap is short and faint next to the speech around it
// (a breath, a click); the joined pause keeps its longest quiet stretch (the first of equal
// ones), where it is cut.
std::vector<QuietRun> join_runs_across_breaths(const std::vector<QuietRun>& runs, std::span<const double> window) {
    std::vector<QuietRun> joined;
    for (const QuietRun& run : runs) {
        // The runs come in ascending order with at least one loud frame between them, so the
        // subtraction cannot wrap and the gap searched below is not empty.
        if (!joined.empty() && run.start - joined.back().end <= kSegmenterBridgeFrames) {
            QuietRun& last = joined.back();
            const auto frame = [&](std::uint64_t i) { return window.begin() + static_cast<std::ptrdiff_t>(i); };
            const double gap_peak = *std::max_element(frame(last.end), frame(run.start));
            const std::uint64_t from = last.end > kSegmenterBridgeContextFrames ? last.end - kSegmenterBridgeContextFrames : 0;
            const std::uint64_t to = std::min<std::uint64_t>(window.size(), run.start + kSegmenterBridgeContextFrames);
            const double around = *std::max_element(frame(from), frame(to));
            // With a loudest nearby frame of 1000, a gap peaking at 250 is bridged and one at 260
            // keeps the runs apart.
            if (gap_peak <= kSegmenterBridgeLevelShare * around) {
                if (run.end - run.start > last.quiet_end - last.quiet_start) {
                    last.quiet_start = run.start;
                    last.quiet_end = run.end;
                }
                // The next run is compared with this new end, so several breaths in a row can
                // merge into one pause.
                last.end = run.end;
                last.closed = run.closed;
                continue;
            }
        }
        joined.push_back(run);
    }
    return joined;
}

void set_segmenter_lengths(SegmenterState& state) {
    // A rate of 0 is counted as 1 so that no length becomes zero, and frame_len is at least 1
    // because later code divides by it. At 16000 Hz a frame has 480 samples, min_len is 240000 and
    // max_len 464000.
    const std::uint64_t r = std::max<std::uint64_t>(state.rate, 1);
    state.frame_len = std::max<std::uint64_t>(1, r * 30 / 1000);
    state.min_len = 15 * r;
    state.weak_after = 25 * r;
    state.max_len = 29 * r;
    state.hard_window = 5 * r;
    state.flush_after = 8 * r;
    state.sample_cap = static_cast<std::uint64_t>(state.rate) * 813;
}

// Where the buffer is cut next, or nothing while it may still grow.
std::optional<SegmentCutChoice> choose_segment_cut(const SegmenterState& state) {
    const std::uint64_t f = state.frame_len;
    // Frames beyond the maximum segment length are left out, as no cut may fall there. At 16000 Hz
    // the window holds at most 464000 / 480 = 966 frames.
    const std::uint64_t w = std::min<std::uint64_t>(state.max_len / f, state.frame_rms.size());
    const std::span<const double> window(state.frame_rms.data(), w);
    const double threshold = pause_threshold(window);

    std::vector<QuietRun> runs;
    for (std::uint64_t i = 0; i < w;) {
        if (window[i] > threshold) {
            ++i;
            continue;
        }
        QuietRun run{i, i, false};
        while (run.end < w && window[run.end] <= threshold) ++run.end;
        // A run that reaches the end of the window is closed only if the frame after it is already
        // known to be loud. Otherwise the pause may still grow, and its middle would move.
        run.closed = run.end < w || (state.frame_rms.size() > w && state.frame_rms[w] > threshold);
        run.quiet_start = run.start;
        run.quiet_end = run.end;
        runs.push_back(run);
        i = run.end;
    }
    runs = join_runs_across_breaths(runs, window);

    std::vector<QuietRun> candidates;
    // A pause whose middle lies before min_len is ignored, which keeps segments from becoming
    // shorter than 15 s.
    for (const QuietRun& run : runs)
        if (run.closed && run.middle(f) >= state.min_len) candidates.push_back(run);

    std::optional<QuietRun> strong;
    for (const QuietRun& run : candidates) {
        if (run.pause_ms() >= kSegmenterStrongPauseMs) {
            strong = run;
            break;
        }
    }
    std::optional<std::uint64_t> boundary;
    for (std::uint64_t b : state.boundaries) {
        if (b >= state.min_len && b <= state.max_len) {
            boundary = b;
            break;
        }
    }

    // The earlier of the two positions wins, and a boundary wins a tie.
    if (boundary && (!strong || *boundary <= strong->middle(f))) return SegmentCutChoice{*boundary, SegmentCut::boundary};
    if (strong) return SegmentCutChoice{strong->middle(f), SegmentCut::strong_pause};
    // Short pauses count only once 25 s have gathered, giving a strong pause time to appear. The
    // longest one is taken, and of equal ones the later, which makes the longer segment.
    if (state.buffer.size() >= state.weak_after) {
        std::optional<QuietRun> longest;
        for (const QuietRun& run : candidates)
            if (run.pause_ms() >= kSegmenterWeakPauseMs && (!longest || run.pause_ms() >= longest->pause_ms()))
                longest = run;
        if (longest) return SegmentCutChoice{longest->middle(f), SegmentCut::weak_pause};
    }
    if (state.buffer.size() < state.max_len) return std::nullopt;
    // At the maximum length waiting is over, so a pause that is still open is used as well,
    // provided it is long enough and its middle is late enough.
    if (!runs.empty() && !runs.back().closed && runs.back().end == w && runs.back().pause_ms() >= kSegmenterWeakPauseMs &&
        runs.back().middle(f) >= state.min_len) {
        const QuietRun& open = runs.back();
        return SegmentCutChoice{open.middle(f),
                                open.pause_ms() < kSegmenterStrongPauseMs ? SegmentCut::weak_pause : SegmentCut::strong_pause};
    }
    const std::uint64_t from = state.max_len > state.hard_window ? state.max_len - state.hard_window : 0;
    // Rounded up to the first frame lying wholly in the last 5 s: at 16000 Hz, 384000 / 480 = 800,
    // so frames 800 to 965 are searched for the quietest, the later one on a tie.
    const std::uint64_t k = (from + f - 1) / f;
    if (k >= w) return SegmentCutChoice{state.max_len, SegmentCut::hard};
    std::uint64_t quietest = k;
    for (std::uint64_t i = k; i < w; ++i)
        if (window[i] <= window[quietest]) quietest = i;
    return SegmentCutChoice{f * quietest + f / 2, SegmentCut::hard};
}

SttSegment cut_segment(SegmenterState& state, const SegmentCutChoice& choice) {
    // At least one sample is removed, so the loop in segmenter_push advances with every cut. The
    // buffer must not be empty here.
    const std::uint64_t n = std::clamp<std::uint64_t>(choice.position, 1, state.buffer.size());
    SttSegment segment;
    segment.samples.assign(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    segment.start = state.next_start;
    segment.rms = samples_rms(segment.samples);
    segment.index = state.next_index;
    segment.cut = choice.kind;
    state.buffer.erase(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    state.gain.erase(state.gain.begin(), state.gain.begin() + static_cast<std::ptrdiff_t>(n));
    // The frame grid starts at buffer[0], and a cut rarely falls on a frame edge, so the old
    // values do not fit the remainder and are measured again.
    state.frame_rms.clear();
    append_frame_values(state);
    state.next_start += n;
    state.next_index += 1;
    std::vector<std::uint64_t> kept;
    // A boundary at or before the cut is used up; a later one moves to the new buffer start, for
    // example from 300000 to 50000 after a cut at 250000.
    for (std::uint64_t b : state.boundaries)
        if (b > n) kept.push_back(b - n);
    state.boundaries = std::move(kept);
    return segment;
}

}  // namespace

std::string_view session_status_name(SessionStatus status) {
    switch (status) {
        case SessionStatus::no_session: return "no_session";
        case SessionStatus::fingerprint_mismatch: return "fingerprint_mismatch";
        case SessionStatus::no_segments_dispatched: return "no_segments_dispatched";
        case SessionStatus::prepare_failed: return "prepare_failed";
        case SessionStatus::segment_failed: return "segment_failed";
        case SessionStatus::push_gap: return "push_gap";
        case SessionStatus::capture_limit: return "capture_limit";
        case SessionStatus::api_reserve: return "api_reserve";
        case SessionStatus::worker_aborted: return "worker_aborted";
        case SessionStatus::active: return "active";
    }
    return "active";
}

std::string_view segment_cut_name(SegmentCut cut) {
    switch (cut) {
        case SegmentCut::strong_pause: return "strong_pause";
        case SegmentCut::weak_pause: return "weak_pause";
        case SegmentCut::boundary: return "boundary";
        case SegmentCut::hard: return "hard";
        case SegmentCut::final_segment: return "final";
    }
    return "hard";
}

SegmenterState::SegmenterState(std::uint32_t sample_rate, std::string session)
    : session_id(std::move(session)), rate(sample_rate) {
    set_segmenter_lengths(*this);
}

double samples_rms(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double pause_threshold(std::span<const double> window_frames) {
    if (window_frames.empty()) return 100.0;
    std::vector<double> sorted(window_frames.begin(), window_frames.end());
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t w = sorted.size();
    // For 966 frames this picks index 96 of the sorted values. A value of 80 there gives a
    // threshold of 160, while 30 is raised to 100 and 900 is lowered to 1500.
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(std::floor(static_cast<double>(w - 1) * 0.1)), w - 1);
    return std::clamp(2.0 * sorted[at], 100.0, 1500.0);
}

// Positions and indices restart at zero, whereas session_id, rate and expected_chunk keep their
// values. A pending segment is discarded, not released.
void reset_segmenter(SegmenterState& state, SessionStatus status) {
    state.status = status;
    state.buffer.clear();
    state.gain.clear();
    state.frame_rms.clear();
    state.boundaries.clear();
    state.pending.reset();
    state.next_start = 0;
    state.received = 0;
    state.next_index = 0;
    set_segmenter_lengths(state);
}

std::vector<SttSegment> segmenter_push(SegmenterState& state, std::span<const std::int16_t> block, bool discontinuity,
                                       std::span<const float> gain) {
    std::vector<SttSegment> released;
    if (discontinuity && !state.buffer.empty()) {
        // Taken before the block is appended, so the boundary marks the block's first sample. An
        // empty buffer needs none, because the block then starts the segment anyway.
        const std::uint64_t at = state.buffer.size();
        if (state.boundaries.empty() || state.boundaries.back() != at) state.boundaries.push_back(at);
    }
    state.buffer.insert(state.buffer.end(), block.begin(), block.end());
    // Either branch leaves gain exactly as long as buffer, which append_frame_values and
    // cut_segment rely on when they index and erase both.
    if (gain.size() == block.size())
        state.gain.insert(state.gain.end(), gain.begin(), gain.end());
    else
        state.gain.resize(state.buffer.size(), 1.0f);
    state.received += block.size();
    append_frame_values(state);

    while (state.buffer.size() >= state.min_len) {
        const std::optional<SegmentCutChoice> choice = choose_segment_cut(state);
        if (!choice) break;
        SttSegment segment = cut_segment(state, *choice);
        // The older segment has to leave before the new one takes its place, or it would be lost
        // and the order broken.
        if (state.pending) released.push_back(std::move(*state.pending));
        state.pending = std::move(segment);
    }
    // With 8 s in the buffer the remainder can stand alone, so the held segment may go. If
    // recording ends 5 s after a cut at 20 s, the two become one final segment of 25 s.
    if (state.buffer.size() >= state.flush_after && state.pending) {
        released.push_back(std::move(*state.pending));
        state.pending.reset();
    }
    return released;
}

// A pending segment keeps its own start and index, as its number was given out when it was cut; a
// remainder on its own takes the next number.
std::optional<SttSegment> flush_final_segment(SegmenterState& state) {
    SttSegment segment;
    if (state.pending) {
        segment = std::move(*state.pending);
        state.pending.reset();
    } else {
        if (state.buffer.empty()) return std::nullopt;
        segment.start = state.next_start;
        segment.index = state.next_index;
        state.next_index += 1;
    }
    segment.samples.insert(segment.samples.end(), state.buffer.begin(), state.buffer.end());
    state.next_start += state.buffer.size();
    state.buffer.clear();
    state.gain.clear();
    state.frame_rms.clear();
    state.boundaries.clear();
    if (segment.samples.empty()) return std::nullopt;
    // Measured again because the value stored at the cut does not cover the appended tail.
    segment.rms = samples_rms(segment.samples);
    segment.cut = SegmentCut::final_segment;
    return segment;
}

}  // namespace qvx::application::speech
