/*
 * Guards a single slot with a generation number that serves as the ticket of its content; a store
 * or a take raises it, so older ids stop matching.
 */
#include "infrastructure/clipboard/pending_paste.hpp"

#include "core/log.hpp"

namespace qvx::infrastructure::clipboard {

std::uint64_t store_pending_paste(PendingPasteStore& store, PendingPaste paste) {
    std::lock_guard lock(store.lock);
    // fetch_add returns the old value: a first store gets id 1, and taking it moves the generation
    // to 2.
    const std::uint64_t id = store.generation.fetch_add(1) + 1;
    store.pending = std::move(paste);
    return id;
}

std::optional<PendingPaste> take_pending_paste(PendingPasteStore& store) {
    std::lock_guard lock(store.lock);
    store.generation.fetch_add(1);
    std::optional<PendingPaste> taken = std::move(store.pending);
    // A moved-from optional still has a value, so without this the slot would look occupied.
    store.pending.reset();
    return taken;
}

bool is_pending_paste_current(PendingPasteStore& store, std::uint64_t id) {
    std::lock_guard lock(store.lock);
    return store.pending.has_value() && store.generation.load() == id;
}

void finish_pending_paste(const std::shared_ptr<ClipboardService>& service, PendingPaste paste) {
    if (!service) return;
    if (paste.restore_clipboard) {
        if (!paste.backup) return;
        const std::optional<std::string> now = read_clipboard_text(*service);
        // A failed read counts as a change: the backup is dropped and the clipboard left alone.
        if (now && clipboard_texts_equal(*now, paste.text)) {
            restore_clipboard(*service, std::move(*paste.backup));
        } else {
            log::info("[paste_trigger] the clipboard changed during the wait — the user's copy is kept");
        }
    } else if (paste.auto_clear_seconds > 0) {
        schedule_clipboard_auto_clear(service, paste.text, paste.auto_clear_seconds);
    }
}

}  // namespace qvx::infrastructure::clipboard
