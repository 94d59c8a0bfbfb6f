#pragma once
// What the chat composer brings in before a message is sent: files the user chose
// (picker or drop) made into attachments, and the clipboard's content.
//
// A path from the page is read only when the user chose it: the picker's answers
// and the files dropped on the chat window are remembered, and prepare_chat_attachment
// refuses any other path. A file is read only as the kind its name gives, only when it
// is a regular file, and a symbolic link whose target names another kind is refused.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::chat {

// The limits by kind, bytes.
inline constexpr std::uint64_t kChatImageLimit = 10ull * 1024 * 1024;
inline constexpr std::uint64_t kChatAudioLimit = 24ull * 1024 * 1024;
inline constexpr std::uint64_t kChatTextLimit = 5ull * 1024 * 1024;
inline constexpr std::uint64_t kChatPdfLimit = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kChatOfficeLimit = 50ull * 1024 * 1024;

// Remembers paths the user chose (the picker's answers, a drop on the chat window).
void grant_chat_attachment_paths(const std::vector<std::string>& paths);
bool chat_attachment_path_granted(const std::string& path);
void forget_chat_attachment_grants();

// Every suffix the picker's filter lists, without dots, in table order.
std::vector<std::string> chat_attachment_suffixes();

// The attachment of one file (not checked against the grants): {attachment_type,
// display_name, content_text, image_base64, audio_base64, file_size}, or the error text.
Result<nlohmann::ordered_json> prepare_chat_attachment_file(const std::string& path);

void register_chat_attachment_commands(CommandTable& table);

}  // namespace qvx::commands::chat
