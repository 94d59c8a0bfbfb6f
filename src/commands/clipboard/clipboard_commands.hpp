#pragma once
// The front end's clipboard commands: the monitor's last snapshot (the preview),
// writes of text, files and pictures, pasting a text or the last result into the
// program in front, and clearing the clipboard.
#include <cstdint>
#include <string>

#include "commands/command.hpp"

namespace qvx::commands::clipboard {

void register_clipboard_commands(CommandTable& table);

// The largest picture accepted as Base64 (decoded size, estimated before decoding).
inline constexpr std::uint64_t MAX_CLIPBOARD_IMAGE_BYTES = 52'428'800;

// Refused Base64 sizes: "Image too large (63.2 MB, max 50 MB)" in the active language.
std::string image_too_large_text(std::size_t base64_length);
// "Pasted only the first {count} characters — …" in the active language.
std::string repaste_shortened_notice_text(std::uint64_t count);

}  // namespace qvx::commands::clipboard
