#pragma once
// Clipboard content as the monitor and the selection capture record it.
#include <cstddef>
#include <optional>
#include <string>

namespace qvx::infrastructure::clipboard {

struct ClipboardSnapshot {
    // "text", "image", "audio", "files" or "empty".
    std::string kind;
    // At most 400 characters (for an image a PNG thumbnail data URL).
    std::string preview;
    std::optional<std::size_t> char_count;
    // The whole text, kept for 401 to 50,000 characters.
    std::optional<std::string> full_text;
};

}  // namespace qvx::infrastructure::clipboard
