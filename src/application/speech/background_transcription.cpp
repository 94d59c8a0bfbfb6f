/*
 * Runs the life of a background session: begin checks eligibility, starts a worker and fills the
 * slot; feeding cuts recorded blocks into segments and queues them; finishing takes the session
 * out, flushes the last segment, waits for the worker and joins the texts. The slot's lock guards
 * the session while it is fed, and whoever takes it out owns it alone afterwards. A feeding
 * problem does not remove the session but marks it, so the finishing step can name the reason and
 * fall back.
 */
#include "application/speech/background_transcription.hpp"

#include <algorithm>

#include "application/speech/audio_pipeline.hpp"
#include "application/speech/background_worker.hpp"
#include "application/pipeline/transcript_filters.hpp"
#include "application/pipeline/unicode_text.hpp"
#include "core/log.hpp"
#include "domain/uuid_text.hpp"

namespace qvx::application::speech {

namespace {

// Only ASCII whitespace is removed, so bytes of multi-byte UTF-8 characters are never cut. Text of
// blanks alone gives an empty string, because the second loop stops at b.
std::string trim_segment_text(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Folds A to Z only; other bytes must match exactly. Comparing sizes first also keeps b[i] in
// range.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Multiplying before dividing keeps the precision: 8000 samples at 16000 Hz give 8000000 / 16000 =
// 500 ms. A rate of zero gives 0 instead of a division by zero.
std::uint64_t segment_ms(std::uint64_t samples, std::uint32_t rate) { return rate == 0 ? 0 : samples * 1000 / rate; }

void abort_session_worker(BackgroundSession& session) {
    if (session.worker) session.worker->abort();
}

}  // namespace

std::string_view cancel_reason_name(CancelReason reason) {
    switch (reason) {
        case CancelReason::user: return "user";
        case CancelReason::replaced: return "replaced";
        case CancelReason::disposed: return "disposed";
    }
    // Reached only for a value outside the enumerators, since the switch returns for each of them.
    return "user";
}

// The two locks are taken one after the other and never held together, so this sets no lock order.
// A poisoned lock yields 0, which is below the reserve and therefore stops background calls rather
// than letting them run without a limit.
std::int64_t remaining_daily_calls(Guarded<config::SettingsSchema>& settings,
                                   infrastructure::catalogs::ApiCallCounterSlot& counter) {
    std::int64_t limit = 0;
    {
        auto guard = settings.lock();
        if (!guard) return 0;
        limit = (*guard)->safety.daily_api_call_limit;
    }
    std::int64_t used = 0;
    {
        auto guard = counter.lock();
        if (!guard) return 0;
        const infrastructure::catalogs::ApiCallCounter& c = **guard;
        // The count matters only if it was made today by the counter's clock. With a limit of 200
        // and 180 calls counted today, 20 remain; if the 180 are from another day, all 200 do.
        if (c.clock && c.day == infrastructure::catalogs::local_date_of(*c.clock)) used = c.count;
    }
    return std::max<std::int64_t>(limit - used, 0);
}

// The segmenter is built from the member session_id, because the parameter has already been moved
// from. This depends on session_id being declared before segmenter in the struct.
BackgroundSession::BackgroundSession(std::string id, SttTarget target, std::uint32_t rate,
                                     std::shared_ptr<BackgroundWorker> session_worker)
    : session_id(std::move(id)),
      profile(std::move(target)),
      segmenter(rate, session_id),
      worker(std::move(session_worker)) {}

// A moved-from session holds a null worker, so moving a session out of the slot does not close its
// queue. Only the object that ends up owning the worker does.
BackgroundSession::~BackgroundSession() {
    if (worker) worker->close();
}

std::optional<SessionStatus> BackgroundSession::stop_status() const {
    return worker ? worker->stop_status() : std::nullopt;
}

BackgroundSlotPtr make_background_slot() {
    return std::make_shared<BackgroundSlot>("Background transcription lock poisoned: ");
}

// ---- begin ----

bool is_background_language_code(std::string_view code) {
    // "en" and "yue" pass, while "EN" and "en-US" do not. Empty text fails too, so callers that
    // allow an absent language must test for it first.
    if (code.size() != 2 && code.size() != 3) return false;
    return std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The order of the checks decides which reason is logged when several apply.
std::optional<std::string_view> background_ineligible_reason(const BackgroundBeginFacts& facts) {
    if (!facts.setting_on) return "setting_off";
    if (facts.audio_generation_action) return "audio_generation_action";
    if (facts.audio_chat && !facts.audio_chat_plain_transcription) return "non_transcribe_audio_chat";
    if (facts.audio_chat && !facts.output_language.empty()) return "audio_chat_translation";
    const std::uint32_t r = facts.sample_rate;
    // Exact matches only: 44100, for example, is refused.
    if (r != 16000 && r != 24000 && r != 32000 && r != 48000) return "unsupported_sample_rate";
    if ((!facts.language.empty() && !is_background_language_code(facts.language)) ||
        (!facts.output_language.empty() && !is_background_language_code(facts.output_language)))
        return "invalid_language";
    // With a reserve of 25, 25 remaining calls are enough to begin and 24 are not. An absent count
    // skips the check.
    if (facts.remaining_calls && *facts.remaining_calls < kBackgroundCallReserve) return "api_reserve";
    return std::nullopt;
}

void log_background_begin_unavailable(std::string_view stage, std::optional<std::string_view> category) {
    if (category)
        log::info("[bg_stt] begin unavailable stage={} category={}", stage, *category);
    else
        log::info("[bg_stt] begin unavailable stage={}", stage);
}

std::optional<std::string> begin_background_session(BackgroundSlot& slot, const BackgroundBeginFacts& facts,
                                                    const std::function<std::shared_ptr<SegmentTranscriber>()>& make_transcriber) {
    // Checked before the transcriber is made, so an ineligible recording costs neither a
    // transcriber nor a thread.
    if (auto reason = background_ineligible_reason(facts)) {
        log::info("[bg_stt] begin ineligible reason={}", *reason);
        return std::nullopt;
    }
    std::shared_ptr<SegmentTranscriber> transcriber = make_transcriber ? make_transcriber() : nullptr;
    if (!transcriber) {
        log_background_begin_unavailable("pipeline");
        return std::nullopt;
    }
    std::string id = domain::new_uuid_text();
    // The worker starts before the slot is locked, which keeps thread creation out of the lock.
    // The id is copied here because the session, the log line and the caller still need it.
    auto worker = BackgroundWorker::start(std::move(transcriber), id, facts.sample_rate);
    std::optional<BackgroundSession> replaced;
    {
        auto guard = slot.lock();
        if (!guard) {
            // The thread is already waiting for segments and no session will own it. Without the
            // abort it would wait forever.
            worker->abort();
            log_background_begin_unavailable("pipeline");
            return std::nullopt;
        }
        // The old session is only moved out here. Its abort, log line and destruction follow after
        // the lock is released, so the feeding side is not held up by them.
        replaced = std::exchange(**guard, std::nullopt);
        (*guard)->emplace(id, facts.profile, facts.sample_rate, std::move(worker));
    }
    if (replaced) {
        abort_session_worker(*replaced);
        log::info("[bg_stt] cancel session={} reason={}", replaced->session_id, cancel_reason_name(CancelReason::replaced));
        replaced.reset();
    }
    log::info("[bg_stt] begin session={} sample_rate={} action={}", id, facts.sample_rate, facts.request_id);
    return id;
}

// ---- while recording ----

void release_stt_segment(BackgroundSession& session, SttSegment segment) {
    const std::uint32_t rate = session.segmenter.rate;
    log::info("[bg_stt] segment released session={} index={} start_ms={} duration_ms={} cut={} silent={}",
              session.session_id, segment.index, segment_ms(segment.start, rate), segment_ms(segment.samples.size(), rate),
              segment_cut_name(segment.cut), segment.rms < kSilentSegmentRms);
    // Only accepted segments are counted. The finishing step compares this count with the number
    // of results, so counting a refused segment would force a fallback.
    if (session.worker && session.worker->push(std::move(segment))) session.dispatched += 1;
}

bool feed_background_segmenter(BackgroundSlot& slot, std::string_view session_id, std::uint64_t chunk_seq,
                               std::span<const std::int16_t> samples, bool discontinuity, std::span<const float> gain) {
    auto guard = slot.lock();
    if (!guard) return false;
    std::optional<BackgroundSession>& held = **guard;
    // The id check keeps a late block of an earlier recording out of a newer session. False tells
    // the sink to stop feeding for good.
    if (!held || held->session_id != session_id) return false;
    BackgroundSession& session = *held;
    SegmenterState& state = session.segmenter;
    // A stopped session still answers true and stays in the slot, so that the finishing step finds
    // its status instead of reporting that there is no session.
    if (state.status != SessionStatus::active || session.stop_status()) return true;
    // Blocks must arrive numbered without holes. If 7 is expected and 8 arrives, speech is missing
    // from the segments, so the session is given up and the whole recording is used later.
    if (chunk_seq != state.expected_chunk) {
        reset_segmenter(state, SessionStatus::push_gap);
        abort_session_worker(session);
        return true;
    }
    state.expected_chunk += 1;
    // A block that would pass the cap is not taken in part; one that ends exactly on the cap still
    // goes through.
    if (state.received + samples.size() > state.sample_cap) {
        reset_segmenter(state, SessionStatus::capture_limit);
        abort_session_worker(session);
        return true;
    }
    // One block may release several segments or none. They are pushed while the slot is locked,
    // which keeps them in order.
    for (SttSegment& segment : segmenter_push(state, samples, discontinuity, gain)) release_stt_segment(session, std::move(segment));
    return true;
}

void BackgroundFeed::on_samples(std::span<const std::int16_t> samples, bool discontinuity) {
    if (!background || !feeding || !slot) return;
    // Once this turns false, the guard above returns early and later blocks no longer touch the
    // slot.
    feeding = feed_background_segmenter(*slot, *background, chunk_seq, samples, discontinuity);
    chunk_seq += 1;
}

std::optional<BackgroundSession> take_background_session(BackgroundSlot& slot, std::string_view session_id) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    std::optional<BackgroundSession>& held = **guard;
    if (!held || held->session_id != session_id) return std::nullopt;
    // The exchange leaves the slot truly empty; a plain move would leave it holding a moved-from
    // session. The caller destroys the session after the lock is released.
    return std::exchange(held, std::nullopt);
}

// A session with another id, or an empty slot, is left alone without a log line, so a late or
// repeated cancel does no harm to a newer session.
void cancel_background_transcription(BackgroundSlot& slot, std::string_view session_id, CancelReason reason) {
    std::optional<BackgroundSession> session = take_background_session(slot, session_id);
    if (!session) return;
    abort_session_worker(*session);
    log::info("[bg_stt] cancel session={} reason={}", session->session_id, cancel_reason_name(reason));
}

// ---- finishing ----

JoinedTranscript join_segment_transcripts(const std::map<std::uint32_t, SegmentOutcome>& results) {
    JoinedTranscript out;
    bool silent_seen = false;
    bool dropped_no_speech_flag = false;
    std::uint32_t expected = 0;
    for (const auto& [index, outcome] : results) {
        if (index != expected) break;  // a missing segment ends the join
        ++expected;
        out.segments += 1;
        if (!outcome) {
            out.skipped_silent += 1;
            silent_seen = true;
            continue;
        }
        // Usage and retries are added before the text is judged, so a reply that is dropped below
        // still counts towards what the run spent.
        if (outcome->usage) {
            out.has_usage = true;
            out.usage.prompt_tokens += outcome->usage->prompt_tokens;
            out.usage.completion_tokens += outcome->usage->completion_tokens;
            out.usage.total_tokens += outcome->usage->total_tokens;
        }
        out.retries += outcome->retries;
        out.fallback_attempt += outcome->fallback_attempt;
        const std::string piece = trim_segment_text(outcome->text);
        // The three command words are dropped only when they are the entire reply: "Translate"
        // goes, "Translate this" stays.
        if (piece.empty() || pipeline::is_nospeech_marker(piece) || equals_ascii_ignore_case(piece, "transcribe") ||
            equals_ascii_ignore_case(piece, "instruct") || equals_ascii_ignore_case(piece, "translate")) {
            out.dropped_no_speech += 1;
            // A blank reply is the server returning no text, not a sign of silence.
            if (outcome->no_speech || pipeline::is_nospeech_marker(piece)) dropped_no_speech_flag = true;
            continue;
        }
        append_with_cjk_aware_space(out.text, piece);
    }
    // Silence is reported only if no text is left and something pointed to silence. One silent
    // segment plus one with words gives false; blank replies alone, without the no_speech flag,
    // also give false.
    out.no_speech = out.text.empty() && (silent_seen || dropped_no_speech_flag);
    return out;
}

void log_background_fallback(std::string_view session_id, SessionStatus reason) {
    log::info("[bg_stt] fallback session={} reason={}", session_id, session_status_name(reason));
}

BackgroundFinish finish_background_transcription(BackgroundSlot& slot, const BackgroundFinishRequest& request) {
    BackgroundFinish out;
    const auto fall_back = [&](SessionStatus reason) {
        log_background_fallback(request.session_id, reason);
        out.kind = BackgroundFinish::Kind::fallback;
        out.reason = reason;
        return out;
    };
    // Without a readable rate or a resolved target there is nothing to compare, so the session is
    // cancelled first; otherwise it would stay in the slot with its worker waiting.
    if (wav_header_sample_rate(request.wav) == 0 || !request.profile) {
        cancel_background_transcription(slot, request.session_id, CancelReason::disposed);
        return fall_back(SessionStatus::fingerprint_mismatch);
    }
    // From here the feeding side no longer finds the session, so the segmenter can be used without
    // the lock.
    std::optional<BackgroundSession> session = take_background_session(slot, request.session_id);
    if (!session) return fall_back(SessionStatus::no_session);

    std::optional<SessionStatus> failure;
    // The segmenter's own status comes first because a gap or the cap also aborts the worker, and
    // this is the more exact reason. With no segment sent yet, waiting would save nothing, so the
    // whole recording is used.
    if (session->segmenter.status != SessionStatus::active)
        failure = session->segmenter.status;
    else if (auto stopped = session->stop_status())
        failure = *stopped;
    else if (session->dispatched == 0)
        failure = SessionStatus::no_segments_dispatched;
    else if (!(session->profile == *request.profile))
        failure = SessionStatus::fingerprint_mismatch;
    if (failure) {
        abort_session_worker(*session);
        return fall_back(*failure);
    }

    // This must come before the count is read and the queue is closed, as the last segment raises
    // dispatched and a closed queue would refuse it.
    if (auto last = flush_final_segment(session->segmenter)) release_stt_segment(*session, std::move(*last));
    const std::uint32_t expected_segments = session->dispatched;
    std::shared_ptr<BackgroundWorker> worker = session->worker;
    const std::string id = session->session_id;
    session.reset();  // closes the queue: the worker ends after the last segment

    const auto wait_started = std::chrono::steady_clock::now();
    // Cancellation is looked at only between waits, so it takes effect within about one tick, 50
    // ms by default. If the worker has already ended, the result is used without asking.
    while (!worker->wait_for_end(request.wait_tick)) {
        if (request.is_cancelled && request.is_cancelled()) {
            worker->abort();
            log::info("[bg_stt] cancel session={} reason={}", id, cancel_reason_name(CancelReason::user));
            out.kind = BackgroundFinish::Kind::cancelled;
            return out;
        }
    }
    std::optional<WorkerResult> result = worker->result();
    if (!result) return fall_back(SessionStatus::worker_aborted);
    if (result->stopped_early) return fall_back(result->status);
    // With 5 segments accepted and 4 results, part of the speech is missing, so the joined text
    // must not be used. Silent segments have an entry as well and do not upset the count.
    if (result->results.size() != expected_segments) return fall_back(SessionStatus::worker_aborted);

    out.transcript = join_segment_transcripts(result->results);
    const auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait_started).count();
    log::info("[bg_stt] finalize session={} outcome=ready segments={} skipped_silent={} dropped_no_speech={} wait_ms={}",
              id, out.transcript.segments, out.transcript.skipped_silent, out.transcript.dropped_no_speech, wait_ms);
    out.kind = BackgroundFinish::Kind::ready;
    return out;
}

}  // namespace qvx::application::speech
