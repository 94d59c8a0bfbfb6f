/*
 * Turns a failed action run into two separate reports: an "action-error" event for the windows and
 * a notice shown on a thread of its own. Both go through replaceable hooks, an event sink and a
 * notice presenter, that share one mutex. A hook is copied under the lock and called after the
 * lock is released. Without a sink an event goes straight to the platform's windows; without a
 * presenter a notice is written to the log.
 */
#include "application/action_orchestrator/action_error.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace qvx::application::action_orchestrator {

namespace {

// Held only while a hook is copied or replaced, not while one runs, so a sink or presenter may
// itself set a hook or report another error without a deadlock.
std::mutex g_hooks_mutex;
ActionEventSink g_event_sink;
NoticePresenter g_presenter;

// Returns a copy, so a concurrent set_action_event_sink cannot destroy the function while the
// caller is running it.
ActionEventSink event_sink() {
    std::lock_guard lock(g_hooks_mutex);
    return g_event_sink;
}

NoticePresenter presenter() {
    std::lock_guard lock(g_hooks_mutex);
    return g_presenter;
}

// The notice thread: never joined; it keeps its own copies of the handle and the text.
void start_notice_thread(const state::AppHandlePtr& app, std::string text, bool flag) {
    // Picked on the caller's thread: a presenter set later does not change a notice that is
    // already under way.
    NoticePresenter show = presenter();
    try {
        // Everything is captured by value because the detached thread may outlive the caller. The
        // catch below covers only a thread that cannot be started; a presenter must not let an
        // exception escape, since that would end the process.
        std::thread([app, text = std::move(text), flag, show = std::move(show)] {
            if (show) {
                show(app, text, flag);
            } else {
                log::info("[notice] {}", text);
            }
        }).detach();
    } catch (const std::exception& e) {
        log::warn("[notice] could not start the notice thread: {}", e.what());
    }
}

}  // namespace

// The switch has no default, so a compiler can point out a newly added kind; the last return
// serves only values outside the enumeration.
std::string_view error_code_text(ActionNoticeKind kind) {
    switch (kind) {
        case ActionNoticeKind::KeyringLocked: return "keyring_locked";
        case ActionNoticeKind::MicrophoneDenied: return "microphone_denied";
        case ActionNoticeKind::DictationRunning: return "dictation_running";
        case ActionNoticeKind::Cancelled: return "cancelled";
    }
    return "cancelled";
}

std::string_view action_error_category(ActionErrorKind kind) { return domain::action_error_kind_name(kind); }

std::string_view action_error_kind_variant_name(ActionErrorKind kind) {
    switch (kind) {
        case ActionErrorKind::MissingConfig: return "MissingConfig";
        case ActionErrorKind::EmptyInput: return "EmptyInput";
        case ActionErrorKind::ClipboardBusy: return "ClipboardBusy";
        case ActionErrorKind::CapabilityMismatch: return "CapabilityMismatch";
        case ActionErrorKind::AuthMissing: return "AuthMissing";
        case ActionErrorKind::KeyringLocked: return "KeyringLocked";
        case ActionErrorKind::ProviderError: return "ProviderError";
        case ActionErrorKind::ProviderUnavailable: return "ProviderUnavailable";
        case ActionErrorKind::ApiLimitError: return "ApiLimitError";
        case ActionErrorKind::Unknown: return "Unknown";
        case ActionErrorKind::MicrophoneDenied: return "MicrophoneDenied";
        case ActionErrorKind::DictationRunning: return "DictationRunning";
        case ActionErrorKind::Cancelled: return "Cancelled";
    }
    return "Unknown";
}

// Written as a list of exceptions: a kind added later brings the window forward unless it is named
// here.
bool bring_to_front_for(ActionErrorKind kind) {
    return kind != ActionErrorKind::EmptyInput && kind != ActionErrorKind::ClipboardBusy;
}

nlohmann::ordered_json action_error_notice(const std::string& message, const std::string& action_id,
                                           const std::string& category, const std::string& level,
                                           bool bring_to_front, std::optional<ActionNoticeKind> kind) {
    nlohmann::ordered_json notice = nlohmann::ordered_json::object();
    notice["message"] = message;
    notice["action_id"] = action_id;
    notice["category"] = category;
    notice["level"] = level;
    notice["bring_to_front"] = bring_to_front;
    // The key is present even without a kind, so a listener can read it without testing for it
    // first.
    notice["kind"] = kind ? nlohmann::ordered_json(std::string(error_code_text(*kind))) : nlohmann::ordered_json();
    return notice;
}

void set_action_event_sink(ActionEventSink sink) {
    std::lock_guard lock(g_hooks_mutex);
    g_event_sink = std::move(sink);
}

void emit_action_event(state::AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
    // A sink replaces the broadcast below rather than adding to it, so an installed sink has to
    // reach the windows itself.
    if (auto sink = event_sink()) {
        sink(app, event, payload);
        return;
    }
    // The result is dropped on purpose: callers are often already reporting a failure and have
    // nothing to do about a second one.
    if (app.platform.windows) (void)app.windows().emit_all(event, payload);
}

void emit_action_error(state::AppHandle& app, const std::string& message, const std::string& action_id,
                       const std::string& category, const std::string& level, bool bring_to_front,
                       std::optional<ActionNoticeKind> kind) {
    emit_action_event(app, "action-error",
                      action_error_notice(message, action_id, category, level, bring_to_front, kind));
}

void set_notice_presenter(NoticePresenter p) {
    std::lock_guard lock(g_hooks_mutex);
    g_presenter = std::move(p);
}

void report_action_error(const state::AppHandlePtr& app, const std::string& message, const std::string& action_id,
                         const std::string& category, bool bring_to_front, std::optional<ActionNoticeKind> kind) {
    // Level and flag both follow from bring_to_front: true gives "error" and a notice flag of
    // false, false gives "warning" and true. A null handle skips the event, but the notice thread
    // still starts and passes the null handle to the presenter.
    if (app) emit_action_error(*app, message, action_id, category, bring_to_front ? "error" : "warning",
                               bring_to_front, kind);
    start_notice_thread(app, message, !bring_to_front);
}

void show_refusal_notice(const state::AppHandlePtr& app, const std::string& text) {
    start_notice_thread(app, text, true);
}

}  // namespace qvx::application::action_orchestrator
