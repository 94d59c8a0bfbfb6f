/*
 * Turns an accepted trigger into a callback on a detached thread of its own, so the input thread
 * does not wait for the work. dispatch_trigger applies the rate limit and picks the pause check
 * while it has the state; run_trigger_thread then needs only its copies. Escape actions take the
 * shorter path through spawn_escape_dispatch.
 */
#include "infrastructure/hotkeys/trigger_dispatch.hpp"

#include <thread>

#include "core/log.hpp"

namespace qvx::infrastructure::hotkeys {

namespace {

thread_local std::optional<bool> t_dispatch_hint;

bool is_class_two(std::string_view id) {
    return id == kPlDismissId || id == kChatDismissId || id == kRecordingCancelId || id == kProcessingCancelId ||
           id == kPasteTriggerCancelId || id == kAudioPreviewDismissId || id == kResultOverlayDismissId;
}

void start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        // The trigger is lost in this case, and the rate limit still counts it.
        log::error("[hotkeys] failed to start the trigger thread: {}", e.what());
    }
}

}  // namespace

std::optional<bool> current_dispatch_hint() { return t_dispatch_hint; }

int classify_trigger_id(const HotkeyStateData& state, const std::optional<std::string>& id) {
    if (!id) return 0;
    // Tested first, so a dictation action's hotkey gets past the pause while a recording runs and
    // can still reach the callback.
    if (state.recording_cancel_active && state.dictation_action_ids.count(*id)) return 3;
    if (*id == kPauseId) return 1;
    if (is_class_two(*id)) return 2;
    return 0;
}

void dispatch_trigger(HotkeyStateData& state, const DispatchContext& ctx, const std::optional<std::string>& id,
                      std::optional<bool> hint) {
    const auto now = ctx.clock->monotonic_now();
    if (state.last_fire) {
        const bool backwards = now < *state.last_fire;
        const auto elapsed = backwards ? Clock::Duration::zero() : now - *state.last_fire;
        // A suppressed trigger does not move last_fire, so steady pressing cannot extend the
        // block.
        if (backwards || elapsed < kTriggerRateLimit) {
            log::info("Trigger suppressed (hard rate limit, elapsed={}ms)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            return;
        }
    }
    state.last_fire = now;
    log::debug("dispatch_trigger: firing (action_id={})", id ? *id : std::string("None"));
    std::shared_ptr<TriggerPauseState> pause;
    // Only class 0 is held back by a pause; the pause hotkey must work while paused.
    if (classify_trigger_id(state, id) == 0) pause = ctx.pause;
    start_thread([id, callback = ctx.callback, pause, hint] { run_trigger_thread(id, callback, pause, hint); });
}

void run_trigger_thread(const std::optional<std::string>& id, const TriggerCallbackPtr& callback,
                        const std::shared_ptr<TriggerPauseState>& pause, std::optional<bool> hint) {
    if (pause) {
        std::optional<PauseReason> reason;
        if (pause->manual.load()) {
            reason = PauseReason::Manual;
        } else if (auto automatic = evaluate_trigger_pause(*pause)) {
            reason = automatic->reason;
        }
        if (reason) {
            log::info("[trigger_pause] blocked slot={} reason={}", id ? *id : std::string(kMainTriggerLogId),
                      pause_reason_log_name(*reason));
            return;
        }
    }
    // Visible through current_dispatch_hint only on this thread and only during the callback.
    t_dispatch_hint = hint;
    if (callback && *callback) (*callback)(id);
    t_dispatch_hint.reset();
}

// Skips the rate limit, the pause check and the hint.
void spawn_escape_dispatch(const TriggerCallbackPtr& callback, const std::string& reserved_id) {
    start_thread([callback, reserved_id] {
        if (callback && *callback) (*callback)(std::optional<std::string>(reserved_id));
    });
}

}  // namespace qvx::infrastructure::hotkeys
