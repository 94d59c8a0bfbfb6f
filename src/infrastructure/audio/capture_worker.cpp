/*
 * Drives a recording from the spawn of its worker thread to the finished take. start_capture makes
 * two channels: one carries samples, stream errors and commands to the worker, the other brings a
 * single start report back. The worker handles its messages one after another in WorkerLoop, so
 * pause, chain and meter state needs no lock, and the order of sending is the order of effect. The
 * recording enters the active map after a good report; from then on commands find it there by id.
 * The map is read and changed under active_mutex, while sending, waiting and joining happen
 * outside it.
 */
#include "infrastructure/audio/capture_worker.hpp"

#include <cmath>

#include "core/log.hpp"
#include "infrastructure/audio/dsp.hpp"
#include "infrastructure/audio/level_meter.hpp"
#include "infrastructure/audio/wav.hpp"

namespace qvx::infrastructure::audio {

namespace {

// Counts the immediate first try too: failures 1 to 9 schedule another one, the tenth ends the
// recording.
constexpr int kReopenAttempts = 10;

void log_input_description(const CaptureInput& input) {
    log::info("[recording] input device=\"{}\" rate={} channels={} format={}", input.device.name, input.sample_rate,
              input.channels, platform::sample_format_name(input.sample_format));
}

// State of one recording, used on the worker thread. The reference members must outlive the loop,
// and run_capture_loop fills the fields by position, so their order matters.
struct WorkerLoop {
    const CaptureServicePtr& service;
    CaptureRequest request;
    CaptureReceiver& rx;
    const CaptureSender& opener_tx;
    CaptureInputPtr input;
    // Empty from the loss of an input until a re-open succeeds; samples that arrive in between are
    // dropped.
    std::optional<DspChain> chain;
    // Outlives a change of input, so audio from before and after a re-open ends up in one take.
    std::optional<LevelMeter> meter;
    StartPhaseLog& phase_log;
    bool paused = false;
    // Above 0 it is the number of the next attempt, and run() waits no longer than reopen_due.
    int reopen_attempt = 0;  // 0: none pending
    MonoTime reopen_due{};
    // Set after the last failed attempt. The loop still runs then, so that a Stop can fetch what
    // was recorded.
    bool given_up = false;

    void release_input() {
        if (input) service->release_input(std::move(input));
        input.reset();
    }

    // Called right after the chain produced the block, so its gain factors are the block's.
    void feed(std::vector<std::int16_t> block) {
        // The chain may return an empty block while its stages are still collecting input. The
        // gain span is empty when gain control is off.
        if (meter && !block.empty()) meter_and_append(*meter, block, chain ? std::span<const float>(chain->applied_gain) : std::span<const float>());
    }

    void on_samples(const std::vector<float>& data, bool detect_voice) {
        // Looks at the raw device samples, and does so before the pause check, so a voiced buffer
        // is noted even while paused.
        if (detect_voice && input) note_first_voiced(phase_log, data, input->sample_rate, input->channels);
        if (!chain || paused) return;
        feed(dsp_process_interleaved(*chain, data));
    }

    void flush_chain() {
        if (!chain) return;
        // The gain span handed to the meter points into the chain, so the chain may be dropped
        // only after feed() returns.
        feed(dsp_flush(*chain));
        chain.reset();
    }

    // Saves what the old chain still holds, then schedules a re-open that is due at once. The
    // chain has to go because it was built for the lost device's rate and channel count.
    void lose_input() {
        if (input) {
            release_input();
            flush_chain();
        }
        chain.reset();
        reopen_attempt = 1;
        reopen_due = std::chrono::steady_clock::now();
    }

