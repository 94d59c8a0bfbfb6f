/*
 * Turns files and clipboard content into the JSON attachments the chat page works with. Paths
 * enter a process-wide set of grants when the picker returns them or the clipboard holds copied
 * files, and a path the page later asks for is read when that exact string is in the set. The read
 * itself picks a kind from the file name, holds the file to that kind's size limit and fills one
 * of three content fields. The kind table drives the picker's filter, the limit and the way a file
 * is read, so a suffix added there takes effect in all three.
 */
#include "commands/chat/chat_attachment_commands.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "commands/command.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/documents/document_text.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::chat {

namespace {

using infrastructure::locale::translate_key;

enum class AttachmentKind { Image, Audio, Text, Pdf, Office };

// One row gives a kind its suffixes, lower-case and with the leading dot, and its size limit in
// bytes. Matching compares against a lower-cased path, so a suffix written here in capitals would
// not match.
struct AttachmentKindRow {
    AttachmentKind kind;
    std::vector<std::string_view> suffixes;
    std::uint64_t limit;
};

// The table is built on first use and not freed, so row pointers stay valid until the process
// ends. kind_of_path hands out such pointers, and two paths have the same kind exactly when their
// pointers are equal.
const std::vector<AttachmentKindRow>& attachment_kind_rows() {
    static const auto* rows = new std::vector<AttachmentKindRow>{
        {AttachmentKind::Image, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tiff", ".tif"}, kChatImageLimit},
        {AttachmentKind::Audio, {".wav", ".mp3", ".ogg", ".m4a", ".webm"}, kChatAudioLimit},
        {AttachmentKind::Text,
         {".txt",  ".md",   ".csv",   ".tsv", ".log",  ".ini", ".cfg",  ".conf", ".json", ".xml",  ".yaml", ".yml",
          ".toml", ".html", ".htm",   ".css", ".svg",  ".py",  ".js",   ".ts",   ".jsx",  ".tsx",  ".rs",   ".go",
          ".java", ".c",    ".cpp",   ".h",   ".cs",   ".rb",  ".php",  ".swift", ".kt",  ".scala", ".sh",  ".bash",
          ".ps1",  ".bat",  ".cmd",   ".sql", ".r",    ".lua", ".dart", ".zig",  ".nim",  ".ex",   ".exs",  ".erl",
          ".hs"},
         kChatTextLimit},
        {AttachmentKind::Pdf, {".pdf"}, kChatPdfLimit},
        {AttachmentKind::Office, {".docx", ".xlsx", ".xls", ".xlsm", ".pptx"}, kChatOfficeLimit},
    };
    return *rows;
}

std::string unicode_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// Compares the end of the lower-cased path with each suffix in table order and returns the first
// row that fits: "Scan.PDF" becomes "scan.pdf" and gives the Pdf row. The result is null when no
// suffix fits, and callers must check for that.
const AttachmentKindRow* kind_of_path(const std::string& path) {
    const std::string lower = unicode_lower(path);
    for (const auto& row : attachment_kind_rows())
        for (auto suffix : row.suffixes)
            if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
                return &row;
    return nullptr;
}

// Expects the extension in lower case with its dot. What is not listed becomes image/png, which
// covers ".png" and also a file named just ".png", for which std::filesystem reports an empty
// extension.
std::string image_media_type(const std::string& extension) {
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".gif") return "image/gif";
    if (extension == ".bmp") return "image/bmp";
    if (extension == ".webp") return "image/webp";
    if (extension == ".tif" || extension == ".tiff") return "image/tiff";
    return "image/png";
}

// Walks the bytes one sequence at a time and stops at the first bad one; empty text is valid. For
// C3 A9 the lead byte gives length 2 and the bits 3, the second byte adds 0x29, and the code point
// is 0xE9.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. Zero means a stray continuation byte
        // or a lead byte UTF-8 does not have, and a sequence running past the end of the text is
        // refused before its bytes are read.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Well-formed bytes can still be invalid: C0 80 decodes to 0, which fits in one byte, so
        // the longer form is refused. Surrogates such as ED A0 80, which gives 0xD800, and values
        // above 0x10FFFF are refused too.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

std::string read_failed(const std::string& detail) { return translate_key("error.file_read_failed") + ": " + detail; }

// Reads at most size bytes, the number the caller has already held to the kind's limit, so a file
// that grew since then is cut there. One that shrank gives a shorter string and no error, since
// reaching the end does not set the stream's bad bit.
Result<std::string> read_whole_file(const std::string& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(read_failed(os_error_text(errno)));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail(read_failed(os_error_text(EIO)));
    return bytes;
}

// Guards the grant set. grants() does no locking of its own, so its callers take this lock first.
std::mutex g_grants_lock;
std::set<std::string>& grants() {
    static auto* set = new std::set<std::string>();
    return *set;
}

}  // namespace

