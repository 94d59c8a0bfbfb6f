#pragma once
// Copied files as input: the first copied file of a kind (by its extension), the
// text of a copied text file, PDF or office document, the bytes of a copied picture,
// and whether the clipboard's text only names the copied files. Every reader gives
// nothing on any problem (missing, too large, unreadable, damaged) so the caller
// falls through to its next source.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/clipboard/clipboard_service.hpp"

namespace qvx::infrastructure::clipboard {

using ExtensionList = std::vector<std::string_view>;
const ExtensionList& audio_extensions();
const ExtensionList& text_extensions();
const ExtensionList& image_extensions();
const ExtensionList& pdf_extensions();
const ExtensionList& office_extensions();

inline constexpr std::uintmax_t kMaxTextFileBytes = 5'242'880;
inline constexpr std::uintmax_t kMaxPdfFileBytes = 20'971'520;
inline constexpr std::uintmax_t kMaxOfficeFileBytes = 52'428'800;
inline constexpr std::uintmax_t kMaxImageFileBytes = 33'558'528;

// The first path of the list whose lower-cased form ends with one of the extensions.
std::optional<std::string> first_path_with_extension(const std::vector<std::string>& paths, const ExtensionList& list);
std::optional<std::string> find_clipboard_file_by_extension(ClipboardService& service, const ExtensionList& list);

// True when the text has at least one non-empty line and every line (trimmed, a
// "file://" taken off) is one of the paths or the file name of one.
bool text_names_only_files(std::string_view text, const std::vector<std::string>& paths);

// None when the clipboard text cannot be read; empty when it only lists the copied files.
std::optional<std::string> read_clipboard_text_for_action(ClipboardService& service);
std::optional<std::string> read_clipboard_text_file(ClipboardService& service);
std::optional<std::string> read_clipboard_pdf_text(ClipboardService& service);
std::optional<std::string> read_clipboard_office_text(ClipboardService& service);
std::optional<std::string> read_clipboard_image_file(ClipboardService& service);
// The clipboard's picture as PNG, else the bytes of a copied picture file.
std::optional<std::string> read_clipboard_image_png(ClipboardService& service);

// The file's bytes when its size is at most `limit` (checked before reading).
std::optional<std::string> read_file_up_to(const std::string& path, std::uintmax_t limit);

// The text of a text, PDF or office file read the way the clipboard readers read it.
std::optional<std::string> text_file_content(const std::string& path);
std::optional<std::string> pdf_file_text(const std::string& path);
std::optional<std::string> office_file_text(const std::string& path);

}  // namespace qvx::infrastructure::clipboard