    // Makes one attempt to open the device and build a chain for it; a failure of either counts
    // the same. The phases go to a log of their own, apart from the recording's start phases.
    void try_reopen() {
        const int k = reopen_attempt;
        StartPhaseLog attempt_log = new_start_phase_log(request.recording_id, std::chrono::steady_clock::now(),
                                                        "recording_start");
        auto opened = service->open_input(request.options.device_id, opener_tx, attempt_log);
        std::string failure;
        if (opened) {
            auto& fresh = *opened;
            // The new device may differ in rate and channels, but the output rate stays that of
            // the request, so the take keeps a single rate.
            auto built = new_dsp_chain(fresh->sample_rate, fresh->channels, request.options.sample_rate,
                                       request.options.noise_suppression, request.options.auto_gain_control);
            if (built) {
                finish_start_phase_log(attempt_log);
                log::info("[recording] input re-opened id={} attempt={}", request.recording_id, k);
                log_input_description(*fresh);
                release_input();
                input = std::move(fresh);
                chain = std::move(*built);
                // Marks the gap in the audio, as a Resume after a pause does.
                if (meter) meter->discontinuity = true;
                reopen_attempt = 0;
                return;
            }
            failure = built.error();
            // The device did open, so it has to be handed back before the next attempt.
            service->release_input(std::move(fresh));
        } else {
            failure = opened.error().debug();
        }
        finish_start_phase_log(attempt_log);
        if (k >= kReopenAttempts) {
            log::warn("[recording] no input to re-open id={}, ending the recording: {}", request.recording_id, failure);
            if (meter) {
                if (meter->sink) meter->sink->on_input_lost(failure);
                // The old flag is read before it is set, so a take that had already reached its
                // limit is not reported a second time. The sink hears of the lost input first.
                const bool already = meter->limit_reached;
                meter->limit_reached = true;
                if (!already && meter->sink) meter->sink->on_limit_reached();
            }
            reopen_attempt = 0;
            given_up = true;
            return;
        }
        log::debug("[recording] re-open attempt {} failed id={}: {}", k, request.recording_id, failure);
        reopen_attempt = k + 1;
        // The interval runs from the end of the failed attempt, so a slow open does not eat up the
        // pause before the next one.
        reopen_due = std::chrono::steady_clock::now() + service->reopen_interval;
    }

    // The order matters: release the input, take in the samples still queued behind the Stop, then
    // flush the chain. Flushing earlier would drop the chain and with it those samples. Other
    // queued messages are discarded.
    FinishedTake finish() {
        release_input();
        while (auto msg = rx.try_recv()) {
            if (auto* s = std::get_if<capture_msg::Samples>(&msg->body)) on_samples(s->data, false);
        }
        flush_chain();
        FinishedTake take;
        const std::uint32_t rate = request.options.sample_rate;
        if (meter) {
            const auto& samples = meter->take;
            double sum = 0;
            for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
            // Silent means an RMS below 50 in 16-bit units: samples of ±40 give 40 and count as
            // silent, ±100 give 100 and do not. An empty take is silent, and testing that first
            // avoids a division by zero.
            take.silent = samples.empty() || std::sqrt(sum / static_cast<double>(samples.size())) < 50.0;
            take.had_activity = meter->had_activity;
            // Multiplying before dividing keeps the milliseconds: 24000 samples at 16000 Hz give
            // 1500. A rate of zero gives 0.
            take.duration_ms = rate ? samples.size() * 1000ull / rate : 0;
            take.wav = encode_wav_pcm16_mono(std::span<const std::int16_t>(samples), rate);
        } else {
            take.wav = encode_wav_pcm16_mono(std::span<const std::int16_t>(), rate);
        }
        log::info("[recording] stop id={} duration_ms={} silent={} had_activity={} bytes={}", request.recording_id,
                  take.duration_ms, take.silent, take.had_activity, take.wav.size());
        meter.reset();
        return take;
    }

