/*
 * Turns clipboard content into text or image bytes for callers that accept copied files as well as
 * copied data. The file readers share one path: take the clipboard's file list, pick the first
 * path with a wanted extension, check its size against a limit, then read or extract it. Most
 * failures come back as an empty optional without a log entry. read_clipboard_text_for_action
 * works the other way round and suppresses text that merely repeats the names of the copied files.
 */
#include "infrastructure/clipboard/clipboard_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/documents/document_text.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::infrastructure::clipboard {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// "/d/a.txt" gives "a.txt". A path ending in a slash gives an empty name, which matches nothing in
// text_names_only_files because blank pieces are skipped there.
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// Entries in these lists must be lower case and start with the dot: first_path_with_extension
// lowers the path but compares the entry as written.
const ExtensionList& audio_extensions() {
    static const ExtensionList list{".mp3", ".wav", ".ogg", ".flac", ".m4a", ".wma", ".aac", ".opus", ".webm"};
    return list;
}

const ExtensionList& text_extensions() {
    static const ExtensionList list{".txt", ".md",    ".csv",  ".tsv",  ".log", ".ini",  ".cfg",  ".conf", ".json",
                                    ".xml", ".yaml",  ".yml",  ".toml", ".html", ".htm", ".css",  ".svg",  ".py",
                                    ".js",  ".ts",    ".jsx",  ".tsx",  ".rs",  ".go",   ".java", ".c",    ".cpp",
                                    ".h",   ".cs",    ".rb",   ".php",  ".swift", ".kt", ".scala", ".sh",  ".bash",
                                    ".ps1", ".bat",   ".cmd",  ".sql",  ".r",   ".lua",  ".dart", ".zig",  ".nim",
                                    ".ex",  ".exs",   ".erl",  ".hs"};
    return list;
}

const ExtensionList& image_extensions() {
    static const ExtensionList list{".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tiff", ".tif"};
    return list;
}

const ExtensionList& pdf_extensions() {
    static const ExtensionList list{".pdf"};
    return list;
}

const ExtensionList& office_extensions() {
    static const ExtensionList list{".docx", ".xlsx", ".xls", ".xlsm", ".pptx"};
    return list;
}

// The order of the paths decides, not that of the extensions: with the image list, "x.jpg" before
// "y.png" gives "x.jpg". The path comes back in its original case, so "A.PDF" is found and
// returned as "A.PDF".
std::optional<std::string> first_path_with_extension(const std::vector<std::string>& paths, const ExtensionList& list) {
    for (const auto& path : paths) {
        const std::string l = lower(path);
        for (std::string_view ext : list)
            if (l.size() >= ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return path;
    }
    return std::nullopt;
}

std::optional<std::string> find_clipboard_file_by_extension(ClipboardService& service, const ExtensionList& list) {
    return first_path_with_extension(read_clipboard_file_paths(service), list);
}

bool text_names_only_files(std::string_view text, const std::vector<std::string>& paths) {
    if (paths.empty()) return false;
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Splits at CR and LF alike, so a CR LF pair leaves an empty piece between them, skipped
        // below. At the end of the text, end + 1 exceeds the size and ends the loop.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (piece.size() > 6 && piece.substr(0, 7) == "file://") piece.remove_prefix(7);
        any = true;
        const bool names_file = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return piece == path || piece == file_name_of(path);
        });
        if (!names_file) return false;
    }
    // Stays false for text made of blank lines only, which names no file.
    return any;
}

// No value means the clipboard stayed busy; an empty string means there is no text to act on,
// either because none was there or because it only named the copied files.
std::optional<std::string> read_clipboard_text_for_action(ClipboardService& service) {
    auto text = read_clipboard_text(service);
    if (!text) return std::nullopt;
    if (text->empty()) return text;
    if (text_names_only_files(*text, read_clipboard_file_paths(service))) return std::string();
    return text;
}

// The size is checked before the buffer is allocated, and a file of exactly limit bytes is
// accepted. An empty file gives an empty string, not a missing value.
std::optional<std::string> read_file_up_to(const std::string& path, std::uintmax_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Fewer bytes than file_size reported means that the file shrank or the read failed, so the
    // partial content is dropped.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;  // it grew while we read
    return bytes;
}

std::optional<std::string> text_file_content(const std::string& path) {
    auto bytes = read_file_up_to(path, kMaxTextFileBytes);
    // trim serves only to reject blank files; the content is returned with its white space intact,
    // unlike the PDF and Office text, which is trimmed.
    if (!bytes || !locale::is_valid_utf8(*bytes) || trim(*bytes).empty()) return std::nullopt;
    return bytes;
}

std::optional<std::string> pdf_file_text(const std::string& path) {
    auto bytes = read_file_up_to(path, kMaxPdfFileBytes);
    if (!bytes) return std::nullopt;
    auto text = documents::extract_pdf_text(*bytes);
    if (!text) {
        // Only an error that starts with the missing-reader text is logged; other extraction
        // failures just give no text.
        if (text.error().starts_with(documents::kPdfReaderMissing)) log::warn("[clipboard] PDF text not read: {}", text.error());
        return std::nullopt;
    }
    return trimmed_or_none(*text);
}

// The extractor opens the path itself, so the size limit is checked here instead of through
// read_file_up_to.
std::optional<std::string> office_file_text(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxOfficeFileBytes) return std::nullopt;
    auto text = documents::extract_file_text(path);
    if (!text) return std::nullopt;
    return trimmed_or_none(*text);
}

// Only the first matching file is tried: if it is too large, blank or not UTF-8, later ones are
// not looked at.
std::optional<std::string> read_clipboard_text_file(ClipboardService& service) {
    auto path = find_clipboard_file_by_extension(service, text_extensions());
    return path ? text_file_content(*path) : std::nullopt;
}

std::optional<std::string> read_clipboard_pdf_text(ClipboardService& service) {
    auto path = find_clipboard_file_by_extension(service, pdf_extensions());
    return path ? pdf_file_text(*path) : std::nullopt;
}

std::optional<std::string> read_clipboard_office_text(ClipboardService& service) {
    auto path = find_clipboard_file_by_extension(service, office_extensions());
    return path ? office_file_text(*path) : std::nullopt;
}

// Returns the file's bytes as stored, neither decoded nor converted.
std::optional<std::string> read_clipboard_image_file(ClipboardService& service) {
    auto path = find_clipboard_file_by_extension(service, image_extensions());
    return path ? read_file_up_to(*path, kMaxImageFileBytes) : std::nullopt;
}

std::optional<std::string> read_clipboard_image_png(ClipboardService& service) {
    // The clipboard exchanges pictures as PNG on this platform: no re-encoding needed.
    if (auto image = read_clipboard_image(service)) return std::move(image->png);
    // Reached when the clipboard offers no usable PNG, for instance when an image file was copied
    // rather than a picture.
    return read_clipboard_image_file(service);
}

}  // namespace qvx::infrastructure::clipboard
