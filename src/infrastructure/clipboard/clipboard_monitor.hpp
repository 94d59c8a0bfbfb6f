#pragma once
// The clipboard monitor: a thread, "clipboard-monitor", that sleeps until the
// clipboard's owner changes (the platform's change listener, the X11 XFixes
// selection notices) or the program wakes it after an own write. On each change it
// takes a ClipboardSnapshot for the front end's preview, emits "clipboard-changed",
// and records text and picture changes in the in-memory history while the
// clipboard history is on. Own writes, an action's selection grab, content its
// owner marked secret (x-kde-passwordManagerHint), secret-looking texts and
// repeats of the newest entry stay out of the history.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "infrastructure/clipboard/clipboard_service.hpp"
#include "infrastructure/clipboard/clipboard_snapshot.hpp"
#include "infrastructure/catalogs/history_store.hpp"

namespace qvx::infrastructure::clipboard {

inline constexpr std::string_view WELCOME_TEXT =
    "Your clipboard is ready. Ctrl+C any text or type to transform it with AI.";
inline constexpr std::size_t kMaxKeptFullImageBytes = 33'558'528;
inline constexpr std::chrono::seconds kAutoCopyGrabWindow{9};

// The full-size pictures of clipboard-history entries, newest first.
struct FullImageStore {
    std::mutex lock;
    std::deque<std::pair<std::string, std::string>> images;  // (entry id, image bytes)
};

struct ClipboardMonitorContext {
    std::shared_ptr<ClipboardService> service;
    std::shared_ptr<Guarded<config::SettingsSchema>> settings;
    std::shared_ptr<catalogs::HistorySlot> history;
    // Sends an event with an empty text to every window ("clipboard-changed", "history-changed").
    std::function<void(const std::string& event)> emit;
};

// The snapshot of what the clipboard holds now. With `seed`, an empty clipboard gets
// the welcome text (an ordinary own write) and its snapshot.
ClipboardSnapshot capture_clipboard_snapshot(ClipboardService& service, bool seed);
// make_text_snapshot, but keeping the full text of every text longer than the preview.
ClipboardSnapshot make_document_text_snapshot(const std::string& text);
// The front end's form: "content_type", "preview", "char_count", "full_text", absent ones left out.
nlohmann::ordered_json clipboard_snapshot_to_json(const ClipboardSnapshot& snapshot);

// An API key of a known provider or a JSON Web Token anywhere in the text.
bool looks_like_secret(std::string_view text);

class ClipboardMonitor {
public:
    ClipboardMonitor();
    ClipboardMonitor(ClipboardMonitor&&) noexcept;
    ClipboardMonitor& operator=(ClipboardMonitor&&) noexcept;
    ~ClipboardMonitor();

    // Seeds the snapshot, remembers the change count, clears the own-write count and,
    // with `run_thread`, starts the thread (without it, tests drive handle_change).
    void start(ClipboardMonitorContext context, bool run_thread = true);
    // Sets the stop flag, wakes the thread and waits for it to end.
    void stop();
    bool running() const;
    // How often the thread woke up since start (each wake-up is one pass).
    std::uint64_t wakeups() const;

    // One pass: when the clipboard changed since the last one, handles that change.
    // True when there was a change.
    bool handle_change();

    std::optional<ClipboardSnapshot> last_snapshot() const;
    // The kept full-size picture of a history entry.
    std::optional<std::string> full_image(const std::string& entry_id) const;
    // Kept at the front, the queue cut back to `limit`; larger pictures are not kept.
    void keep_full_image(const std::string& entry_id, std::string bytes, std::size_t limit);
    // Before start: the snapshot the preview shows.
    void set_last_snapshot(ClipboardSnapshot snapshot);

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
    std::thread thread_;
};

// The program's own monitor, started by the set-up and stopped at exit and restart
// (callers take the application state's monitor slot lock around it).
ClipboardMonitor& program_clipboard_monitor();

}  // namespace qvx::infrastructure::clipboard
