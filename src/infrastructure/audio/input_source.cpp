/*
 * Opens the microphone stream for a recording and turns the device's buffers into float samples on
 * the capture channel. A service built here calls open_capture_input, which first tries the
 * prepared standby input and otherwise opens a fresh stream; the fresh stream's callbacks send
 * sample and error messages through their own copies of the sender. The audio context is shared by
 * the service's opener and releaser, and its standby slot is emptied under a mutex. Microphone ids
 * join host name and endpoint id with a colon, and are built and parsed here so that listing,
 * default lookup and opening agree.
 */
#include "infrastructure/audio/input_source.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace qvx::infrastructure::audio {

using platform::AudioError;
using platform::AudioErrorKind;
using platform::SampleFormat;

namespace {

template <typename T>
T input_read_le(const std::uint8_t* p) {
    T v;
    // Copying the bytes avoids a misaligned typed read, since p can point anywhere in the buffer.
    // The bytes are taken in the machine's own order, with no swapping.
    std::memcpy(&v, p, sizeof(T));
    return v;
}

CaptureOpenError map_fresh_open_error(const AudioError& error) {
    switch (error.kind) {
        case AudioErrorKind::device_not_available: return CaptureOpenError::no_device();
        case AudioErrorKind::permission_denied: return CaptureOpenError::access_denied();
        case AudioErrorKind::device_busy:
        case AudioErrorKind::host_unavailable: return CaptureOpenError::unavailable(error.display());
        default: return CaptureOpenError::failed(error.display());
    }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds A to Z only, whatever the locale; other bytes must match exactly.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Makes one attempt without the standby. Each later phase is logged only after its step succeeded,
// so the last phase shows how far a failed start got: an unsupported format, for example, ends at
// config.
OpenCaptureResult open_fresh_attempt(AudioInputContext& context, const std::optional<std::string>& device_id,
                                     CaptureSender capture_tx, StartPhaseLog& phase_log) {
    auto& audio = *context.audio;
    push_capture_phase(phase_log, CapturePhase::host);
    std::optional<platform::AudioDevice> device;
    if (device_id) {
        // An id without a colon or with another host's prefix yields no endpoint, and is then
        // treated like a microphone that is gone.
        if (auto endpoint = parse_microphone_id(context, *device_id)) device = audio.input_device_by_id(*endpoint);
        if (device)
            phase_log.saved_device = true;
        else
            log::info("[recording] saved microphone not found, using the default device");
    }
    // Reached both when no microphone was requested and when the requested one was not found.
    if (!device) {
        device = audio.default_input_device();
        if (!device) return tl::unexpected(CaptureOpenError::no_device());
        phase_log.saved_device = false;
    }
    push_capture_phase(phase_log, CapturePhase::device);
    auto config = audio.default_input_config(*device);
    if (!config) return tl::unexpected(map_fresh_open_error(config.error()));
    push_capture_phase(phase_log, CapturePhase::config);
    if (!sample_format_supported(config->format))
        return tl::unexpected(CaptureOpenError::failed("unsupported sample format " +
                                                       std::string(platform::sample_format_name(config->format))));
    const SampleFormat format = config->format;
    // The callbacks outlive this call, so they capture copies of the cell and the sender rather
    // than the caller's references.
    auto first_sample = phase_log.first_sample;
    CaptureSender data_tx = capture_tx;
    CaptureSender error_tx = capture_tx;
    auto on_data = [data_tx, first_sample, format](std::span<const std::uint8_t> bytes) {
        auto samples = convert_input_buffer(bytes, format);
        // Only the first buffer sets the time, after its conversion and before it is sent.
        if (!first_sample->get()) first_sample->set(std::chrono::steady_clock::now());
        data_tx.send(CaptureMsg{capture_msg::Samples{std::move(samples)}});
    };
    auto on_error = [error_tx](const AudioError& error) { error_tx.send(stream_error_message(error)); };
    auto stream = audio.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream) return tl::unexpected(map_fresh_open_error(stream.error()));
    push_capture_phase(phase_log, CapturePhase::build);
    if (auto played = (*stream)->play(); !played) {
        // Destroys the stream that would not start before the error is returned.
        stream->reset();
        return tl::unexpected(map_fresh_open_error(played.error()));
    }
    push_capture_phase(phase_log, CapturePhase::play);
    auto input = std::make_unique<CaptureInput>();
    input->stream = std::move(*stream);
    input->device = *device;
    // Keeps the id that was asked for, even after a fallback; the device field tells which
    // microphone was really opened.
    input->device_id = device_id;
    input->sample_rate = config->sample_rate;
    input->channels = config->channels;
    input->sample_format = format;
    return input;
}

}  // namespace

