#pragma once
// The Clipboard on X11: a thread with its own connection and a hidden window
// owns CLIPBOARD (and PRIMARY when written) and answers every SelectionRequest
// for the targets it holds, with INCR for large data; reads go through
// XConvertSelection with a timeout, receiving INCR; the XFixes selection
// notifications count the owner changes.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"

namespace qvx::platform::linux_x11 {

struct X11ClipboardOptions {
    const char* display_name = nullptr;
    // How long one read waits for the owner's answer (and for each INCR chunk).
    std::chrono::milliseconds read_timeout{250};
};

// None when the display cannot be opened.
std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

// ---- the formats' wire forms ----
// text/uri-list: one file:// URI per line, CR LF ended, bytes outside the
// unreserved set percent-encoded.
std::string file_uri_list(const std::vector<std::string>& paths);
// The local paths of a text/uri-list or x-special/gnome-copied-files body ("copy"/"cut" line skipped).
std::vector<std::string> parse_file_uri_list(std::string_view body);
std::string latin1_to_utf8(std::string_view latin1);
// Characters beyond U+00FF become '?'.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace qvx::platform::linux_x11
