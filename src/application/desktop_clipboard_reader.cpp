/*
 * Reads the clipboard as input for an action: text, picture or HTML, with copied files standing in
 * where they can. read_action_input prefers real text, then the contents of a copied .txt file;
 * read_image prefers a real picture, then a copied image file. A clipboard whose text cannot be
 * read is an error, whereas finding nothing usable is an empty success.
 */
#include "application/desktop_clipboard_reader.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "infrastructure/clipboard.hpp"

namespace qvx::application {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of non-ASCII paths can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The path is lowered but the suffixes are not, so they must be given in lower case; "Photo.JPG"
// then matches ".jpg".
bool ends_with_any(const std::string& path, std::initializer_list<const char*> suffixes) {
    const std::string l = lower(path);
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) {
        const std::string_view suffix(s);
        return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

bool is_image_file(const std::string& path) {
    return ends_with_any(path, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tiff", ".tif"});
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::error_code ec;
    // The size is checked before opening, so an oversized file is never loaded; a file exactly at
    // the limit is still read.
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxCopiedFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file manager puts the copied files' paths (or URIs) on the clipboard as text too.
bool text_is_file_list(const std::string& text, const std::vector<std::string>& files) {
    if (files.empty()) return false;
    std::istringstream lines(text);
    std::string line;
    bool any = false;
    while (std::getline(lines, line)) {
        // Lines may end in CR LF, and getline removes only the line feed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        any = true;
        const bool listed = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
            return line == f || line == "file://" + f;
        });
        // One line that is no copied file makes the whole text the user's own.
        if (!listed) return false;
    }
    return any;
}

}  // namespace

Result<std::string> DesktopClipboardReader::read_text() {
    std::optional<std::string> text = infrastructure::read_clipboard_text(*service_);
    if (!text) return fail(kClipboardBusyText);
    return *text;
}

Result<std::string> DesktopClipboardReader::read_action_input() {
    std::optional<std::string> text = infrastructure::read_clipboard_text(*service_);
    if (!text) return fail(kClipboardBusyText);
    const std::vector<std::string> files = infrastructure::read_clipboard_file_paths(*service_);
    // Copying "/tmp/a.txt" may put that path on the clipboard as text; it is then recognised as a
    // file list, and the file's contents are returned instead.
    if (!text->empty() && !text_is_file_list(*text, files)) return *text;
    for (const std::string& file : files) {
        if (ends_with_any(file, {".txt"})) {
            // A .txt file that is too large or unreadable is skipped, and the next one is tried.
            if (std::optional<std::string> contents = read_small_file(file)) return *contents;
        }
    }
    // An image (or a copied image file) is sent as the image; documents need a
    // text extractor this build does not have: both leave the text empty.
    return std::string();
}

Result<std::optional<ClipboardImage>> DesktopClipboardReader::read_image() {
    if (std::optional<infrastructure::ClipboardImage> image = infrastructure::read_clipboard_image(*service_)) {
        return std::optional<ClipboardImage>(ClipboardImage{std::move(image->png)});
    }
    for (const std::string& file : infrastructure::read_clipboard_file_paths(*service_)) {
        if (!is_image_file(file)) continue;
        if (std::optional<std::string> bytes = read_small_file(file)) {
            return std::optional<ClipboardImage>(ClipboardImage{std::move(*bytes)});
        }
        // Only the first image file is considered: if it cannot be read, the search ends without a
        // picture.
        break;
    }
    return std::optional<ClipboardImage>();
}

std::optional<std::string> DesktopClipboardReader::read_html() { return infrastructure::read_clipboard_html(*service_); }

}  // namespace qvx::application