nlohmann::ordered_json microphone_info_json(const MicrophoneInfo& info) {
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["name"] = info.name;
    j["is_default"] = info.is_default;
    return j;
}

std::string microphone_id_of(const AudioInputContext& context, const platform::AudioDevice& device) {
    return std::string(context.audio->host_name()) + ":" + device.endpoint_id;
}

std::optional<std::string> parse_microphone_id(const AudioInputContext& context, std::string_view id) {
    // Splits at the first colon, so an endpoint id may itself contain colons: with host "pulse",
    // "pulse:a:b" gives "a:b". "pulse:" gives an empty string, not nullopt.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!ascii_iequal(id.substr(0, colon), context.audio->host_name())) return std::nullopt;
    return std::string(id.substr(colon + 1));
}

std::optional<std::string> default_input_device_id(AudioInputContext& context) {
    if (!context.audio) return std::nullopt;
    auto device = context.audio->default_input_device();
    if (!device || device->endpoint_id.empty()) return std::nullopt;
    return microphone_id_of(context, *device);
}

// Must stay in step with the switch in convert_input_buffer: a format accepted here but without a
// case there would come out as zeros.
bool sample_format_supported(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::I16:
        case SampleFormat::I32:
        case SampleFormat::U8:
        case SampleFormat::U16:
        case SampleFormat::U32:
        case SampleFormat::F32:
        case SampleFormat::F64: return true;
        default: return false;
    }
}

std::vector<float> convert_input_buffer(std::span<const std::uint8_t> bytes, SampleFormat format) {
    const std::size_t width = platform::sample_format_bytes(format);
    // The width is checked before it is used as a divisor.
    if (width == 0 || !sample_format_supported(format)) return {};
    // A trailing partial sample is dropped: 7 bytes of I16 give 3 samples.
    const std::size_t n = bytes.size() / width;
    std::vector<float> out(n);
    const std::uint8_t* p = bytes.data();
    // Scaling by the size of the negative range maps integers to -1.0 up to about 1.0: for I16,
    // -32768 becomes -1.0 and 16384 becomes 0.5. Float input is passed on without scaling or
    // clamping.
    constexpr float k7 = 1.0f / 128.0f;
    constexpr float k15 = 1.0f / 32768.0f;
    constexpr float k31 = 1.0f / 2147483648.0f;
    for (std::size_t i = 0; i < n; ++i, p += width) {
        switch (format) {
            case SampleFormat::I8: out[i] = static_cast<float>(input_read_le<std::int8_t>(p)) * k7; break;
            case SampleFormat::I16: out[i] = static_cast<float>(input_read_le<std::int16_t>(p)) * k15; break;
            // A float holds 24 significant bits, so the largest I32 value rounds up and becomes
            // exactly 1.0.
            case SampleFormat::I32: out[i] = static_cast<float>(input_read_le<std::int32_t>(p)) * k31; break;
            case SampleFormat::U8:
                // Unsigned formats have silence at mid-range. The subtraction wraps and the signed
                // cast recovers the offset: 0 becomes -128 and then -1.0, 128 becomes 0, and 255
                // becomes 127, about 0.99. U16 and U32 work the same way.
                out[i] = static_cast<float>(static_cast<std::int8_t>(input_read_le<std::uint8_t>(p) - 128u)) * k7;
                break;
            case SampleFormat::U16:
                out[i] = static_cast<float>(static_cast<std::int16_t>(input_read_le<std::uint16_t>(p) - 32768u)) * k15;
                break;
            case SampleFormat::U32:
                out[i] = static_cast<float>(static_cast<std::int32_t>(input_read_le<std::uint32_t>(p) - 2147483648u)) * k31;
                break;
            case SampleFormat::F32: out[i] = input_read_le<float>(p); break;
            case SampleFormat::F64: out[i] = static_cast<float>(input_read_le<double>(p)); break;
            default: break;
        }
    }
    return out;
}