void grant_chat_attachment_paths(const std::vector<std::string>& paths) {
    std::lock_guard lock(g_grants_lock);
    for (const auto& p : paths) grants().insert(p);
}

// The test is on the exact string, with no normalising: a grant for "/a/b.txt" does not cover
// "/a/./b.txt".
bool chat_attachment_path_granted(const std::string& path) {
    std::lock_guard lock(g_grants_lock);
    return grants().count(path) > 0;
}

void forget_chat_attachment_grants() {
    std::lock_guard lock(g_grants_lock);
    grants().clear();
}

// Drops the leading dot, so ".png" is listed as "png".
std::vector<std::string> chat_attachment_suffixes() {
    std::vector<std::string> out;
    for (const auto& row : attachment_kind_rows())
        for (auto suffix : row.suffixes) out.emplace_back(suffix.substr(1));
    return out;
}

// Checks run from existence to kind, file type, link target and size before any content is read. A
// missing file therefore reports the system's error even when its suffix is unsupported.
Result<json> prepare_chat_attachment_file(const std::string& path) {
    const std::filesystem::path fs_path(path);
    std::string extension = unicode_lower(fs_path.extension().string());
    std::string display_name = fs_path.filename().string();
    // A Linux file name can hold any bytes, and nlohmann's dump throws on invalid UTF-8 by
    // default, so such a name is replaced before it enters the JSON.
    if (!valid_utf8(display_name)) display_name = "file";

    struct stat info {};
    // stat follows links, so the size and the regular-file test below belong to the target, not to
    // the link.
    if (::stat(path.c_str(), &info) != 0) return fail(read_failed(os_error_text(errno)));
    const AttachmentKindRow* row = kind_of_path(path);
    if (!row) return fail(translate_key("chat.unsupported_file_type"));
    // Only regular files; a link is read only when its target names the same kind.
    if (!S_ISREG(info.st_mode)) return fail(translate_key("chat.unsupported_file_type"));
    std::error_code ec;
    // canonical resolves the links in the whole path, so a linked parent directory also makes it
    // differ from the plain absolute path. The kinds are then compared by row: "notes.txt" linking
    // to "data.json" passes because both are Text, while a link to "photo.png" is refused. The
    // content is read through the resolved path.
    auto target = std::filesystem::canonical(fs_path, ec);
    if (ec) return fail(read_failed(os_error_text(ec.value())));
    if (target != std::filesystem::absolute(fs_path).lexically_normal()) {
        const AttachmentKindRow* target_row = kind_of_path(target.string());
        if (target_row != row) return fail(translate_key("chat.unsupported_file_type"));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A file of exactly the limit passes. A 12 MB image gives "12.0 MB, max 10 MB" in the message,
    // both numbers in units of 1048576 bytes.
    if (size > row->limit) {
        return fail(fmt::format("{} ({:.1f} MB, max {} MB)", translate_key("chat.attachment_too_large"),
                                static_cast<double>(size) / 1048576.0, row->limit / 1048576));
    }

    json out = json::object();
    // These start as JSON null, and each case below fills one of them, so the reply has the same
    // keys for each kind. Text, Pdf and Office files share the type "text", because they all end
    // up as plain text.
    json content_text, image_base64, audio_base64;
    const char* type = "text";
    // The content goes to the provider; the log gets sizes only.
    switch (row->kind) {
        case AttachmentKind::Image: {
            auto bytes = read_whole_file(target.string(), size);
            if (!bytes) return fail(bytes.error());
            // An image becomes a data URL that carries its media type, while audio below is bare
            // Base64 without a prefix.
            image_base64 = "data:" + image_media_type(extension) + ";base64," + base64_encode(*bytes);
            type = "image";
            break;
        }
        case AttachmentKind::Audio: {
            auto bytes = read_whole_file(target.string(), size);
            if (!bytes) return fail(bytes.error());
            audio_base64 = base64_encode(*bytes);
            type = "audio";
            break;
        }
        case AttachmentKind::Text: {
            auto bytes = read_whole_file(target.string(), size);
            if (!bytes) return fail(bytes.error());
            // Other encodings are refused, not converted: a Latin-1 "é" is the single byte E9,
            // which announces two continuation bytes that ordinary text after it does not supply.
            if (!valid_utf8(*bytes)) return fail(read_failed("stream did not contain valid UTF-8"));
            content_text = std::move(*bytes);
            break;
        }
        case AttachmentKind::Pdf: {
            auto bytes = read_whole_file(target.string(), size);
            if (!bytes) return fail(bytes.error());
            auto text = infrastructure::documents::extract_pdf_text(*bytes);
            if (!text) return fail(translate_key("error.pdf_extraction") + ": " + text.error());
            content_text = std::move(*text);
            break;
        }
        case AttachmentKind::Office: {
            auto text = infrastructure::documents::extract_file_text(target.string());
            if (!text) return fail(text.error());
            content_text = std::move(*text);
            break;
        }
    }
    log::info("[chat] attachment prepared: type={}, {} bytes", type, size);
    out["attachment_type"] = type;
    out["display_name"] = display_name;
    out["content_text"] = std::move(content_text);
    out["image_base64"] = std::move(image_base64);
    out["audio_base64"] = std::move(audio_base64);
    out["file_size"] = size;
    return out;
}

namespace {

// Without a dialog service the answer is an empty list, not an error. The chosen paths are granted
// before they are returned, so the page can pass them straight on to prepare_chat_attachment.
CommandResult pick_chat_attachment_files(CommandContext& ctx) {
    auto dialogs = ctx.app().platform.file_dialogs;
    if (!dialogs) return json::array();
    platform::OpenFileRequest request;
    platform::dialog_add_filter(request, "Supported files", chat_attachment_suffixes());
    auto chosen = dialogs->open_files(request);
    // A closing dialog leaves the keyboard to whatever window the window manager picks, often the
    // user's document behind the chat: the chat takes it back, picked or cancelled.
    if (auto chat = ctx.app().windows().get_window("chat-overlay")) {
        if (auto visible = chat->is_visible(); visible && *visible)
            if (auto focused = chat->set_focus(); !focused) log::warn("[chat] focus after the file dialog failed: {}", focused.error());
    }
    if (!chosen) return reject(chosen.error());
    grant_chat_attachment_paths(*chosen);
    json out = json::array();
    for (const auto& p : *chosen) out.push_back(p);
    return out;
}

CommandResult prepare_chat_attachment(CommandContext& ctx) {
    QVX_TRY_ARG(path, ctx.arg<std::string>("filePath"));
    // The grant check belongs to this command, since prepare_chat_attachment_file does not make
    // it. A refused path answers with the system's permission-denied text, in the form of any
    // other read failure.
    if (!chat_attachment_path_granted(path)) {
        log::warn("[chat] attachment refused: the path was not chosen by the user");
        return reject(read_failed(os_error_text(EACCES)));
    }
    auto attachment = prepare_chat_attachment_file(path);
    if (!attachment) return reject(attachment.error());
    return std::move(*attachment);
}

// Tries text, then an image, then copied files, and answers with the first that has content. With
// none of them the type stays "empty" and the preset nulls remain.
CommandResult get_clipboard_for_chat(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = app_state->clipboard;
    if (!service) return reject(translate_key("error.clipboard.busy"));
    json out = json::object();
    out["content_type"] = "empty";
    out["text"] = nullptr;
    out["image_base64"] = nullptr;
    out["file_paths"] = nullptr;
    auto text = infrastructure::clipboard::read_clipboard_text(*service);
    if (!text) return reject(translate_key("error.clipboard.busy"));
    if (!text->empty()) {
        out["content_type"] = "text";
        out["text"] = *text;
        return out;
    }
    // A failed image read is not reported as an error, unlike a failed text read: the search just
    // goes on to the file paths.
    if (auto image = infrastructure::clipboard::read_clipboard_image(*service); image && !image->png.empty()) {
        out["content_type"] = "image";
        out["image_base64"] = "data:image/png;base64," + base64_encode(image->png);
        return out;
    }
    auto files = infrastructure::clipboard::read_clipboard_file_paths(*service);
    if (!files.empty()) {
        // Files the user copied count as chosen: the page may attach them.
        grant_chat_attachment_paths(files);
        out["content_type"] = "file";
        out["file_paths"] = files;
    }
    return out;
}

}  // namespace

void register_chat_attachment_commands(CommandTable& table) {
    table.add_async("pick_chat_attachment_files", pick_chat_attachment_files);
    table.add_async("prepare_chat_attachment", prepare_chat_attachment);
    table.add_async("get_clipboard_for_chat", get_clipboard_for_chat);
}

}  // namespace qvx::commands::chat
