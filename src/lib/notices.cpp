/*
 * Delivers named events to the pages and to the native listeners, and holds back error notices
 * until the front end is ready. emit_json_event is the common way out: it sends to all windows,
 * then calls handle_native_event with the same payload. The waiting notices sit in one
 * process-wide queue behind a mutex, which is held only while the queue is touched and released
 * before anything is emitted.
 */
#include "lib/notices.hpp"

#include "commands/overlays/overlay_show.hpp"
#include "core/log.hpp"
#include "core/start_timing.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "lib/service_seams.hpp"
#include "lib/windows.hpp"

namespace qvx::lib {

namespace {

struct QueueRecord {
    std::mutex mutex;
    StartupNoticeQueue queue;
};

// The static local is built on first use, which C++ makes thread-safe.
QueueRecord& queue_record() {
    static QueueRecord record;
    return record;
}

}  // namespace

ordered_json make_startup_notice(const std::string& message) {
    ordered_json notice = ordered_json::object();
    notice["message"] = message;
    notice["action_id"] = "";
    notice["bring_to_front"] = true;
    notice["level"] = "warning";
    return notice;
}

// Use the queue reference only while the returned object lives. The mutex is not recursive, so
// calling this again on the same thread before then would deadlock.
StartupNoticeLock lock_startup_notices() {
    auto& record = queue_record();
    return StartupNoticeLock{std::unique_lock<std::mutex>(record.mutex), record.queue};
}

void reset_startup_notices() {
    auto locked = lock_startup_notices();
    locked.queue = StartupNoticeQueue{};
}

void emit_or_queue_action_error(state::AppHandle& app, const ordered_json& notice) {
    {
        auto locked = lock_startup_notices();
        // Check and push share one lock with the hand-over in startup_notices_ready, so a notice
        // is either in the batch taken there or finds ready set; none is stranded.
        if (!locked.queue.ready) {
            locked.queue.pending.push_back(notice);
            return;
        }
    }
    emit_json_event(app, "action-error", notice);
}

void clear_save_notices(state::AppHandle& app) {
    {
        auto locked = lock_startup_notices();
        // The object test comes first because value() throws on other JSON types. A notice without
        // a category reads as "" and stays.
        std::erase_if(locked.queue.pending, [](const ordered_json& notice) {
            return notice.is_object() && notice.value("category", std::string()) == "save";
        });
        // Until the queue is ready its notices have not reached a page, so there is nothing to
        // take back.
        if (!locked.queue.ready) return;
    }
    log::info("A save succeeded again: the notices of unsaved changes are cleared");
    emit_json_event(app, "save-recovered", ordered_json::object());
}

void startup_notices_ready(state::AppHandle& app) {
    std::vector<ordered_json> taken;
    {
        auto locked = lock_startup_notices();
        locked.queue.ready = true;
        // The swap empties the queue under the lock and lets the emits run without it. A notice
        // raised meanwhile goes out directly and may overtake these.
        taken.swap(locked.queue.pending);
    }
    for (const auto& notice : taken) emit_json_event(app, "action-error", notice);
}

void emit_json_event(state::AppHandle& app, const std::string& event, const ordered_json& payload) {
    (void)app.windows().emit_all(event, payload);
    // Runs even when the emit failed, so an error notice can still bring the main window forward.
    handle_native_event(app, event, payload);
}

void on_show_window_event(state::AppHandle& app) { show_main_window(app); }

void on_action_error_event(state::AppHandle& app, const ordered_json& payload) {
    // A payload sent as text is read as JSON first.
    ordered_json value = payload;
    if (payload.is_string()) {
        // Parsing does not throw: invalid text gives a value that is no object, and the window is
        // shown.
        value = ordered_json::parse(payload.get_ref<const std::string&>(), nullptr, false);
    }
    if (value.is_object()) {
        auto it = value.find("bring_to_front");
        // Only a boolean false keeps the window back; a missing key or the text "false" does not.
        if (it != value.end() && it->is_boolean() && !it->get<bool>()) return;
    }
    show_main_window(app);
}

void handle_native_event(state::AppHandle& app, const std::string& event, const ordered_json& payload) {
    if (event == "show-window") {
        on_show_window_event(app);
    } else if (event == "action-error") {
        on_action_error_event(app, payload);
    } else if (event == "overlay-ready") {
        commands::overlays::overlay_ready_received(payload);
    } else if (event == "startup-phases") {
        note_page_start_phases(payload);
    } else if (event == "regex-helper-apply") {
        // The helper chat hands a pattern to the editor in the main window, which answers the chat.
        (void)app.windows().emit_to("main", event, payload);
    } else if (event == "regex-helper-applied") {
        (void)app.windows().emit_to("chat-overlay", event, payload);
    }
}

// The main page's own start phases, timed on the wall clock, join the start-up timing lines.
void note_page_start_phases(const ordered_json& payload) {
    if (!payload.is_array()) return;
    std::size_t taken = 0;
    for (const auto& entry : payload) {
        // Skipped entries count too, so at most 32 are examined however long the page's list is.
        if (++taken > 32) break;
        if (!entry.is_object()) continue;
        auto phase = entry.find("phase");
        auto at = entry.find("at");
        if (phase == entry.end() || !phase->is_string() || at == entry.end() || !at->is_number()) continue;
        const auto& name = phase->get_ref<const std::string&>();
        if (name.empty() || name.size() > 64) continue;
        start_timing::mark_start_phase_at_epoch("page: " + name, at->get<double>());
    }
}

void notify_wayland_paste_keys_held(const state::AppHandlePtr& app) {
    std::string text = infrastructure::locale::translate_key("platform.wayland_paste_keys_held");
    std::weak_ptr<state::AppHandle> weak = app;
    // The task may run after the handle is gone, so it owns its text and drops the notice in that
    // case.
    auto task = [weak, text] {
        if (auto app = weak.lock()) show_notice(app, text);
    };
    if (app->runtime) {
        app->runtime->spawn(task);
    } else {
        // Without a runtime the notice is shown on the caller's own thread.
        task();
    }
}

}  // namespace qvx::lib
