/*
 * A detached thread takes segments from a queue, transcribes them one at a time and leaves a
 * single result for the finishing step. One mutex guards the queue, the flags and the result, and
 * one condition variable wakes both the thread and whoever waits for its end. Closing lets the
 * queue drain, while aborting throws away queued segments and the result. The paths out of the
 * loop go through finish(), so a waiter is released after success, failure or abort.
 */
#include "application/speech/background_worker.hpp"

#include <pthread.h>

#include <thread>

#include "core/log.hpp"
#include "infrastructure/audio/wav.hpp"
#include "application/pipeline/unicode_text.hpp"

namespace qvx::application::speech {

namespace {

std::string_view worker_error_category(const ActionError& error) {
    return action_orchestrator::action_error_kind_variant_name(error.kind);
}

}  // namespace

BackgroundWorker::BackgroundWorker(std::shared_ptr<SegmentTranscriber> transcriber, std::string session_id,
                                   std::uint32_t rate)
    : transcriber_(std::move(transcriber)), session_id_(std::move(session_id)), rate_(rate) {}

std::shared_ptr<BackgroundWorker> BackgroundWorker::start(std::shared_ptr<SegmentTranscriber> transcriber,
                                                          std::string session_id, std::uint32_t rate) {
    auto worker = std::make_shared<BackgroundWorker>(std::move(transcriber), std::move(session_id), rate);
    // The thread keeps the worker alive until it ends; nobody joins it, so a provider call
    // under way never holds up a cancel or the finishing step.
    std::thread([worker] {
        // Linux accepts at most 15 characters here; a longer name would be rejected and not set.
        pthread_setname_np(pthread_self(), "qvlx-bg-stt");
        worker->run();
    }).detach();
    return worker;
}

// False means that the segment will not be transcribed, and the session then leaves it out of its
// count.
bool BackgroundWorker::push(SttSegment segment) {
    std::lock_guard lock(mutex_);
    if (closed_ || aborted_ || ended_) return false;
    queue_.push_back(std::move(segment));
    // The thread and a waiter in wait_for_end share this condition variable, so waking just one
    // could wake the wrong one.
    wake_.notify_all();
    return true;
}

void BackgroundWorker::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
}

// A transcription under way is not interrupted; run() sees the flag when the call returns and
// discards its text.
void BackgroundWorker::abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    closed_ = true;
    queue_.clear();
    wake_.notify_all();
}

std::optional<SessionStatus> BackgroundWorker::stop_status() const {
    std::lock_guard lock(mutex_);
    return stop_status_;
}

bool BackgroundWorker::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool BackgroundWorker::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return ended_; });
}

// Empty before the end, and also after an abort or an exception, so callers wait for the end first
// and then read emptiness as an aborted worker.
std::optional<WorkerResult> BackgroundWorker::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

bool BackgroundWorker::is_aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

void BackgroundWorker::write_stop_status(SessionStatus status) {
    std::lock_guard lock(mutex_);
    // The first status wins, so the original cause is kept.
    if (!stop_status_) stop_status_ = status;
}

// The result and ended_ are set under one lock, so a waiter that sees the end also sees the
// result. An abort that came in just before still discards it.
void BackgroundWorker::finish(std::optional<WorkerResult> result) {
    std::lock_guard lock(mutex_);
    if (aborted_) result.reset();
    result_ = std::move(result);
    ended_ = true;
    queue_.clear();
    wake_.notify_all();
}

void BackgroundWorker::run() {
    WorkerResult out;
    // The status is published before the end. The results are moved away, so each caller must
    // return right after this.
    const auto stop_early = [&](SessionStatus status) {
        write_stop_status(status);
        out.stopped_early = true;
        out.status = status;
        finish(std::move(out));
    };
    try {
        auto prepared = transcriber_->prepare();
        if (!prepared) {
            log::info("[bg_stt] prepare failed action={} category={}", transcriber_->request_id(),
                      worker_error_category(prepared.error()));
            stop_early(SessionStatus::prepare_failed);
            return;
        }
    } catch (...) {
        stop_early(SessionStatus::prepare_failed);
        return;
    }

    try {
        for (;;) {
            SttSegment segment;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return aborted_ || closed_ || !queue_.empty(); });
                // Tested before the queue, so an abort wins over a normal end even though both
                // leave the queue empty.
                if (aborted_) break;
                if (queue_.empty()) {  // closed and drained
                    // finish() locks the same mutex itself, so it has to be released first.
                    lock.unlock();
                    finish(std::move(out));
                    return;
                }
                segment = std::move(queue_.front());
                queue_.pop_front();
            }
            if (segment.rms < kSilentSegmentRms) {
                // The empty entry keeps the number of results equal to the segments accepted and
                // leaves no hole in the indexes, at the cost of no provider call.
                out.results[segment.index] = std::nullopt;
                continue;
            }
            // Read afresh for every segment: the user's own runs spend the same budget.
            const std::optional<std::int64_t> remaining = transcriber_->remaining_calls();
            if (remaining && *remaining < kBackgroundCallReserve) {
                stop_early(SessionStatus::api_reserve);
                return;
            }
            const std::string wav = infrastructure::audio::encode_wav_pcm16_mono(segment.samples, rate_);
            const auto started = std::chrono::steady_clock::now();
            auto transcript = transcriber_->transcribe(wav);
            // Checked before the error, so a call that fails after an abort is neither logged nor
            // recorded as a failed segment.
            if (is_aborted()) break;
            if (!transcript) {
                log::info("[bg_stt] segment failed session={} index={} category={}", session_id_, segment.index,
                          worker_error_category(transcript.error()));
                stop_early(SessionStatus::segment_failed);
                return;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            log::info("[bg_stt] segment done session={} index={} chars={} elapsed_ms={} retries={} fallback={}",
                      session_id_, segment.index, pipeline::count_code_points(transcript->text), elapsed.count(),
                      transcript->retries, transcript->fallback_attempt);
            out.results[segment.index] = std::move(*transcript);
        }
    } catch (...) {
        // A crash of the transcription counts as an aborted worker: the finishing step then
        // transcribes the whole recording.
    }
    // Reached by an abort or an exception. Finishing without a result still releases the waiter,
    // which would otherwise keep polling.
    finish(std::nullopt);
}

}  // namespace qvx::application::speech
