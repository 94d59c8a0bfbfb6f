#pragma once
// The speech segmenter: cuts a recording that is still running into segments of about
// 15 to 29 seconds, preferably in the middle of a speaking pause, so that each segment
// can be transcribed while the user goes on talking. It works on the state kept in the
// background session; the session's slot lock is held by the caller.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::application::speech {

// A background session's state; the names are the log words of the finishing step.
enum class SessionStatus : std::uint8_t {
    no_session = 0,
    fingerprint_mismatch = 1,
    no_segments_dispatched = 2,
    prepare_failed = 3,
    segment_failed = 4,
    push_gap = 5,
    capture_limit = 6,
    api_reserve = 7,
    worker_aborted = 8,
    active = 9,
};
std::string_view session_status_name(SessionStatus status);

enum class SegmentCut : std::uint8_t { strong_pause = 0, weak_pause = 1, boundary = 2, hard = 3, final_segment = 4 };
// "strong_pause", "weak_pause", "boundary", "hard", "final".
std::string_view segment_cut_name(SegmentCut cut);

struct SttSegment {
    std::vector<std::int16_t> samples;
    std::uint64_t start = 0;  // position of the first sample in the recording
    double rms = 0.0;         // 16-bit scale
    std::uint32_t index = 0;  // consecutive from 0 within a session
    SegmentCut cut = SegmentCut::hard;
};

// Lengths and positions are counts of 16-bit samples at the recording's rate.
struct SegmenterState {
    explicit SegmenterState(std::uint32_t sample_rate = 16000, std::string session = {});

    std::string session_id;
    std::vector<std::int16_t> buffer;  // received and not yet cut
    std::vector<float> gain;           // the gain-stage factor of each `buffer` sample
    std::vector<double> frame_rms;     // one value per complete 30 ms frame of `buffer`, before gain
    std::vector<std::uint64_t> boundaries;  // buffer positions where a discontinuity began
    std::optional<SttSegment> pending;      // the last cut segment, held back
    std::uint64_t frame_len = 480;
    std::uint64_t min_len = 0;
    std::uint64_t weak_after = 0;
    std::uint64_t max_len = 0;
    std::uint64_t hard_window = 0;
    std::uint64_t flush_after = 0;
    std::uint64_t next_start = 0;  // recording position of buffer[0]
    std::uint64_t received = 0;
    std::uint32_t next_index = 0;
    std::uint64_t sample_cap = 0;  // 813 s of audio
    std::uint64_t expected_chunk = 0;
    std::uint32_t rate = 16000;
    SessionStatus status = SessionStatus::active;
};

// Root mean square of the samples (0 for none).
double samples_rms(std::span<const std::int16_t> samples);

// The quiet threshold of a cut window: twice the 10th-percentile frame value, kept within
// 100..1500 (100 for an empty window).
double pause_threshold(std::span<const double> window_frames);

// Ends segmenting for good: sets the status and forgets every sample, frame, boundary and
// the pending segment. Aborting the session's worker is the caller's part.
void reset_segmenter(SegmenterState& state, SessionStatus status);

// Appends one block (after the session, chunk and cap checks) and makes every cut it
// allows. `gain` holds the factor the gain stage multiplied each sample by (empty: 1): the
// gain is held through a pause at whatever the speech before it ended on, so pauses are
// judged on their level before gain, which is the same after loud and quiet speech.
// Returns, in order, the segments to release now.
std::vector<SttSegment> segmenter_push(SegmenterState& state, std::span<const std::int16_t> block,
                                       bool discontinuity, std::span<const float> gain = {});

// What is left at the end of the recording as one "final" segment: the pending segment
// with the rest of the buffer appended, or the rest alone. Nothing when both are empty.
std::optional<SttSegment> flush_final_segment(SegmenterState& state);

}  // namespace qvx::application::speech