CaptureMsg stream_error_message(const AudioError& error) {
    // Only a lost device or an invalidated stream is marked fatal; other errors are still
    // reported, with the flag false.
    const bool fatal = error.kind == AudioErrorKind::device_not_available || error.kind == AudioErrorKind::stream_invalidated;
    return CaptureMsg{capture_msg::StreamError{error.display(), fatal}};
}

OpenCaptureResult open_capture_input(AudioInputContext& context, const std::optional<std::string>& device_id,
                                     CaptureSender capture_tx, StartPhaseLog& phase_log) {
    if (!context.audio) return tl::unexpected(CaptureOpenError::no_device());
    std::optional<PreparedStandbyInput> standby;
    {
        // Swapping with an empty optional takes the standby and clears the slot in one step, so
        // two openers cannot get the same stream. The lock ends here, before the claim, which may
        // wait for a first buffer.
        std::lock_guard lock(context.standby_mutex);
        standby.swap(context.standby);
    }
    if (standby) {
        // The sender is not moved here, because the fresh open below still needs it when the claim
        // yields nothing.
        auto claimed = claim_standby_input(context, std::move(*standby), device_id, capture_tx, phase_log);
        if (claimed) return std::move(*claimed);
    }
    return open_fresh_input(context, device_id, std::move(capture_tx), phase_log);
}

OpenCaptureResult open_fresh_input(AudioInputContext& context, const std::optional<std::string>& device_id,
                                   CaptureSender capture_tx, StartPhaseLog& phase_log) {
    auto result = open_fresh_attempt(context, device_id, std::move(capture_tx), phase_log);
    if (result || result.error().kind != CaptureOpenError::Kind::Failed) return result;
    // After a general failure, an empty device list turns the error into "no device". If the
    // listing itself fails, or finds endpoints, the original error stands.
    auto endpoints = context.audio->capture_endpoints();
    if (endpoints && endpoints->empty()) {
        log::info("[recording] start failed and no input device is listed: {}", result.error().text);
        return tl::unexpected(CaptureOpenError::no_device());
    }
    return result;
}

std::vector<MicrophoneInfo> list_input_devices(AudioInputContext& context) {
    if (!context.audio) return {};
    const auto default_id = default_input_device_id(context);
    auto endpoints = context.audio->capture_endpoints();
    if (!endpoints) {
        log::warn("[recording] listing input devices failed: {}", endpoints.error().display());
        return {};
    }
    std::vector<MicrophoneInfo> list;
    for (const auto& device : *endpoints) {
        // Without an endpoint id the microphone id would be a bare prefix that names no device.
        if (device.endpoint_id.empty()) continue;
        MicrophoneInfo info;
        info.id = microphone_id_of(context, device);
        info.name = device.name.empty() ? device.endpoint_id : device.name;
        // Both ids come from microphone_id_of, so they compare directly; without a known default,
        // no entry is marked.
        info.is_default = default_id && *default_id == info.id;
        list.push_back(std::move(info));
    }
    // Moves the default to the front and keeps the server's order for the rest: A, B, C with C as
    // default becomes C, A, B.
    std::stable_partition(list.begin(), list.end(), [](const MicrophoneInfo& m) { return m.is_default; });
    return list;
}

// A null audio pointer is accepted: opening then reports no device and the list is empty.
AudioInputContextPtr make_audio_input_context(std::shared_ptr<platform::AudioInput> audio) {
    auto context = std::make_shared<AudioInputContext>();
    context->audio = std::move(audio);
    return context;
}

CaptureServicePtr make_capture_service(const AudioInputContextPtr& context) {
    // Both closures hold the shared context, so it lives as long as either does. The releaser
    // passes on the shared pointer itself because its work continues on the standby thread.
    InputOpener opener = [context](const std::optional<std::string>& device_id, CaptureSender tx,
                                   StartPhaseLog& log) { return open_capture_input(*context, device_id, std::move(tx), log); };
    InputReleaser releaser = [context](CaptureInputPtr input) { release_capture_input(context, std::move(input)); };
    auto service = std::make_shared<CaptureService>(std::move(opener), std::move(releaser));
    service->input_context = context;
    return service;
}

}  // namespace qvx::infrastructure::audio
