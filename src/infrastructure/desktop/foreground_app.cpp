/*
 * Brings program names into one comparable form and cuts file names out of paths with either
 * slash. Comparison goes through the normalised form on both sides, so "Game.EXE" and " game " are
 * equal.
 */
#include "infrastructure/desktop/foreground_app.hpp"

#include <cctype>

namespace qvx::infrastructure::desktop {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string normalize_app_name(std::string_view name) {
    std::string out(trim(name));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Runs after lower-casing, so any spelling of the ending matches; a bare ".exe" becomes empty
    // and then equals nothing.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
    return out;
}

bool app_names_equal(std::string_view a, std::string_view b) {
    const std::string na = normalize_app_name(a);
    if (na.empty()) return false;
    return na == normalize_app_name(b);
}

std::optional<std::string> file_name_from_path(std::string_view path) {
    path = trim(path);
    std::string_view last;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // Going one step past the end closes the last piece like the others: "C:\Apps\" gives
        // "C:", "Apps" and an empty piece, so "Apps" wins.
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            std::string_view piece = trim(path.substr(start, i - start));
            if (!piece.empty()) last = piece;
            start = i + 1;
        }
    }
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

}  // namespace qvx::infrastructure::desktop
