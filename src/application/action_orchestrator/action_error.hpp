#pragma once
// The failure of an action run, its two classifications (the error kind, whose text is
// the "category" of "action-error", and the optional notice kind the front end reacts
// to), and the reports of the hotkey path: the "action-error" event and the notice.
//
// The notice itself belongs to the overlays. It is shown through a presenter set once at
// start-up (set_notice_presenter); until then a notice is only written to the log.
// Events go through an event sink (set_action_event_sink), by default straight to every
// window; start-up points it at the shell's emitter so the native "action-error"
// listener hears the event too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "domain/action_error_kind.hpp"
#include "state/app_handle.hpp"

namespace qvx::application::action_orchestrator {

using domain::ActionErrorKind;

// Sent as "kind" with "action-error"; absent is JSON null.
enum class ActionNoticeKind { KeyringLocked, MicrophoneDenied, DictationRunning, Cancelled };

// "keyring_locked", "microphone_denied", "dictation_running", "cancelled".
std::string_view error_code_text(ActionNoticeKind kind);
// The category text sent over the wire ("missing_config", ...).
std::string_view action_error_category(ActionErrorKind kind);
// The kind's name in log lines ("MissingConfig", ...).
std::string_view action_error_kind_variant_name(ActionErrorKind kind);
// The hotkey path brings the main window forward for every kind but empty input and a
// busy clipboard.
bool bring_to_front_for(ActionErrorKind kind);

struct ActionError {
    std::string message;  // finished text for the user, in the active language
    std::optional<std::string> connection_id;
    std::optional<std::string> provider_id;
    std::optional<std::string> input_text;
    std::optional<std::string> image_base64;
    ActionErrorKind kind = ActionErrorKind::Unknown;
};

inline ActionError action_error(std::string message, ActionErrorKind kind) {
    ActionError e;
    e.message = std::move(message);
    e.kind = kind;
    return e;
}

// {"message","action_id","category","level","bring_to_front","kind"}.
nlohmann::ordered_json action_error_notice(const std::string& message, const std::string& action_id,
                                           const std::string& category, const std::string& level,
                                           bool bring_to_front, std::optional<ActionNoticeKind> kind);

// (application, event name, payload): sends an event to every window.
using ActionEventSink =
    std::function<void(state::AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload)>;
void set_action_event_sink(ActionEventSink sink);
// Sends through the sink (a missing application does nothing).
void emit_action_event(state::AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload);

// Emits "action-error" to every window; a failed emit is ignored.
void emit_action_error(state::AppHandle& app, const std::string& message, const std::string& action_id,
                       const std::string& category, const std::string& level, bool bring_to_front,
                       std::optional<ActionNoticeKind> kind);

// (application, text, flag): shows a short notice; the flag is handed on to the pop-up
// at the cursor. Called on a notice thread of its own.
using NoticePresenter = std::function<void(const state::AppHandlePtr& app, const std::string& text, bool flag)>;
void set_notice_presenter(NoticePresenter presenter);

// "action-error" with level "error" (bring_to_front) or "warning", then a notice thread
// that shows the message with the flag !bring_to_front. Never fails; never waits.
void report_action_error(const state::AppHandlePtr& app, const std::string& message, const std::string& action_id,
                         const std::string& category, bool bring_to_front, std::optional<ActionNoticeKind> kind);
// A notice on a thread of its own (flag true), without "action-error".
void show_refusal_notice(const state::AppHandlePtr& app, const std::string& text);

}  // namespace qvx::application::action_orchestrator
