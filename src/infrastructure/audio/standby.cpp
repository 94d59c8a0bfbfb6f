// The microphone standby: an input prepared ahead of a recording on a short-lived
// thread, and the check that takes it over when it fits the request.
#include <string>
#include <thread>

#include <pthread.h>

#include "core/log.hpp"
#include "infrastructure/audio/input_source.hpp"

namespace qvx::infrastructure::audio {

namespace {

// Runs for each buffer of the stream. The conversion comes before the lock to keep the locked part
// short. Until claim_standby_input fills in the senders, the buffer is simply dropped.
void standby_on_buffer(StandbyStreamState& state, platform::SampleFormat format, std::span<const std::uint8_t> bytes) {
    auto samples = convert_input_buffer(bytes, format);
    std::lock_guard lock(state.mutex);
    if (state.first_sample && !state.first_sample->get()) state.first_sample->set(std::chrono::steady_clock::now());
    // The first buffer after the claim is the proof that the stream runs. Resetting the sender
    // makes this answer go out once.
    if (state.start_tx) {
        state.start_tx->send(Result<void>{});
        state.start_tx.reset();
    }
    if (state.capture_tx) state.capture_tx->send(CaptureMsg{capture_msg::Samples{std::move(samples)}});
}

// Sends an error to whoever can act on it. While a claim waits for its first buffer, a real error
// answers that wait. Notices, and errors once the start is answered, go to the recording as
// messages, or nowhere if no recording is attached.
void standby_on_error(StandbyStreamState& state, const platform::AudioError& error) {
    std::lock_guard lock(state.mutex);
    using platform::AudioErrorKind;
    const bool notice = error.kind == AudioErrorKind::route_changed || error.kind == AudioErrorKind::realtime_denied ||
                        error.kind == AudioErrorKind::xrun;
    if (notice || !state.start_tx) {
        if (state.capture_tx) state.capture_tx->send(stream_error_message(error));
        return;
    }
    state.start_tx->send(fail(error.display()));
    state.start_tx.reset();
}

}  // namespace

// Takes the standby by value, so each early return destroys it and the caller opens an input of
// its own. A fitting standby is wired to the recording first and played second, then its first
// buffer or error decides.
std::optional<CaptureInputPtr> claim_standby_input(AudioInputContext& context, PreparedStandbyInput standby,
                                                   const std::optional<std::string>& device_id,
                                                   const CaptureSender& capture_tx, StartPhaseLog& phase_log) {
    bool fits = false;
    // Neither side names a device, so both mean the default. That may have changed since the
    // preparation, hence the comparison of the present default with the microphone the stream was
    // built for.
    if (!device_id && !standby.saved_device_id) {
        const auto current = default_input_device_id(context);
        fits = current && *current == standby.microphone_id;
        if (!fits) log::info("[recording] default microphone changed since the standby input was prepared, opening fresh");
    } else if (device_id && standby.saved_device_id) {
        fits = *device_id == *standby.saved_device_id;
        if (!fits) log::info("[recording] standby input was prepared for another microphone, opening fresh");
    } else {
        log::info("[recording] standby input was prepared for another microphone, opening fresh");
    }
    if (!fits) return std::nullopt;  // `standby` goes out of scope: its stream stops
    phase_log.saved_device = device_id.has_value();
    push_capture_phase(phase_log, CapturePhase::device);

    auto start = make_channel<Result<void>>(1);
    {
        // The stream callbacks read these fields under the same mutex. All three must be set
        // before play(), or the first buffer could pass without being stamped, answered or
        // recorded.
        std::lock_guard lock(standby.state->mutex);
        standby.state->capture_tx = capture_tx;
        standby.state->first_sample = phase_log.first_sample;
        standby.state->start_tx = start.tx;
    }
    // Leaves the copy in the state as the only sender, so the wait below ends with Closed if that
    // one goes away without an answer.
    start.tx.reset();
    push_capture_phase(phase_log, CapturePhase::standby);
    if (auto played = standby.stream->play(); !played) {
        log::warn("[recording] standby input did not start ({}), opening fresh", played.error().display());
        return std::nullopt;
    }
    std::optional<Result<void>> answer;
    // Only an error or a closed channel rejects the standby. A Timeout passes both checks below:
    // the stream has accepted play(), and the input is returned although no buffer has come yet.
    const auto status = start.rx.recv_for(context.standby_start_wait, answer);
    if (status == RecvStatus::Message && !*answer) {
        log::warn("[recording] standby input failed at its start ({}), opening fresh", answer->error());
        return std::nullopt;
    }
    if (status == RecvStatus::Closed) {
        log::warn("[recording] standby input ended at its start, opening fresh");
        return std::nullopt;
    }
    push_capture_phase(phase_log, CapturePhase::play);
    auto input = std::make_unique<CaptureInput>();
    input->stream = std::move(standby.stream);
    input->device = standby.device;
    // Stays empty for the default microphone. release_capture_input reads it later, so the next
    // standby is prepared for the same choice, default or saved.
    input->device_id = standby.saved_device_id;
    input->sample_rate = standby.config.sample_rate;
    input->channels = standby.config.channels;
    input->sample_format = standby.config.format;
    return input;
}

// Builds a stream without playing it and stores it in the context for a later claim. Each failure
// returns before the swap at the end, so an older standby stays in place when a new one cannot be
// prepared.
Result<void> prepare_standby_input(AudioInputContext& context, const std::optional<std::string>& saved_device_id) {
    const auto t0 = std::chrono::steady_clock::now();
    auto& audio = *context.audio;
    std::optional<std::string> id = saved_device_id ? saved_device_id : default_input_device_id(context);
    if (!id) return fail("device not found");
    std::optional<platform::AudioDevice> device;
    if (auto endpoint = parse_microphone_id(context, *id)) device = audio.input_device_by_id(*endpoint);
    if (!device) return fail("device not found");
    // Prepared for the default: the stream follows the server's default source.
    if (!saved_device_id) device->follows_default = true;
    // Taken from the device actually found. claim_standby_input compares it with the default of
    // its own time.
    const std::string microphone_id = microphone_id_of(context, *device);
    if (device->bus == "bluetooth") return fail("Bluetooth device");
    auto config = audio.default_input_config(*device);
    if (!config) return fail(config.error().display());
    if (!sample_format_supported(config->format))
        return fail("unsupported sample format " + std::string(platform::sample_format_name(config->format)));
    // Both callbacks and the prepared record share this state, so it lives as long as the stream
    // may still call back.
    auto state = std::make_shared<StandbyStreamState>();
    const auto format = config->format;
    auto stream = audio.build_input_stream(
        *device, *config, [state, format](std::span<const std::uint8_t> bytes) { standby_on_buffer(*state, format, bytes); },
        [state](const platform::AudioError& error) { standby_on_error(*state, error); });
    if (!stream) return fail(stream.error().display());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log::info("[recording] standby input prepared saved_device={} in {}ms", saved_device_id ? "true" : "false", ms);
    PreparedStandbyInput prepared{*device, microphone_id, std::move(*stream), state, *config, saved_device_id};
    std::optional<PreparedStandbyInput> old;
    {
        std::lock_guard lock(context.standby_mutex);
        old.swap(context.standby);
        context.standby = std::move(prepared);
    }
    return ok();  // `old` stops its stream here, outside the lock
}

void spawn_mic_standby_thread(const AudioInputContextPtr& context, std::optional<std::string> saved_device_id,
                              CaptureInputPtr released) {
    if (!context || !context->audio) return;
    // Counted before the thread starts, while standby_done is raised when the run ends or could
    // not start. Equal counters therefore mean that no counted run is still under way.
    context->standby_runs.fetch_add(1);
    try {
        // The thread is detached and nobody joins it, so it holds the context through its own
        // shared pointer and owns the released input.
        std::thread([context, saved_device_id = std::move(saved_device_id), released = std::move(released)]() mutable {
            // Linux keeps 15 characters of a thread name: "qvlx-mic-standb".
            pthread_setname_np(pthread_self(), std::string("qvlx-mic-standby").substr(0, 15).c_str());
            auto prepared = prepare_standby_input(*context, saved_device_id);
            if (!prepared) log::info("[recording] standby input not prepared: {}", prepared.error());
            // The old input is let go only after the new standby has been prepared, and on this
            // thread, so the caller does not wait for the stream to close.
            released.reset();
            context->standby_done.fetch_add(1);
        }).detach();
    } catch (const std::exception& e) {
        // Starting a thread can throw. The run was already counted, so it is marked done here to
        // keep the two counters level.
        context->standby_done.fetch_add(1);
        log::error("[recording] standby thread failed: {}", e.what());
    }
}

void release_capture_input(const AudioInputContextPtr& context, CaptureInputPtr input) {
    if (!input) return;
    // The id must be copied out before the input itself is moved into the call.
    auto device_id = input->device_id;
    spawn_mic_standby_thread(context, std::move(device_id), std::move(input));
}

}  // namespace qvx::infrastructure::audio
