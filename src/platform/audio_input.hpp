#pragma once
// Microphones and capture streams of the sound server. The Linux backend speaks
// PulseAudio (which PipeWire desktops serve through pipewire-pulse); tests use the
// scripted fake. Everything here is an operating-system call; the rules about which
// device a recording uses, the conversion of samples and the reuse of a prepared
// stream live in infrastructure/audio.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qvx::platform {

// The sample formats a device may report, in this order.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of a format (0 for the formats no buffer is ever delivered in).
std::size_t sample_format_bytes(SampleFormat format);

enum class AudioErrorKind {
    device_busy,
    route_changed,
    device_not_available,
    host_unavailable,
    invalid_argument,
    permission_denied,
    realtime_denied,
    resource_exhausted,
    stream_invalidated,
    unsupported_config,
    unsupported_operation,
    xrun,
    backend_specific,
    other,
};

struct AudioError {
    AudioErrorKind kind = AudioErrorKind::other;
    std::optional<std::string> message;
    // The message when there is one, else the sentence of the kind.
    std::string display() const;
};
std::string_view audio_error_sentence(AudioErrorKind kind);

template <typename T>
using AudioResult = tl::expected<T, AudioError>;

// One capture endpoint. `endpoint_id` is the sound server's own name of the device
// (a PulseAudio source name); `follows_default` marks the handle of the default
// device, whose streams move with the server's default source.
struct AudioDevice {
    std::string endpoint_id;
    std::string name;
    bool follows_default = false;
    // The bus the device hangs on as the server reports it ("usb", "bluetooth", "pci"…); empty: unknown.
    std::string bus;
};

struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

// One buffer of interleaved samples in the stream's format. Runs on the stream's
// own thread: it must not wait.
using InputDataCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
using InputErrorCallback = std::function<void(const AudioError& error)>;

// A capture stream. Built streams deliver nothing until played. Destroying it
// stops delivery, ends its thread (waited for unless destroyed on that thread) and
// releases both callbacks.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual AudioResult<void> play() = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // The prefix of microphone ids of this host ("pulse").
    virtual std::string_view host_name() const = 0;
    // The current default capture device as a handle that follows the default; none without one.
    virtual std::optional<AudioDevice> default_input_device() = 0;
    // The active capture endpoints (no monitors of outputs) in the server's order.
    virtual AudioResult<std::vector<AudioDevice>> capture_endpoints() = 0;
    // The active endpoint whose id equals `endpoint_id` byte for byte.
    virtual std::optional<AudioDevice> input_device_by_id(std::string_view endpoint_id) = 0;
    virtual AudioResult<StreamConfig> default_input_config(const AudioDevice& device) = 0;
    // A stream asking for low latency (20 ms fragments).
    virtual AudioResult<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                             const StreamConfig& config,
                                                                             InputDataCallback on_data,
                                                                             InputErrorCallback on_error) = 0;
};

}  // namespace qvx::platform
