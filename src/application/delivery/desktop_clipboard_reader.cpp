/*
 * Turns requests for clipboard content into reads through one shared clipboard service, with a
 * failed text read reported as an error and missing content as an empty success.
 */
#include "application/delivery/desktop_clipboard_reader.hpp"

#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/clipboard_files.hpp"

namespace qvx::application::delivery {
Result<std::string> DesktopClipboardReader::read_text() {
    std::optional<std::string> text = infrastructure::clipboard::read_clipboard_text(*service_);
    if (!text) return fail(kClipboardBusyText);
    return *text;
}

// The first hit wins, in this order: clipboard text, text file, picture, PDF, office document. A
// file that yields no content falls through to the next kind, so an unreadable a.txt copied
// together with b.pdf gives the text of the PDF.
Result<std::string> DesktopClipboardReader::read_action_input() {
    namespace infra = infrastructure::clipboard;
    std::optional<std::string> text = infra::read_clipboard_text_for_action(*service_);
    if (!text) return fail(kClipboardBusyText);
    if (!text->empty()) return *text;
    const std::vector<std::string> files = infra::read_clipboard_file_paths(*service_);
    if (auto path = infra::first_path_with_extension(files, infra::text_extensions()))
        if (auto content = infra::text_file_content(*path)) return *content;
    // A picture is sent as the image, not as text.
    if (infra::first_path_with_extension(files, infra::image_extensions())) return std::string();
    if (infra::read_clipboard_image(*service_)) return std::string();
    if (auto path = infra::first_path_with_extension(files, infra::pdf_extensions()))
        if (auto content = infra::pdf_file_text(*path)) return *content;
    if (auto path = infra::first_path_with_extension(files, infra::office_extensions()))
        if (auto content = infra::office_file_text(*path)) return *content;
    // Nothing usable gives the same empty success as a picture does, so callers can't tell the two
    // apart from this result alone.
    return std::string();
}

// Has no failing path: a missing image is a success that holds an empty optional.
Result<std::optional<ClipboardImage>> DesktopClipboardReader::read_image() {
    if (auto bytes = infrastructure::clipboard::read_clipboard_image_png(*service_))
        return std::optional<ClipboardImage>(ClipboardImage{std::move(*bytes)});
    return std::optional<ClipboardImage>();
}

std::optional<std::string> DesktopClipboardReader::read_html() { return infrastructure::clipboard::read_clipboard_html(*service_); }

}  // namespace qvx::application::delivery
