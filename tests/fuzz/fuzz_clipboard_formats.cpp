// What another program puts on the clipboard: a text/uri-list (or gnome-copied-files)
// body, a text/html body (perhaps UTF-16) and a Latin-1 STRING.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "platform/linux/clipboard_formats.hpp"

QVX_FUZZ_TARGET(clipboard_formats) {
    using namespace qvx::platform::linux_x11;
    const auto text = qvx::fuzz::as_text(data, size);
    auto paths = parse_file_uri_list(text);
    // The list we write for those paths reads back as the same paths.
    std::vector<std::string> kept;
    for (auto& p : paths)
        if (!p.empty() && p.front() == '/' && p.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
            kept.push_back(p);
    if (parse_file_uri_list(file_uri_list(kept)) != kept) std::abort();
    (void)clipboard_html_to_utf8(text);
    (void)utf8_to_latin1(latin1_to_utf8(text));
    return 0;
}
