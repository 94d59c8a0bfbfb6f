/*
 * Maps sample formats and audio error kinds to fixed names, byte sizes and sentences. The
 * functions keep no state, and the views they return point at string literals, so they stay valid
 * for the whole run. An AudioError uses the sentence table only when it carries no message of its
 * own.
 */
#include "platform/audio_input.hpp"

namespace qvx::platform {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I24: return "i24";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U24: return "u24";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
        case SampleFormat::DsdU8: return "dsdu8";
        case SampleFormat::DsdU16: return "dsdu16";
        case SampleFormat::DsdU32: return "dsdu32";
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return "?";
}

// Gives 0 for the 24-bit, 64-bit integer and DSD formats, so a caller must rule out 0 before
// dividing a byte count by it. For the others, bytes divided by this size and by the channel count
// gives frames: 1920 bytes of F32 stereo are 1920 / 4 / 2 = 240.
std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
        default: return 0;
    }
}

std::string_view audio_error_sentence(AudioErrorKind kind) {
    // There is no default case, so a compiler that checks enum switches can point out a new kind
    // without a sentence.
    switch (kind) {
        case AudioErrorKind::device_busy:
            return "The requested device is temporarily busy. Another application or stream may be using it.";
        case AudioErrorKind::route_changed:
            return "The audio route changed. The stream was automatically rerouted to a different device.";
        case AudioErrorKind::device_not_available:
            return "The requested audio device is not available. It may have been disconnected.";
        case AudioErrorKind::host_unavailable:
            return "The requested audio host is not available. The subsystem or daemon may not be installed or "
                   "running.";
        case AudioErrorKind::invalid_argument: return "Invalid input or argument.";
        case AudioErrorKind::permission_denied: return "Permission denied. Grant the required access and retry.";
        case AudioErrorKind::realtime_denied:
            return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency "
                   "or glitches under load.";
        case AudioErrorKind::resource_exhausted:
            return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
        case AudioErrorKind::stream_invalidated: return "The stream configuration is no longer valid and must be rebuilt.";
        case AudioErrorKind::unsupported_config:
            return "The requested stream configuration is not supported by the device.";
        case AudioErrorKind::unsupported_operation: return "The requested operation is not supported.";
        case AudioErrorKind::xrun: return "A buffer underrun or overrun occurred.";
        case AudioErrorKind::backend_specific: return "The audio backend returned an unclassified error.";
        case AudioErrorKind::other: return "An error occurred.";
    }
    // A value outside the enum reads the same as the kind "other".
    return "An error occurred.";
}

// The test is whether a message is present, not whether it has text: a present but empty message
// is shown as an empty string.
std::string AudioError::display() const { return message ? *message : std::string(audio_error_sentence(kind)); }

}  // namespace qvx::platform
