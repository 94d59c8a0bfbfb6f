#pragma once
// The system clipboard. On X11 the clipboard is a selection whose owner serves
// it on request: our backend keeps a thread with its own connection that owns
// CLIPBOARD (and PRIMARY where asked) and answers every request for the data it
// holds (platform/linux/clipboard_x11.hpp). Tests use platform/fake/fake_clipboard.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::platform {

enum class Selection { Clipboard, Primary };

// What one write puts on a selection; every present part is offered at once.
struct ClipboardContent {
    std::optional<std::string> text;   // UTF-8
    std::optional<std::string> html;   // the HTML fragment itself (no offsets header)
    std::optional<std::string> png;    // encoded PNG bytes
    std::vector<std::string> files;    // absolute paths
    // Keep it out of clipboard managers' history (x-kde-passwordManagerHint: secret).
    bool exclude_from_history = false;
};

enum class ClipboardFormat { Text, Html, Png, Files };

enum class ReadStatus {
    Ok,
    Missing,  // no owner, or the owner does not offer this format
    Busy,     // the owner did not answer in time
};

struct ClipboardData {
    ReadStatus status = ReadStatus::Missing;
    std::string bytes;               // text, HTML or PNG
    std::vector<std::string> files;  // for ClipboardFormat::Files
};

// The part of a content a read of this format gives (Missing when it has none).
ClipboardData read_content(const ClipboardContent& content, ClipboardFormat format);

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Takes the selection with this content. An empty content (no part) fails.
    virtual Result<void> write(Selection selection, const ClipboardContent& content) = 0;
    // Gives up what we own of the selection (the selection is then empty).
    virtual Result<void> clear(Selection selection) = 0;
    virtual ClipboardData read(Selection selection, ClipboardFormat format) = 0;
    // Whether this process owns the selection now.
    virtual bool owns(Selection selection) = 0;
    // Moves on every change of the CLIPBOARD owner (ours and other programs'),
    // never on a read.
    virtual std::uint64_t change_count() = 0;
    // Waits until change_count() differs from `since`, at most `timeout`; whether it did.
    virtual bool wait_for_change(std::uint64_t since, std::chrono::milliseconds timeout) = 0;
    // Data requests (not format lists) served from what we own of the selection.
    virtual std::uint64_t requests_served(Selection selection) = 0;
    // Waits until requests_served(selection) differs from `since`, at most `timeout`.
    virtual bool wait_for_request(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout) = 0;
    // At exit: hands what we own to a running clipboard manager so it outlives us.
    virtual void hand_over_to_manager() = 0;
};

}  // namespace qvx::platform
