/*
 * Wraps a clipboard reader in its lockable slot and implements the in-memory clipboard. Setters
 * store values that the reads hand back as copies, all guarded by one mutex, so calls may come
 * from several threads. Each call locks by itself; setting text and then an image is two steps,
 * and a reader may see the state between them.
 */
#include "application/delivery/clipboard_reader.hpp"

namespace qvx::application::delivery {

std::shared_ptr<ClipboardReaderSlot> make_clipboard_reader_slot(ClipboardReaderPtr reader) {
    return std::make_shared<ClipboardReaderSlot>(kClipboardReaderLockPrefix, std::move(reader));
}

void InMemoryClipboardReader::set_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}
void InMemoryClipboardReader::set_action_input(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    action_input_ = std::move(text);
}
void InMemoryClipboardReader::set_image(std::optional<ClipboardImage> image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}
void InMemoryClipboardReader::set_html(std::optional<std::string> html) {
    std::lock_guard lock(mutex_);
    html_ = std::move(html);
}
void InMemoryClipboardReader::set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
}
int InMemoryClipboardReader::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

Result<std::string> InMemoryClipboardReader::read_text() {
    std::lock_guard lock(mutex_);
    // Counted before the busy check, so failed reads are included in reads().
    ++reads_;
    if (busy_) return fail(kClipboardBusyText);
    return text_;
}
Result<std::string> InMemoryClipboardReader::read_action_input() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (busy_) return fail(kClipboardBusyText);
    // Only an unset input falls back to the text; an input set to empty text is returned empty. It
    // reads text_ directly because read_text would lock the non-recursive mutex again.
    return action_input_.value_or(text_);
}
Result<std::optional<ClipboardImage>> InMemoryClipboardReader::read_image() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (busy_) return fail(kClipboardBusyText);
    return image_;
}
std::optional<std::string> InMemoryClipboardReader::read_html() {
    std::lock_guard lock(mutex_);
    // This read has no error to return, so busy looks the same as having no HTML, and it is not
    // counted.
    if (busy_) return std::nullopt;
    return html_;
}

}  // namespace qvx::application::delivery
