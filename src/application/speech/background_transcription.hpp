#pragma once
// Background transcription: while a long dictation is recorded, the segmenter cuts it at
// speaking pauses and a worker of the session sends each released segment to the
// speech-to-text connection, so that after the stop only the last segment is left.
//
// One session at most exists in the program, in the background slot. The capture worker
// feeds it (feed_background_segmenter) under the slot's lock; the worker thread never
// takes that lock and reports only through its stop status and its results.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/action_orchestrator/action_error.hpp"
#include "application/speech/stt_prepare.hpp"
#include "application/speech/stt_segmenter.hpp"
#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "tl/expected.hpp"

namespace qvx::application::speech {

using action_orchestrator::ActionError;

enum class CancelReason : std::uint8_t { user = 0, replaced = 1, disposed = 2 };
std::string_view cancel_reason_name(CancelReason reason);

// One transcribed segment, as the transcription with retries returns it.
struct SegmentTranscript {
    std::string text;
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    bool no_speech = false;
    std::optional<domain::TokenUsage> usage;
};

// Absent for a silent segment (no request made).
using SegmentOutcome = std::optional<SegmentTranscript>;

struct WorkerResult {
    bool stopped_early = false;
    SessionStatus status = SessionStatus::active;  // meaningful when stopped_early
    std::map<std::uint32_t, SegmentOutcome> results;
};

// "Transcribe this WAV" for the segments of one session. Called only on the session's
// worker thread, one call at a time.
class SegmentTranscriber {
public:
    virtual ~SegmentTranscriber() = default;
    // The request id of the run, for the log lines.
    virtual std::string request_id() const = 0;
    // Prepares the speech-to-text request once, before the first segment.
    virtual tl::expected<void, ActionError> prepare() = 0;
    // One segment as a mono 16-bit WAV image.
    virtual tl::expected<SegmentTranscript, ActionError> transcribe(const std::string& wav) = 0;
    // Provider calls still allowed today, read afresh before every segment; nothing when
    // the connection is exempt from the daily limit.
    virtual std::optional<std::int64_t> remaining_calls() = 0;
};

// Provider calls a session keeps in reserve for the user's own runs.
inline constexpr std::int64_t kBackgroundCallReserve = 25;
// A segment below this level is silence and is not sent.
inline constexpr double kSilentSegmentRms = 50.0;

// Provider calls left today: the daily limit minus the calls counted today, 0 when that is
// negative or a lock is poisoned.
std::int64_t remaining_daily_calls(Guarded<config::SettingsSchema>& settings,
                                   infrastructure::catalogs::ApiCallCounterSlot& counter);

class BackgroundWorker;  // the worker thread's shared state

struct BackgroundSession {
    BackgroundSession(std::string id, SttTarget target, std::uint32_t rate,
                      std::shared_ptr<BackgroundWorker> worker);
    ~BackgroundSession();  // closes the segment queue
    BackgroundSession(BackgroundSession&&) = default;
    BackgroundSession& operator=(BackgroundSession&&) = default;

    std::string session_id;
    // What the transcription target was when the session began; the finishing step
    // compares it with the target of the final run.
    SttTarget profile;
    SegmenterState segmenter;
    std::uint32_t dispatched = 0;  // segments released to the worker
    std::shared_ptr<BackgroundWorker> worker;