    // The message loop; returns when the recording ends.
    void run() {
        for (;;) {
            std::optional<CaptureMsg> msg;
            if (reopen_attempt > 0) {
                // The queue is checked before the deadline, so messages already waiting are
                // handled first, even when the attempt is overdue.
                const auto status = rx.recv_until(reopen_due, msg);
                if (status == RecvStatus::Timeout) {
                    try_reopen();
                    continue;
                }
                if (status == RecvStatus::Closed) return;
            } else {
                msg = rx.recv();
                if (!msg) return;
            }
            auto& body = msg->body;
            if (auto* s = std::get_if<capture_msg::Samples>(&body)) {
                on_samples(s->data, true);
            } else if (auto* e = std::get_if<capture_msg::StreamError>(&body)) {
                if (!e->fatal) {
                    log::debug("[recording] stream notice id={}: {}", request.recording_id, e->text);
                    continue;
                }
                log::warn("[recording] input device lost id={}: {}", request.recording_id, e->text);
                // A fatal error that arrives while no input is held changes nothing, so it cannot
                // restart the count of attempts.
                if (input && !given_up) lose_input();
            } else if (std::holds_alternative<capture_msg::Pause>(body)) {
                paused = true;
            } else if (std::holds_alternative<capture_msg::Resume>(body)) {
                // A Resume without a Pause before it leaves no gap, so nothing is marked.
                if (paused && meter) meter->discontinuity = true;
                paused = false;
            } else if (auto* stop = std::get_if<capture_msg::Stop>(&body)) {
                auto reply = std::move(stop->reply);
                // If stop_capture has stopped waiting, its receiver is gone, the send fails and
                // the take is dropped.
                reply.send(finish());
                return;
            } else if (std::holds_alternative<capture_msg::Cancel>(body)) {
                // No take is built; run_capture_loop releases the input and the meter.
                return;
            }
            // Claim: dropped with its start-report sender.
        }
    }
};

}  // namespace

// Needs an opened input and takes it over: each way out releases it and finishes the phase log.
void run_capture_loop(const CaptureServicePtr& service, CaptureRequest request, CaptureReceiver& rx,
                      const CaptureSender& opener_tx, Sender<CaptureStartReport> start_tx, CaptureInputPtr input,
                      StartPhaseLog& phase_log, std::optional<PrearmCarry> carry) {
    const auto& options = request.options;
    auto chain = new_dsp_chain(input->sample_rate, input->channels, options.sample_rate, options.noise_suppression,
                               options.auto_gain_control);
    if (!chain) {
        start_tx.send(CaptureStartReport{CaptureOpenError::failed(chain.error())});
        finish_start_phase_log(phase_log);
        service->release_input(std::move(input));
        return;
    }
    push_capture_phase(phase_log, CapturePhase::dsp);
    log::info("[recording] start id={} rate={} noise_suppression={} agc={} background={}", request.recording_id,
              options.sample_rate, options.noise_suppression, options.auto_gain_control, request.background.has_value());
    push_capture_phase(phase_log, CapturePhase::ready);
    // The send fails when the waiting side has timed out and closed its receiver. Nobody would
    // then hold this recording, so the worker ends here.
    if (!start_tx.send(CaptureStartReport{})) {
        finish_start_phase_log(phase_log);
        service->release_input(std::move(input));
        return;
    }
    start_tx.reset();
    log_input_description(*input);
    // The sink must be taken out before the request moves into the loop. After that move, options
    // refers to a moved-from request, which is why the meter reads its rate through loop.request.
    auto sink = std::move(request.sink);
    WorkerLoop loop{service, std::move(request), rx, opener_tx, std::move(input), std::move(*chain), std::nullopt, phase_log};
    loop.meter = new_level_meter(loop.request.options.sample_rate, std::move(sink));
    if (carry) {
        // Kept buffers are older than anything read from rx, so they go first. A loss noted
        // earlier is applied after them, while they can still be flushed out of the chain.
        for (const auto& buffer : carry->kept) loop.on_samples(buffer, true);
        carry->kept.clear();
        if (carry->input_lost) loop.lose_input();
    }
    loop.run();
    loop.release_input();
    loop.meter.reset();
    finish_start_phase_log(phase_log);
}

// opener_tx lives as long as the worker because each re-open passes it on again. Being a sender
// itself, it also keeps the message channel open, so the loop ends by Stop or Cancel.
void capture_worker_main(CaptureServicePtr service, CaptureRequest request, CaptureReceiver rx,
                         CaptureSender opener_tx, Sender<CaptureStartReport> start_tx) {
    StartPhaseLog phase_log = new_start_phase_log(request.recording_id, request.start_instant, "recording_start");
    push_capture_phase(phase_log, CapturePhase::worker);
    auto opened = service->open_input(request.options.device_id, opener_tx, phase_log);
    if (!opened) {
        start_tx.send(CaptureStartReport{opened.error()});
        finish_start_phase_log(phase_log);
        return;
    }
    run_capture_loop(service, std::move(request), rx, opener_tx, std::move(start_tx), std::move(*opened), phase_log,
                     std::nullopt);
}

tl::expected<void, CaptureOpenError> wait_for_capture_start(CaptureService& service, const std::string& recording_id,
                                                            std::optional<std::string> background, CaptureSender tx,
                                                            WorkerHandle worker,
                                                            Receiver<CaptureStartReport>& start_rx) {
    std::optional<CaptureStartReport> report;
    const auto status = start_rx.recv_for(service.start_timeout, report);
    if (status != RecvStatus::Message) {
        // Covers a worker that is merely late. If its report still gets in before the close, it
        // finds this Cancel in its queue; after the close, its report fails and it ends by itself.
        tx.send(CaptureMsg{capture_msg::Cancel{}});
        start_rx.close();
        return tl::unexpected(CaptureOpenError::unavailable("device did not start in time"));
    }
    if (report->error) return tl::unexpected(*report->error);
    ActiveRecording entry{std::move(tx), std::move(background), std::move(worker)};
    // Declared outside the lock's scope so that an older recording with the same id, its sender
    // and worker handle, is destroyed after the mutex is released.
    std::optional<ActiveRecording> replaced;
    {
        std::lock_guard lock(service.active_mutex);
        if (auto it = service.active.find(recording_id); it != service.active.end()) replaced = std::move(it->second);
        service.active.insert_or_assign(recording_id, std::move(entry));
    }
    return {};
}

tl::expected<void, CaptureOpenError> start_capture(const CaptureServicePtr& service, CaptureRequest request) {
    auto capture = make_channel<CaptureMsg>();
    auto start = make_channel<CaptureStartReport>(1);
    const std::string id = request.recording_id;
    auto background = request.background;
    auto opener_tx = capture.tx;
    // A receiver cannot be copied; holding it through a shared_ptr keeps the lambda copyable.
    auto rx = std::make_shared<CaptureReceiver>(std::move(capture.rx));
    auto request_box = std::make_shared<CaptureRequest>(std::move(request));
    auto start_tx = start.tx;
    start.tx.reset();
    auto worker = WorkerThread::spawn("qvlx-recording", [service, request_box, rx, opener_tx, start_tx]() mutable {
        capture_worker_main(service, std::move(*request_box), std::move(*rx), std::move(opener_tx), std::move(start_tx));
    });
    opener_tx.reset();
    // With the local copies gone, the worker holds the last start sender. If it ends without a
    // report, the wait sees a closed channel at once instead of running into the time-out.
    start_tx.reset();
    if (!worker) return tl::unexpected(CaptureOpenError::failed(worker.error()));
    return wait_for_capture_start(*service, id, std::move(background), capture.tx, *worker, start.rx);
}

namespace {

// Hands out a copy of the sender, so the caller sends without holding the mutex.
std::optional<CaptureSender> active_sender(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.active_mutex);
    auto it = service.active.find(id);
    if (it == service.active.end()) return std::nullopt;
    return it->second.tx;
}

// Finds and removes in one locked step, so of several stop or cancel calls for an id, one gets the
// entry and the rest get nothing.
std::optional<ActiveRecording> take_active(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.active_mutex);
    auto it = service.active.find(id);
    if (it == service.active.end()) return std::nullopt;
    ActiveRecording entry = std::move(it->second);
    service.active.erase(it);
    return entry;
}

}  // namespace

