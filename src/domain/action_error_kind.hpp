/*
 * Turns a failure kind into a fixed lower-case text through one constexpr switch, so the text is
 * also available at compile time.
 */
#pragma once
// The category sent with "action-error": what kind of failure ended a run.
#include <string_view>

namespace qvx::domain {

enum class ActionErrorKind {
    MissingConfig,
    EmptyInput,
    ClipboardBusy,
    CapabilityMismatch,
    AuthMissing,
    KeyringLocked,
    ProviderError,
    ProviderUnavailable,
    ApiLimitError,
    Unknown,
    MicrophoneDenied,
    DictationRunning,
    Cancelled,
};

// The returned view points at a string literal, so it stays valid for the whole run.
constexpr std::string_view action_error_kind_name(ActionErrorKind kind) {
    // With no default label, a compiler that warns about unhandled enum values can report a kind
    // added without a text.
    switch (kind) {
        case ActionErrorKind::MissingConfig: return "missing_config";
        case ActionErrorKind::EmptyInput: return "empty_input";
        case ActionErrorKind::ClipboardBusy: return "clipboard_busy";
        case ActionErrorKind::CapabilityMismatch: return "capability_mismatch";
        case ActionErrorKind::AuthMissing: return "auth_missing";
        case ActionErrorKind::KeyringLocked: return "keyring_locked";
        case ActionErrorKind::ProviderError: return "provider_error";
        case ActionErrorKind::ProviderUnavailable: return "provider_unavailable";
        case ActionErrorKind::ApiLimitError: return "api_limit_error";
        case ActionErrorKind::Unknown: return "unknown";
        case ActionErrorKind::MicrophoneDenied: return "microphone_denied";
        case ActionErrorKind::DictationRunning: return "dictation_running";
        case ActionErrorKind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the list, such as 99 cast to the enum, which then shares the
    // text of Unknown.
    return "unknown";
}

}  // namespace qvx::domain
