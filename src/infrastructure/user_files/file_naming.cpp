/*
 * Builds file names from a template and writes files under them. Rendering fills in the
 * placeholders with cleaned values, takes the next number from a counter file, replaces characters
 * unfit for a file name and collapses the underscores. Text is walked by code point, so multi-byte
 * characters are not cut. The writing functions work on raw descriptors, share write_all and
 * return the system's error text on failure.
 */
#include "infrastructure/user_files/file_naming.hpp"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/clock.hpp"

namespace qvx::infrastructure::user_files {
namespace {

// localtime_r fills a local struct, so concurrent calls share no buffer. A result that does not
// fit into buf gives the empty string, since strftime then returns 0.
std::string local_time(const char* format) {
    const std::time_t now = std::chrono::system_clock::to_time_t(default_clock().now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Calls f for each code point with its bytes.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past the sequence and sets c negative for malformed bytes. f still receives
        // those bytes, so it must check c >= 0 before using c as a character.
        U8_NEXT(bytes, i, length, c);
        f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

std::string first_chars(std::string_view text, std::uint64_t limit) {
    std::string out;
    std::uint64_t n = 0;
    for_each_code_point(text, [&](UChar32, std::string_view bytes) {
        // The limit counts code points, not bytes.
        if (n++ < limit) out += bytes;
    });
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a value that contains the placeholder itself
    // is not expanded again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string os_error(int error) { return std::strerror(error); }

Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal may interrupt the call before anything is written; it is then repeated. A
            // short write just moves done forward and the loop sends the rest.
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

}  // namespace

std::string file_timestamp_now() { return local_time("%Y-%m-%d_%H%M%S"); }

std::string sanitize_file_name_part(std::string_view text) {
    std::string out;
    for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
        // The test for c >= 0 comes first because malformed bytes have no category; they become
        // "_". "a b/é" gives "a_b_é".
        const bool keep = c == '-' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
        if (keep) {
            out += bytes;
        } else {
            out += '_';
        }
    });
    return out;
}

std::uint64_t next_file_sequence(const std::filesystem::path& counter_file) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::uint64_t value = 0;
    if (std::ifstream in(counter_file); in) {
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto begin = content.find_first_not_of(" \t\r\n");
        const auto end = content.find_last_not_of(" \t\r\n");
        if (begin != std::string::npos) {
            std::string_view trimmed(content.data() + begin, end - begin + 1);
            // from_chars accepts no leading "+", so it is removed first.
            if (trimmed.size() > 1 && trimmed.front() == '+') trimmed.remove_prefix(1);
            auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
            // The whole content must be a number. "12x" has already put 12 into value by now, so
            // it is reset and the next number is 1.
            if (ec != std::errc() || p != trimmed.data() + trimmed.size()) value = 0;
        }
    }
    ++value;
    std::ofstream(counter_file, std::ios::trunc) << value;
    return value;
}

std::string render_file_name_template(const FileNameTemplate& r) {
    const bool blank = r.template_text.find_first_not_of(" \t\r\n") == std::string::npos;
    std::string out = blank ? r.default_template : r.template_text;
    // The inserted name and text have lost their braces in the cleaning, so a name such as
    // "{date}" is not expanded by the steps that follow.
    replace_all(out, "{name}", sanitize_file_name_part(r.name));
    replace_all(out, "{text}", sanitize_file_name_part(first_chars(r.text, r.text_max_chars)));
    replace_all(out, "{date}", local_time("%Y-%m-%d"));
    replace_all(out, "{time}", local_time("%H%M%S"));
    replace_all(out, "{take}", r.take ? std::to_string(*r.take) : "");
    // Every expansion advances the counter, whether or not the template shows it.
    std::string seq = std::to_string(next_file_sequence(r.counter_file));
    // 7 becomes "00007"; numbers of five or more digits stay as they are.
    if (seq.size() < 5) seq.insert(0, 5 - seq.size(), '0');
    replace_all(out, "{seq}", seq);
    replace_all(out, "{custom}", sanitize_file_name_part(first_chars(r.custom_text.value_or(""), 60)));
    std::string cleaned;
    // This pass is for the template's own characters, since the values above are already clean of
    // these. Spaces and dots stay.
    for_each_code_point(out, [&](UChar32 c, std::string_view bytes) {
        const bool bad = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                         c == '\\' || c == '|' || (c >= 0 && c < 32) || (c >= 127 && c <= 159);
        if (bad) {
            cleaned += '_';
        } else {
            cleaned += bytes;
        }
    });
    std::string joined;
    std::size_t start = 0;
    // Keeps the non-empty pieces between underscores and joins them with one each: "_a__b_" gives
    // "a_b". The gaps left by empty placeholders vanish this way.
    while (start <= cleaned.size()) {
        std::size_t end = cleaned.find('_', start);
        if (end == std::string::npos) end = cleaned.size();
        if (end > start) {
            if (!joined.empty()) joined += '_';
            joined.append(cleaned, start, end - start);
        }
        start = end + 1;
    }
    // Reached when nothing but underscores was left.
    if (joined.empty()) return r.fallback_name + "_" + file_timestamp_now();
    return joined;
}

Result<std::filesystem::path> create_numbered_file(const std::filesystem::path& folder, const std::string& stem,
                                                   const std::string& extension, std::string_view bytes) {
    for (std::uint64_t n = 0;; ++n) {
        std::string name = n == 0 ? stem : stem + "_" + std::to_string(n);
        if (!extension.empty()) name += "." + extension;
        const std::filesystem::path path = folder / name;
        // O_EXCL makes the test for a free name and the creation one step; EEXIST means the name
        // is taken and the next number is tried. Any other error ends the search.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(os_error(errno));
        }
        auto written = write_all(fd, bytes);
        // close can report a write error that came late. It runs whether or not the writing
        // failed, and an earlier error is kept.
        if (::close(fd) != 0 && written) written = fail(os_error(errno));
        if (!written) {
            std::error_code ec;
            // The unfinished file is removed. The error_code form does not throw, so the caller
            // gets the write error even when the removal fails too.
            std::filesystem::remove(path, ec);
            return fail(written.error());
        }
        return path;
    }
}

Result<void> write_file_over(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC empties an existing file on opening, so shorter new content leaves no tail of the
    // old one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno));
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = fail(os_error(errno));
    return written;
}

}  // namespace qvx::infrastructure::user_files
