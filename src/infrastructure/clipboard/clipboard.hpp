#pragma once
// The one door to the clipboard: text, HTML, image and file-list writes and
// reads, with the bookkeeping around every write (own-write count, own-text
// hash, monitor wake-up). Every operation takes CLIPBOARD_LOCK itself and may be
// called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "infrastructure/clipboard/clipboard_service.hpp"

namespace qvx::infrastructure::clipboard {

// Around every use of the clipboard by this process.
extern std::mutex CLIPBOARD_LOCK;

// An image as the clipboard exchanges it on this platform: encoded PNG bytes
// (kept as they came, so a restore gives back the very bytes), and the size
// read from its header.
struct ClipboardImage {
    std::string png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ClipboardImage&) const = default;
};

// The PNG's size from its header; none when the bytes are not a PNG.
std::optional<ClipboardImage> clipboard_image_from_png(std::string png);

inline constexpr int kClipboardReadAttempts = 5;
inline constexpr std::chrono::milliseconds kClipboardRetryPause{20};

Result<void> write_clipboard_text(ClipboardService& service, std::string_view text, bool exclude_from_history);
// Without history exclusion; a failure is only logged.
void write_clipboard_text_or_log(ClipboardService& service, std::string_view text);
// Encoded image bytes (PNG).
Result<void> write_image_to_clipboard(ClipboardService& service, const std::string& bytes);
Result<void> put_clipboard_image(ClipboardService& service, const ClipboardImage& image);
// The fragment as text/html and its plain text, in one write.
Result<void> write_clipboard_html(ClipboardService& service, std::string_view html, std::string_view plain_text);
// Does not touch the own-write count, the own-text hash or the monitor; its callers do.
Result<void> set_clipboard_file_paths(ClipboardService& service, const std::vector<std::string>& paths,
                                      const std::optional<ClipboardImage>& image);

// Absent only when another program keeps the clipboard busy; empty when it holds no text.
std::optional<std::string> read_clipboard_text(ClipboardService& service,
                                               platform::Selection selection = platform::Selection::Clipboard);
std::string read_clipboard_text_or_empty(ClipboardService& service);
std::vector<std::string> read_clipboard_file_paths(ClipboardService& service);
std::optional<ClipboardImage> read_clipboard_image(ClipboardService& service);
std::optional<std::string> read_clipboard_html(ClipboardService& service);

// Equal once every CR LF is LF.
bool clipboard_texts_equal(std::string_view a, std::string_view b);
// SipHash-1-3 (keys 0) of the CR LF-normalised text followed by one 0xFF byte.
std::uint64_t own_text_hash(std::string_view text);

void record_own_text(ClipboardService& service, std::string_view text, bool written);
void forget_own_text(ClipboardService& service);
std::optional<std::uint64_t> take_own_text_hash(ClipboardService& service);
std::optional<std::uint64_t> peek_own_text_hash(ClipboardService& service);
void wake_clipboard_monitor(ClipboardService& service);
// Empties the clipboard only while its text still hashes to expected_hash. Does not wake the monitor.
bool clear_clipboard_if_text_hash(ClipboardService& service, std::uint64_t expected_hash);

// The count of own writes, raised before a write and lowered after a failed one (never below 0).
void raise_internal_writes(ClipboardService& service);
void lower_internal_writes(ClipboardService& service);

}  // namespace qvx::infrastructure::clipboard
