/*
 * Opens a microphone ahead of a recording and then either hands the running input over or closes
 * it. prearm_recording spawns a thread that opens the input and collects its buffers until a
 * deadline, and service->prearm keeps the other ends of that thread's channels.
 * claim_prearmed_input takes this entry out, waits for the report that the input opened and sends
 * a Claim, on which the thread goes on into run_capture_loop with the buffers kept so far. Expiry
 * and claim can meet, so both sides exchange the shared `claimed` flag: the first to set it wins,
 * and a claimer must set it before it sends the Claim.
 */
#include "infrastructure/audio/prearm.hpp"

#include "core/log.hpp"
#include "infrastructure/audio/capture_worker.hpp"

namespace qvx::infrastructure::audio {

namespace {

// What the prearm thread owns from its start. `opener_tx` feeds the same channel that `rx` reads,
// so device buffers, errors, Cancel and Claim arrive in one queue.
struct PrearmStart {
    CaptureReceiver rx;
    CaptureSender opener_tx;
    Sender<CaptureStartReport> start_tx;
    std::optional<std::string> device_id;
    MonoTime t0;
    MonoTime deadline;
    std::shared_ptr<std::atomic<bool>> claimed;
};

void prearm_thread_main(const CaptureServicePtr& service, PrearmStart s) {
    StartPhaseLog phase_log = new_start_phase_log("-", s.t0, "hotkey");
    push_capture_phase(phase_log, CapturePhase::worker);
    auto opened = service->open_input(s.device_id, s.opener_tx, phase_log);
    if (!opened) {
        s.start_tx.send(CaptureStartReport{opened.error()});
        finish_start_phase_log(phase_log);
        return;
    }
    CaptureInputPtr input = std::move(*opened);
    // A report without an error means the input is open. It has to go out before the loop, because
    // the claimer waits for it before it sets the flag or sends its Claim.
    s.start_tx.send(CaptureStartReport{});
    s.start_tx.reset();
    PrearmCarry carry;
    bool waiting_for_claim = false;  // the claim flag is set: a Claim is on its way
    for (;;) {
        std::optional<CaptureMsg> msg;
        if (!waiting_for_claim) {
            // The deadline is a fixed instant, so a steady flow of buffers does not prolong the
            // wait.
            const auto status = s.rx.recv_until(s.deadline, msg);
            if (status == RecvStatus::Timeout) {
                // If this exchange finds false, the thread has won and a later claimer is turned
                // away. If it finds true, a claimer got in just before the deadline, so the input
                // stays open and the loop waits for the Claim without a time limit.
                if (!s.claimed->exchange(true)) {
                    log::info("[recording] prearmed input not claimed, closed");
                    break;
                }
                waiting_for_claim = true;
                continue;
            }
            if (status == RecvStatus::Closed) break;
        } else {
            msg = s.rx.recv();
            if (!msg) break;
        }
        auto& body = msg->body;
        if (auto* samples = std::get_if<capture_msg::Samples>(&body)) {
            // Buffers are kept in order of arrival, so the recording that claims them begins with
            // the audio from before its claim.
            carry.kept.push_back(std::move(samples->data));
        } else if (auto* e = std::get_if<capture_msg::StreamError>(&body)) {
            if (e->fatal) {
                log::warn("[recording] input device lost id={}: {}", "prearm", e->text);
                // A lost device does not end the wait: the flag travels in `carry` with the audio
                // already kept, and the claiming recording receives both.
                carry.input_lost = true;
            } else {
                log::debug("[recording] stream notice id={}: {}", "prearm", e->text);
            }
        } else if (std::holds_alternative<capture_msg::Cancel>(body)) {
            break;
        } else if (auto* claim = std::get_if<capture_msg::Claim>(&body)) {
            phase_log.id = claim->request.recording_id;
            // The phase gets the instant the recording started, not the moment the message was
            // read here, so time spent in the queue does not count.
            push_capture_phase_at(phase_log, CapturePhase::claim, claim->request.start_instant);
            run_capture_loop(service, std::move(claim->request), s.rx, s.opener_tx, std::move(claim->start_tx),
                             std::move(input), phase_log, std::move(carry));
            return;
        }
    }
    while (s.rx.try_recv()) {
    }
    carry.kept.clear();
    service->release_input(std::move(input));
    finish_start_phase_log(phase_log);
}

}  // namespace

void prearm_recording(const CaptureServicePtr& service, const std::string& action_id, const CaptureOptions& options) {
    if (service->active_recordings() > 0) return;
    std::lock_guard lock(service->prearm_mutex);
    // A live, unclaimed prearm stays as it is, even for another action or device, and its deadline
    // is not renewed. An entry whose thread has finished or whose flag is set gets replaced below.
    if (service->prearm && service->prearm->worker && !service->prearm->worker->finished() &&
        !service->prearm->claimed->load())
        return;
    const MonoTime t0 = std::chrono::steady_clock::now();
    const MonoTime deadline = t0 + service->prearm_lifetime;
    auto capture = make_channel<CaptureMsg>();
    auto start = make_channel<CaptureStartReport>(1);
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto box = std::make_shared<PrearmStart>(
        PrearmStart{std::move(capture.rx), capture.tx, start.tx, options.device_id, t0, deadline, claimed});
    // The copy given to the thread must be the last sender: if the thread ends without a report,
    // the claimer then sees a closed channel instead of waiting out its timeout.
    start.tx.reset();
    auto worker = WorkerThread::spawn("qvlx-recording", [service, box]() mutable {
        prearm_thread_main(service, std::move(*box));
    });
    box.reset();
    if (!worker) {
        log::error("[recording] prearm thread failed: {}", worker.error());
        return;
    }
    log::info("[recording] prearm action={}", action_id);
    PrearmedInput prearmed;
    prearmed.tx = std::move(capture.tx);
    prearmed.start_rx = std::move(start.rx);
    prearmed.action_id = action_id;
    prearmed.device_id = options.device_id;
    prearmed.worker = *worker;
    prearmed.claimed = claimed;
    std::optional<PrearmedInput> old;
    old.swap(service->prearm);
    service->prearm = std::move(prearmed);
}

std::optional<tl::expected<void, CaptureOpenError>> claim_prearmed_input(const CaptureServicePtr& service,
                                                                         CaptureRequest& request) {
    std::optional<PrearmedInput> prearm;
    {
        std::lock_guard lock(service->prearm_mutex);
        // Swapping the entry out under the lock gives it to one claimer at most, and the waits
        // below run without holding the mutex.
        prearm.swap(service->prearm);
    }
    if (!prearm) return std::nullopt;
    // Both the action and the chosen device must match. The entry has already left the service, so
    // a misfit is told to close with Cancel, and the request is still whole for a fresh start.
    if (!request.action_id || *request.action_id != prearm->action_id ||
        request.options.device_id != prearm->device_id) {
        prearm->tx.send(CaptureMsg{capture_msg::Cancel{}});
        return std::nullopt;
    }
    std::optional<CaptureStartReport> opened;
    if (prearm->start_rx.recv_for(service->start_timeout, opened) != RecvStatus::Message || opened->error) {
        prearm->tx.send(CaptureMsg{capture_msg::Cancel{}});
        return std::nullopt;
    }
    if (prearm->claimed->exchange(true)) return std::nullopt;  // expired: the prearm closes on its own
    auto start = make_channel<CaptureStartReport>(1);
    // These are copied now because the request moves into the Claim, while the wait for the start
    // still needs them.
    const std::string id = request.recording_id;
    auto background = request.background;
    CaptureMsg claim{capture_msg::Claim{start.tx, std::move(request)}};
    if (!prearm->tx.try_send(claim)) {
        // The prearm thread has gone: the request comes back and the recording opens afresh.
        request = std::move(std::get<capture_msg::Claim>(claim.body).request);
        log::warn("[recording] prearm thread gone before the claim, opening the input afresh");
        return std::nullopt;
    }
    start.tx.reset();
    return wait_for_capture_start(*service, id, std::move(background), prearm->tx, prearm->worker, start.rx);
}

}  // namespace qvx::infrastructure::audio
