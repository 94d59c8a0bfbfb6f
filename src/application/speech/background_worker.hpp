#pragma once
// The worker of one background session: a thread of its own that transcribes the released
// segments one at a time, in the order they were released. It never takes the background
// slot's lock; it reports through its stop status and, once it ends, its result.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "application/speech/background_transcription.hpp"

namespace qvx::application::speech {

class BackgroundWorker : public std::enable_shared_from_this<BackgroundWorker> {
public:
    // Starts the worker thread ("qvlx-bg-stt").
    static std::shared_ptr<BackgroundWorker> start(std::shared_ptr<SegmentTranscriber> transcriber, std::string session_id,
                                                   std::uint32_t rate);

    // Queues a segment; false when the queue is closed (the segment is dropped).
    bool push(SttSegment segment);
    // No more segments: the worker finishes the queued ones and ends.
    void close();
    // Ends the worker at its next step; queued segments are dropped. A provider call
    // under way is let finish and its answer discarded.
    void abort();

    std::optional<SessionStatus> stop_status() const;
    bool ended() const;
    // Waits up to `timeout` for the end; whether it ended.
    bool wait_for_end(std::chrono::milliseconds timeout) const;
    // After the end: the result, or nothing when the worker was aborted or crashed.
    std::optional<WorkerResult> result() const;

    BackgroundWorker(std::shared_ptr<SegmentTranscriber> transcriber, std::string session_id, std::uint32_t rate);

private:
    void run();
    void finish(std::optional<WorkerResult> result);
    void write_stop_status(SessionStatus status);
    bool is_aborted() const;

    std::shared_ptr<SegmentTranscriber> transcriber_;
    const std::string session_id_;
    const std::uint32_t rate_;

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    std::deque<SttSegment> queue_;
    bool closed_ = false;
    bool aborted_ = false;
    bool ended_ = false;
    std::optional<SessionStatus> stop_status_;
    std::optional<WorkerResult> result_;
};

}  // namespace qvx::application::speech
