/*
 * Converts between the program's UTF-8 text and path lists and the byte forms that clipboard
 * programs exchange. The functions keep no state and report no errors: unusable lines are skipped,
 * malformed escapes are kept as they are, and characters that do not fit are replaced.
 */
#include "platform/linux/clipboard_formats.hpp"

#include <unicode/unistr.h>

#include <cctype>
#include <cstring>

namespace qvx::platform::linux_x11 {
namespace {

// The slash passes so that a path keeps its separators. The parameter is unsigned because isalnum
// is undefined for negative values.
bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string file_uri_list(const std::vector<std::string>& paths) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const auto& path : paths) {
        out += "file://";
        for (unsigned char c : path) {
            if (unreserved(c)) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                // High four bits first: byte 0xE9 becomes %E9.
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> parse_file_uri_list(std::string_view body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || line == "copy" || line == "cut") continue;
        if (line.substr(0, 7) != "file://") continue;
        line.remove_prefix(7);
        if (!line.empty() && line.front() != '/') {  // file://host/path: only our own host's
            const auto slash = line.find('/');
            if (slash == std::string_view::npos || line.substr(0, slash) != "localhost") continue;
            line.remove_prefix(slash);
        }
        std::string path;
        for (std::size_t k = 0; k < line.size(); ++k) {
            // Both digits must lie inside the line, so a trailing "%2" stays as text, while "%41"
            // gives 4 * 16 + 1 = 65, the letter A.
            if (line[k] == '%' && k + 2 < line.size() && hex_value(line[k + 1]) >= 0 && hex_value(line[k + 2]) >= 0) {
                path += static_cast<char>(hex_value(line[k + 1]) * 16 + hex_value(line[k + 2]));
                k += 2;
            } else {
                path += line[k];
            }
        }
        out.push_back(std::move(path));
    }
    return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes suffice up to U+00FF: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t k = 0; k < utf8.size();) {
        const unsigned char c = utf8[k];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++k;
            continue;
        }
        // The lead byte gives the length, so a three- or four-byte character turns into a single
        // '?'. A stray continuation byte counts as length 1, which keeps the loop moving.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (len == 2 && k + 1 < utf8.size()) {
            // 0xC3 0xA9 gives 0xE9 and fits; 0xC4 0x80 gives 0x100 and becomes '?'.
            const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[k + 1]) & 0x3F);
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        } else {
            out += '?';
        }
        k += static_cast<std::size_t>(len);
    }
    return out;
}

std::string clipboard_html_to_utf8(std::string_view bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
        return std::string(bytes);
    // The two mark bytes are left out, and the division drops an odd last byte.
    std::u16string units((bytes.size() - 2) / 2, u'\0');
    std::memcpy(units.data(), bytes.data() + 2, units.size() * 2);  // little-endian, as this machine
    std::string out;
    icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
    return out;
}

}  // namespace qvx::platform::linux_x11