    // The status the worker wrote when it stopped early.
    std::optional<SessionStatus> stop_status() const;
};

using BackgroundSlot = Guarded<std::optional<BackgroundSession>>;
using BackgroundSlotPtr = std::shared_ptr<BackgroundSlot>;
BackgroundSlotPtr make_background_slot();

// ---- begin ----

// What the begin stages resolved for one recording.
struct BackgroundBeginFacts {
    bool setting_on = false;               // `stt_background_transcription`
    bool audio_generation_action = false;  // the action's mode is audio generation
    bool audio_chat = false;               // the audio goes to a chat model
    bool audio_chat_plain_transcription = true;
    std::string language;
    std::string output_language;
    std::uint32_t sample_rate = 16000;
    std::optional<std::int64_t> remaining_calls;  // nothing: exempt from the daily limit
    std::string request_id;
    SttTarget profile;  // the transcription target the recording was started with
};

// The first failing eligibility check's reason, or nothing when a session may begin.
std::optional<std::string_view> background_ineligible_reason(const BackgroundBeginFacts& facts);
// A language code: two or three characters a–z. The empty text counts as none.
bool is_background_language_code(std::string_view code);

// Logs "[bg_stt] begin unavailable stage=<stage>" (a failed begin stage).
void log_background_begin_unavailable(std::string_view stage, std::optional<std::string_view> category = std::nullopt);

// Checks eligibility (logging "[bg_stt] begin ineligible reason=…"), then starts the
// worker with the transcriber and puts the new session into the slot; a session already
// there is cancelled as replaced. Returns the session id, or nothing.
std::optional<std::string> begin_background_session(BackgroundSlot& slot, const BackgroundBeginFacts& facts,
                                                    const std::function<std::shared_ptr<SegmentTranscriber>()>& make_transcriber);

// ---- the session while recording ----

// One block from the recording sink, with the gain-stage factor of each sample (empty
// without gain control). Returns whether the sink keeps feeding (false once the slot no
// longer holds this session).
bool feed_background_segmenter(BackgroundSlot& slot, std::string_view session_id, std::uint64_t chunk_seq,
                               std::span<const std::int16_t> samples, bool discontinuity,
                               std::span<const float> gain = {});

// The recording sink's side of feeding a session: which session, the count of blocks
// handed on, and whether it still feeds. Without a session it never touches the slot.
struct BackgroundFeed {
    std::optional<std::string> background;  // the session id the recording feeds
    BackgroundSlotPtr slot;
    std::uint64_t chunk_seq = 0;
    bool feeding = true;

    void on_samples(std::span<const std::int16_t> samples, bool discontinuity);
};

// Logs the segment and hands it to the session's worker (dropped when the queue is closed).
void release_stt_segment(BackgroundSession& session, SttSegment segment);

// Moves the session with that id out of the slot.
std::optional<BackgroundSession> take_background_session(BackgroundSlot& slot, std::string_view session_id);

// Takes the session out, aborts its worker and logs "[bg_stt] cancel session=… reason=…".
void cancel_background_transcription(BackgroundSlot& slot, std::string_view session_id, CancelReason reason);

// ---- finishing ----

struct JoinedTranscript {
    std::string text;
    domain::TokenUsage usage;
    bool has_usage = false;
    std::uint32_t retries = 0;
    std::uint32_t fallback_attempt = 0;
    std::uint32_t segments = 0;
    std::uint32_t skipped_silent = 0;
    std::uint32_t dropped_no_speech = 0;
    bool no_speech = false;
};

// The segment texts in index order, joined with one space (none next to CJK text).
JoinedTranscript join_segment_transcripts(const std::map<std::uint32_t, SegmentOutcome>& results);

struct BackgroundFinishRequest {
    std::string session_id;
    std::string_view wav;  // the whole recording
    // The final run's transcription target; nothing when it could not be resolved.
    std::optional<SttTarget> profile;
    std::function<bool()> is_cancelled;  // may be empty
    std::chrono::milliseconds wait_tick{50};
};

struct BackgroundFinish {
    enum class Kind { ready, fallback, cancelled } kind = Kind::fallback;
    JoinedTranscript transcript;                       // ready
    SessionStatus reason = SessionStatus::no_session;  // fallback
};

// Logs "[bg_stt] fallback session=… reason=…".
void log_background_fallback(std::string_view session_id, SessionStatus reason);

// The finishing step of a recording that fed a session: releases what the segmenter still
// holds as the final segment, waits for the worker and joins the texts. When the session
// cannot give the whole text (gone, another target, a failed or skipped segment, a
// stopped segmenter) the answer is a fallback and the caller transcribes the whole
// recording, so no speech is lost.
BackgroundFinish finish_background_transcription(BackgroundSlot& slot, const BackgroundFinishRequest& request);

}  // namespace qvx::application::speech
