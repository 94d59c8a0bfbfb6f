#pragma once
// The capture worker: one thread "qvlx-recording" per recording, from the open
// of the microphone to the finished take. It runs every buffer through the
// signal chain and the level meter, rides out a lost device by re-opening it,
// and on Stop hands back the take as a mono 16-bit WAV.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/audio/capture_records.hpp"

namespace qvx::infrastructure::audio {

// What a capture loop starts from when a prearm thread is claimed.
struct PrearmCarry {
    std::vector<std::vector<float>> kept;  // buffers since the hotkey, in arrival order
    bool input_lost = false;
};

// The worker's thread body: opens the input, then runs the loop.
void capture_worker_main(CaptureServicePtr service, CaptureRequest request, CaptureReceiver rx,
                         CaptureSender opener_tx, Sender<CaptureStartReport> start_tx);

// The loop from the built chain on (worker start steps 3–9 and the loop), for an opened input.
void run_capture_loop(const CaptureServicePtr& service, CaptureRequest request, CaptureReceiver& rx,
                      const CaptureSender& opener_tx, Sender<CaptureStartReport> start_tx, CaptureInputPtr input,
                      StartPhaseLog& phase_log, std::optional<PrearmCarry> carry);

// Waits (at most the service's start time-out) for the start report; on ready the
// recording is entered in the active-recordings map.
tl::expected<void, CaptureOpenError> wait_for_capture_start(CaptureService& service, const std::string& recording_id,
                                                            std::optional<std::string> background, CaptureSender tx,
                                                            WorkerHandle worker,
                                                            Receiver<CaptureStartReport>& start_rx);

// Starts a worker for the request and waits for its start (the whole start of a recording
// that no prearm serves).
tl::expected<void, CaptureOpenError> start_capture(const CaptureServicePtr& service, CaptureRequest request);

// Commands to a running recording. Each wait is bounded: stop waits at most `limit` for the
// take; a worker that does not answer is left to end on its own and nothing is returned.
bool pause_capture(CaptureService& service, const std::string& recording_id);
bool resume_capture(CaptureService& service, const std::string& recording_id);
std::optional<FinishedTake> stop_capture(CaptureService& service, const std::string& recording_id,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
bool cancel_capture(CaptureService& service, const std::string& recording_id);

}  // namespace qvx::infrastructure::audio
