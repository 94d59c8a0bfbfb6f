#pragma once
// The clipboard formats' wire forms, read and written without an X connection.
#include <string>
#include <string_view>
#include <vector>

namespace qvx::platform::linux_x11 {

// ---- the formats' wire forms ----
// text/uri-list: one file:// URI per line, CR LF ended, bytes outside the
// unreserved set percent-encoded.
std::string file_uri_list(const std::vector<std::string>& paths);
// The local paths of a text/uri-list or x-special/gnome-copied-files body ("copy"/"cut" line skipped).
std::vector<std::string> parse_file_uri_list(std::string_view body);
std::string latin1_to_utf8(std::string_view latin1);
// Characters beyond U+00FF become '?'.
std::string utf8_to_latin1(std::string_view utf8);

// A text/html body as UTF-8: Firefox and Chromium may give it as UTF-16 with a byte-order mark.
std::string clipboard_html_to_utf8(std::string_view bytes);

}  // namespace qvx::platform::linux_x11
