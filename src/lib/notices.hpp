#pragma once
// The "action-error" notices: their payload, the queue that holds the ones
// raised before the front end is ready, and the two native listeners
// ("show-window", "action-error").
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_handle.hpp"

namespace qvx::lib {

using ordered_json = nlohmann::ordered_json;

// {"message", "action_id": "", "bring_to_front": true, "level": "warning"}
ordered_json make_startup_notice(const std::string& message);

struct StartupNoticeQueue {
    bool ready = false;  // set once by startup_notices_ready, never cleared
    std::vector<ordered_json> pending;
};

// The queue under its lock (a lock that failed elsewhere still gives access).
struct StartupNoticeLock {
    std::unique_lock<std::mutex> lock;
    StartupNoticeQueue& queue;
};
StartupNoticeLock lock_startup_notices();

// Emits the notice as "action-error" when the front end is ready, else queues it.
void emit_or_queue_action_error(state::AppHandle& app, const ordered_json& notice);

// A later save succeeded: the notices that changes are not kept (category "save") go,
// those still queued at once, the shown ones through "save-recovered" to the windows.
void clear_save_notices(state::AppHandle& app);

// Marks the queue ready and emits every waiting notice, in order. Replies null.
void startup_notices_ready(state::AppHandle& app);

// Emits a named event with a JSON payload to all windows; the native listeners
// hear it as they hear the pages' events. A failed emit is dropped.
void emit_json_event(state::AppHandle& app, const std::string& event, const ordered_json& payload);

// The native listeners, for events from pages and from the native side alike.
void on_show_window_event(state::AppHandle& app);
void on_action_error_event(state::AppHandle& app, const ordered_json& payload);
// Routes an event to its listener; other events are ignored.
void handle_native_event(state::AppHandle& app, const std::string& event, const ordered_json& payload);
// The "startup-phases" event of the main page: its start phases as timing lines.
void note_page_start_phases(const ordered_json& payload);

// The notice shown when a paste was left undone because the hotkey keys were still held.
void notify_wayland_paste_keys_held(const state::AppHandlePtr& app);

// Back to a fresh process: not ready, nothing pending.
void reset_startup_notices();

}  // namespace qvx::lib
