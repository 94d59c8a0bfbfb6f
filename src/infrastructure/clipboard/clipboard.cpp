/*
 * Reads and writes the system clipboard through service.clipboard, with one process-wide lock
 * around each access. Writes go through put, reads through read_with_retries, which sits out a
 * busy owner. Text and image writes also raise the internal_writes count beforehand, take it back
 * on failure and then wake the monitor; the HTML and file-list writers call put alone. The hash of
 * the last text written is kept under its own lock, and clear_clipboard_if_text_hash compares such
 * a hash with the current content before it empties the clipboard.
 */
#include "infrastructure/clipboard/clipboard.hpp"

#include "core/log.hpp"
#include "infrastructure/locale/siphash.hpp"

namespace qvx::infrastructure::clipboard {

// Not recursive: code holding it must not call put or the read functions here, which lock it
// themselves.
std::mutex CLIPBOARD_LOCK;

namespace {

using platform::ClipboardContent;
using platform::ClipboardFormat;
using platform::ReadStatus;
using platform::Selection;

// Drops a CR only when an LF follows, so a lone CR stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

Result<void> put(ClipboardService& service, const ClipboardContent& content) {
    if (!service.clipboard) return fail("no clipboard on this system");
    std::lock_guard lock(CLIPBOARD_LOCK);
    return service.clipboard->write(Selection::Clipboard, content);
}

// One read of a format with the retry budget; Busy only when every attempt was busy.
platform::ClipboardData read_with_retries(ClipboardService& service, Selection selection, ClipboardFormat format,
                                          int* attempts_out = nullptr) {
    platform::ClipboardData data;
    if (!service.clipboard) return data;
    for (int attempt = 1; attempt <= kClipboardReadAttempts; ++attempt) {
        // The pause falls between attempts and outside the lock, so other threads can use the
        // clipboard meanwhile. Five attempts mean at most four pauses, 80 ms in all.
        if (attempt > 1) service.time().sleep_for(kClipboardRetryPause);
        {
            std::lock_guard lock(CLIPBOARD_LOCK);
            data = service.clipboard->read(selection, format);
        }
        if (attempts_out) *attempts_out = attempt;
        if (data.status != ReadStatus::Busy) return data;
    }
    return data;
}

// Reads four bytes, highest first: 00 00 01 2C gives 300. The casts through unsigned char stop
// bytes from 0x80 up from being sign-extended. The caller must make sure that at + 3 is within the
// string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

}  // namespace

std::optional<ClipboardImage> clipboard_image_from_png(std::string png) {
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    // A PNG starts with the 8-byte signature, a 4-byte chunk length and the type "IHDR" at offset
    // 12, then width at 16 and height at 20, hence the minimum of 24 bytes. Nothing after the
    // header is checked.
    if (png.size() < 24 || png.compare(0, 8, signature, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    ClipboardImage image;
    image.width = be32(png, 16);
    image.height = be32(png, 20);
    // Moved last, because the size is read from the same bytes.
    image.png = std::move(png);
    return image;
}

void raise_internal_writes(ClipboardService& service) { service.internal_writes->fetch_add(1); }

// The exchange loop stops at 0, where a plain decrement of an unsigned count would wrap. When
// another thread changes the counter first, compare_exchange_weak reloads value and the test runs
// again.
void lower_internal_writes(ClipboardService& service) {
    auto& counter = *service.internal_writes;
    std::uint32_t value = counter.load();
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
    }
}

// The order matters: the count goes up before the write, so the change is never visible while
// still uncounted, and both count and hash are settled before the monitor is woken. A failed write
// takes its count back and leaves the earlier hash in place.
Result<void> write_clipboard_text(ClipboardService& service, std::string_view text, bool exclude_from_history) {
    raise_internal_writes(service);
    ClipboardContent content;
    content.text = std::string(text);
    content.exclude_from_history = exclude_from_history;
    auto written = put(service, content);
    if (!written) lower_internal_writes(service);
    record_own_text(service, text, written.has_value());
    wake_clipboard_monitor(service);
    if (!written) return fail("Failed to write text to clipboard: " + written.error());
    return ok();
}

void write_clipboard_text_or_log(ClipboardService& service, std::string_view text) {
    if (auto written = write_clipboard_text(service, text, false); !written) log::error("{}", written.error());
}

Result<void> write_image_to_clipboard(ClipboardService& service, const std::string& bytes) {
    auto image = clipboard_image_from_png(bytes);
    if (!image) {
        log::error("Failed to decode image for clipboard write");
        return fail("Failed to decode image for clipboard write");
    }
    // The clipboard is about to hold an image, so the remembered text hash no longer describes it.
    // It is dropped before the write and stays dropped even if that fails.
    forget_own_text(service);
    return put_clipboard_image(service, *image);
}

// Only the encoded bytes are written; width and height play no part.
Result<void> put_clipboard_image(ClipboardService& service, const ClipboardImage& image) {
    raise_internal_writes(service);
    ClipboardContent content;
    content.png = image.png;
    auto written = put(service, content);
    if (!written) {
        log::error("Failed to write image to clipboard: {}", written.error());
        lower_internal_writes(service);
    }
    wake_clipboard_monitor(service);
    if (!written) return fail("Failed to write image to clipboard: " + written.error());
    return ok();
}

Result<void> write_clipboard_html(ClipboardService& service, std::string_view html, std::string_view plain_text) {
    ClipboardContent content;
    content.html = std::string(html);
    content.text = std::string(plain_text);
    auto written = put(service, content);
    if (!written) return fail("Failed to write HTML to clipboard: " + written.error());
    return ok();
}

Result<void> set_clipboard_file_paths(ClipboardService& service, const std::vector<std::string>& paths,
                                      const std::optional<ClipboardImage>& image) {
    ClipboardContent content;
    content.files = paths;
    if (image) content.png = image->png;
    if (auto written = put(service, content); !written) {
        // The cause goes to the log only; the caller gets a general message.
        log::error("Clipboard file list write failed: {}", written.error());
        return fail("Failed to write file paths to clipboard");
    }
    return ok();
}

// Keeps three outcomes apart: busy through every attempt gives no value, any other status but Ok
// gives an empty string, and Ok gives the text.
std::optional<std::string> read_clipboard_text(ClipboardService& service, Selection selection) {
    int attempts = 0;
    auto data = read_with_retries(service, selection, ClipboardFormat::Text, &attempts);
    if (data.status == ReadStatus::Busy) {
        log::warn("Clipboard held by another program ({} tries): the owner did not answer", attempts);
        return std::nullopt;
    }
    if (data.status != ReadStatus::Ok) return std::string();
    return std::move(data.bytes);
}

// Merges the busy case with the empty one, for callers that need not tell them apart.
std::string read_clipboard_text_or_empty(ClipboardService& service) {
    return read_clipboard_text(service).value_or(std::string());
}

// An empty list can mean no files or a clipboard that stayed busy.
std::vector<std::string> read_clipboard_file_paths(ClipboardService& service) {
    auto data = read_with_retries(service, Selection::Clipboard, ClipboardFormat::Files);
    if (data.status != ReadStatus::Ok) return {};
    return std::move(data.files);
}

std::optional<ClipboardImage> read_clipboard_image(ClipboardService& service) {
    auto data = read_with_retries(service, Selection::Clipboard, ClipboardFormat::Png);
    if (data.status != ReadStatus::Ok) return std::nullopt;
    // The bytes still have to pass the header check, so data offered as PNG that lacks the
    // signature gives no image.
    return clipboard_image_from_png(std::move(data.bytes));
}

std::optional<std::string> read_clipboard_html(ClipboardService& service) {
    auto data = read_with_retries(service, Selection::Clipboard, ClipboardFormat::Html);
    if (data.status != ReadStatus::Ok) return std::nullopt;
    return std::move(data.bytes);
}

bool clipboard_texts_equal(std::string_view a, std::string_view b) { return crlf_to_lf(a) == crlf_to_lf(b); }

// Normalising first gives "a\r\nb" and "a\nb" the same hash, so text handed back with other line
// ends still matches. Hashes compared with each other must all come from here.
std::uint64_t own_text_hash(std::string_view text) {
    std::string bytes = crlf_to_lf(text);
    bytes += '\xFF';
    return locale::siphash13(bytes, 0, 0);
}

void record_own_text(ClipboardService& service, std::string_view text, bool written) {
    if (!written) return;
    // Hashed before locking, so the lock covers just the assignment.
    const auto hash = own_text_hash(text);
    std::lock_guard lock(service.own_text_lock);
    service.last_own_text_hash = hash;
}

void forget_own_text(ClipboardService& service) {
    std::lock_guard lock(service.own_text_lock);
    service.last_own_text_hash.reset();
}

// Reads and resets under one lock, so of two threads calling at once only one gets the hash.
// peek_own_text_hash leaves it in place.
std::optional<std::uint64_t> take_own_text_hash(ClipboardService& service) {
    std::lock_guard lock(service.own_text_lock);
    auto hash = service.last_own_text_hash;
    service.last_own_text_hash.reset();
    return hash;
}

std::optional<std::uint64_t> peek_own_text_hash(ClipboardService& service) {
    std::lock_guard lock(service.own_text_lock);
    return service.last_own_text_hash;
}

void wake_clipboard_monitor(ClipboardService& service) {
    // Set before the waker runs, so a thread it rouses finds the flag already up. The waker is
    // called with monitor_waker_lock held and must not take that lock itself.
    service.wake = true;
    std::lock_guard lock(service.monitor_waker_lock);
    if (service.monitor_waker) service.monitor_waker();
}

bool clear_clipboard_if_text_hash(ClipboardService& service, std::uint64_t expected_hash) {
    if (!service.clipboard) return false;
    // Held from the read to the clear, so no other thread of this process can write in between.
    // The read goes straight to service.clipboard because read_clipboard_text would lock the same
    // mutex again.
    std::lock_guard lock(CLIPBOARD_LOCK);
    auto data = service.clipboard->read(Selection::Clipboard, ClipboardFormat::Text);
    // A single try without retries: when the content cannot be read, it is left alone.
    if (data.status == ReadStatus::Busy) return false;
    const std::string text = data.status == ReadStatus::Ok ? data.bytes : std::string();
    if (own_text_hash(text) != expected_hash) return false;
    // Only what we own can be given up; counting a clear that changes nothing would
    // keep the monitor from recording the user's next copy.
    if (!service.clipboard->owns(Selection::Clipboard)) return false;
    raise_internal_writes(service);
    if (auto cleared = service.clipboard->clear(Selection::Clipboard); !cleared) {
        log::warn("Auto-clear failed: {}", cleared.error());
        lower_internal_writes(service);
        return false;
    }
    return true;
}

}  // namespace qvx::infrastructure::clipboard
