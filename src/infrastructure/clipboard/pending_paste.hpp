#pragma once
// The one finished result that waits for its paste trigger (Enter, a click or a
// hotkey). Storing and taking both raise the generation; the generation right
// after a store identifies that pending paste, so a countdown or a click check
// can tell that it was replaced without holding a lock across its waits.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "infrastructure/clipboard/clipboard_paste.hpp"

namespace qvx::infrastructure::clipboard {

struct PendingPaste {
    std::string text;
    std::optional<ClipboardBackup> backup;
    std::uint32_t auto_clear_seconds = 0;
    bool auto_enter = false;
    // Put the backup back after the paste (else the result stays on the clipboard).
    bool restore_clipboard = false;
};

struct PendingPasteStore {
    std::mutex lock;  // the pending paste lock: held only for a store or a take
    std::optional<PendingPaste> pending;
    std::atomic<std::uint64_t> generation{0};
    // Serialises the clearing and cancelling paths; always taken before `lock`.
    std::mutex paste_lock;
};

// Replaces whatever waited (dropped without any clipboard action); the new id.
std::uint64_t store_pending_paste(PendingPasteStore& store, PendingPaste paste);
// Raises the generation and empties the slot; what it held.
std::optional<PendingPaste> take_pending_paste(PendingPasteStore& store);
// The slot holds a pending paste and the generation still equals id.
bool is_pending_paste_current(PendingPasteStore& store, std::uint64_t id);
// Ends a pending paste without pasting: with restore, the backup comes back only
// while the clipboard still holds the result; without, the auto-clear is scheduled.
void finish_pending_paste(const std::shared_ptr<ClipboardService>& service, PendingPaste paste);

}  // namespace qvx::infrastructure::clipboard