// True means the command was queued, not that the worker has acted on it yet.
bool pause_capture(CaptureService& service, const std::string& recording_id) {
    auto tx = active_sender(service, recording_id);
    return tx && tx->send(CaptureMsg{capture_msg::Pause{}});
}

bool resume_capture(CaptureService& service, const std::string& recording_id) {
    auto tx = active_sender(service, recording_id);
    return tx && tx->send(CaptureMsg{capture_msg::Resume{}});
}

std::optional<FinishedTake> stop_capture(CaptureService& service, const std::string& recording_id,
                                         std::chrono::milliseconds limit) {
    auto entry = take_active(service, recording_id);
    if (!entry) return std::nullopt;
    auto reply = make_channel<FinishedTake>(1);
    if (!entry->tx.send(CaptureMsg{capture_msg::Stop{reply.tx}})) return std::nullopt;
    // Leaves the Stop message with the last reply sender. If the worker ends without answering,
    // say on an earlier Cancel, the wait returns at once as closed.
    reply.tx.reset();
    std::optional<FinishedTake> take;
    if (reply.rx.recv_for(limit, take) != RecvStatus::Message) {
        log::warn("[recording] worker did not hand back the take in time id={}", recording_id);
        return std::nullopt;
    }
    // The take is already here; this gives the thread up to two seconds to wind down.
    if (entry->worker) entry->worker->join_for(std::chrono::seconds(2));
    return take;
}

bool cancel_capture(CaptureService& service, const std::string& recording_id) {
    auto entry = take_active(service, recording_id);
    if (!entry) return false;
    // The result is ignored: a worker that is already gone needs no cancelling.
    entry->tx.send(CaptureMsg{capture_msg::Cancel{}});
    if (entry->worker) entry->worker->join_for(std::chrono::seconds(2));
    return true;
}

}  // namespace qvx::infrastructure::audio
