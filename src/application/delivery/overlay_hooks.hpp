#pragma once
// What the action runs ask of the overlay windows: the processing state of the
// recording overlay, the result pop-up, the paste-trigger overlay and the hiding
// of earlier results. The overlay layer installs its implementation once at
// start-up (set_overlay_hooks); until then every show is only logged and fails
// softly, so a run still delivers by clipboard and records its history.
//
// RESULT_POPUP_HOLD lives here too: the count of runs about to present a result
// in an overlay, which the notice display consults.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "domain/ai_provider.hpp"
#include "state/app_handle.hpp"

namespace qvx::application::delivery {

// What the result pop-up shows for one run.
struct ResultOverlayRequest {
    std::string result_text;
    std::string input_text;
    std::string position;     // the action's overlay_position ("cursor", "upper_left", ...)
    std::string timer_style;  // the action's overlay_timer_style
    std::uint32_t duration_secs = 0;
    std::optional<domain::TokenUsage> token_usage;
    double response_duration_secs = 0;
    std::optional<std::string> connection_id;
};

// What the result chat opens on.
struct ResultChatRequest {
    std::string conversation_id;
    std::string result_text;
    std::string action_label;
    std::string position;
    std::string timer_style;
    std::uint32_t duration_secs = 0;
    bool sidebar = false;
    bool holds_result = false;  // the result waits for its paste trigger
};

// Which of the program's own windows a click landed in (the cursor against each
// window's outer rectangle; parked and hidden windows hold no point).
struct OwnWindowsAtCursor {
    bool paste_trigger = false;
    bool prompt_library = false;
    bool result_or_preview = false;  // the result pop-up or the audio preview
    bool chat = false;
    bool main = false;  // the main window, not minimised
};

// The focus and visibility of the main window and the chat overlay.
struct OwnWindowsFocus {
    bool main_focused = false;
    bool main_minimized_or_hidden = false;
    bool chat_focused = false;
    bool chat_hidden = false;
};

struct OverlayHooks {
    // The recording overlay in its processing state at (x, y), physical screen pixels.
    std::function<void(const state::AppHandlePtr& app, double x, double y)> show_processing;
    // Hides the recording overlay and switches the processing-cancel hotkey off.
    std::function<void(const state::AppHandlePtr& app)> hide_processing;
    // The result pop-up; waits for its show handshake.
    std::function<Result<void>(const state::AppHandlePtr& app, const ResultOverlayRequest& request)> show_result;
    // Hides the result pop-up unless it was asked to stay, and the chat overlay a run opened.
    std::function<void(const state::AppHandlePtr& app)> hide_previous_results;
    // Hides the chat overlay when the one opened last is still current; whether it did.
    std::function<bool(const state::AppHandlePtr& app)> hide_chat_if_current;
    // The paste-trigger overlay with its message and countdown for the pending paste `pending_id`.
    std::function<void(const state::AppHandlePtr& app, const std::string& message, std::uint32_t countdown_secs,
                       std::uint64_t pending_id)>
        show_paste_trigger;
    // The result chat: the chat overlay on a new conversation holding the result.
    std::function<Result<void>(const state::AppHandlePtr& app, const ResultChatRequest& request)> show_result_chat;
    // Hides the paste-trigger overlay (stops its countdown).
    std::function<void(const state::AppHandlePtr& app)> hide_paste_trigger;
    // Where the cursor is among the program's own windows.
    std::function<OwnWindowsAtCursor(const state::AppHandlePtr& app)> own_windows_at_cursor;
    // The main window's and the chat overlay's focus and visibility now.
    std::function<OwnWindowsFocus(const state::AppHandlePtr& app)> own_windows_focus;
    // Gives the focus back to the window remembered when the paste-trigger overlay showed.
    std::function<void(const state::AppHandlePtr& app)> focus_paste_target;
};

// Replaces the hooks; an empty member keeps the logging default.
void set_overlay_hooks(OverlayHooks hooks);
// The installed hooks, every member callable.
OverlayHooks overlay_hooks();

// The paste-trigger overlay calls this when its countdown ran out for the pending
// paste `pending_id`; the deferred-paste code installs the handler (it cancels the
// paste when it is still the current one and shows the expired notice).
using PendingPasteExpiryHandler = std::function<void(const state::AppHandlePtr& app, std::uint64_t pending_id)>;
void set_pending_paste_expiry_handler(PendingPasteExpiryHandler handler);
void pending_paste_expired(const state::AppHandlePtr& app, std::uint64_t pending_id);

// RESULT_POPUP_HOLD: raised by a run about to show a result pop-up, released after.
class ResultPopupHold {
public:
    void raise();
    // Lowers by one (never below 0) and wakes the waiters.
    void release();
    std::uint64_t value() const;
    // Waits until the count is 0 or `timeout` passes; whether it is 0.
    bool wait_until_clear(std::chrono::milliseconds timeout);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

ResultPopupHold& result_popup_hold();

}  // namespace qvx::application::delivery
