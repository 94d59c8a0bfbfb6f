/*
 * Picks from a clipboard content the one part that a read format asks for. The result starts as
 * Missing and turns Ok only when that part exists.
 */
#include "platform/clipboard.hpp"

namespace qvx::platform {

ClipboardData read_content(const ClipboardContent& content, ClipboardFormat format) {
    ClipboardData out;
    auto give = [&](const std::optional<std::string>& part) {
        // A present but empty string is still Ok, unlike an empty file list.
        if (part) out.status = ReadStatus::Ok, out.bytes = *part;
    };
    switch (format) {
        case ClipboardFormat::Text: give(content.text); break;
        case ClipboardFormat::Html: give(content.html); break;
        case ClipboardFormat::Png: give(content.png); break;
        case ClipboardFormat::Files:
            if (!content.files.empty()) out.status = ReadStatus::Ok, out.files = content.files;
            break;
    }
    return out;
}

}  // namespace qvx::platform
