/*
 * Converts a clipboard mode to its name and back, using the enum value as the index into
 * kClipboardModeNames.
 */
#include "domain/clipboard_mode.hpp"

#include <string>

namespace qvx::domain {

std::string_view clipboard_mode_name(ClipboardMode mode) {
    return kClipboardModeNames[static_cast<std::size_t>(mode)];
}

Result<ClipboardMode> clipboard_mode_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kClipboardModeNames.size(); ++i)
        if (kClipboardModeNames[i] == text) return static_cast<ClipboardMode>(i);
    // No name matched exactly, so the error lists each accepted one in array order, starting with
    // include.
    std::string expected;
    for (std::size_t i = 0; i < kClipboardModeNames.size(); ++i) {
        expected += i ? ", `" : "`";
        expected += kClipboardModeNames[i];
        expected += '`';
    }
    return fail("unknown variant `" + std::string(text) + "`, expected one of " + expected);
}

}  // namespace qvx::domain
