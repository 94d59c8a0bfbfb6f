/*
 * Lists the languages found as files in the locales folder and picks the one that suits an
 * operating system language tag. Listing takes each code from a file name and its label from the
 * content, falling back to the code when that content cannot be used. Matching turns the tag into
 * lower-case candidates, most specific first, and tries each against the given list.
 */
#include "infrastructure/locale/locale_list.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "core/json/node.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::infrastructure::locale {

namespace fs = std::filesystem;

namespace {

// "_meta.display_name" when the file reads as a JSON object holding it as a text. A file that is
// still the program's own copy of a bundled translation carries the bundled name: the list is
// asked for while the first window loads, and parsing every language there costs a quarter second.
std::string display_name_of(const fs::path& path, const std::string& code) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxLocaleFileBytes) return code;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    // Reads exactly the size measured above, so a file that shrank in between fails the read and
    // gives the code.
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return code;
    if (in.peek() != std::ifstream::traits_type::eof()) return code;  // grew while being read
    if (auto bundled = bundled_name_of_untouched_file(code, bytes)) return std::string(*bundled);
    auto doc = json::parse(bytes);
    if (!doc || !doc->root.is_object()) return code;
    const json::Node* name = doc->root.find("_meta.display_name");
    return name && name->is_string() ? name->as_string() : code;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// False for empty text, unlike std::all_of, which is true for an empty range.
bool all_of(std::string_view s, int (*pred)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// "es-MX" tries es-mx, es-419, es; "zh_TW" tries zh-tw, zh-hant, zh. The result is the entry's own
// spelling of the code, not the lower-cased candidate.
std::optional<std::string> match_os_locale(std::string_view os_tag, const std::vector<LocaleEntry>& available) {
    // "pt_BR.UTF-8@euro" → "pt-BR".
    std::string tag(os_tag.substr(0, os_tag.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    std::vector<std::string> parts;
    // Running while start <= size gives an empty tag one empty part, so parts[0] exists below.
    for (std::size_t start = 0; start <= tag.size();) {
        const std::size_t end = std::min(tag.find('-', start), tag.size());
        parts.push_back(tag.substr(start, end - start));
        start = end + 1;
    }
    const std::string language = lower(parts[0]);
    if (language.empty()) return std::nullopt;
    std::string script, region;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        // Subtags are told apart by shape: four letters before any region are a script, two
        // letters or three digits a region. Other parts are skipped, and the first match of each
        // kind counts.
        if (script.empty() && region.empty() && p.size() == 4 && all_of(p, std::isalpha)) {
            script = p;
        } else if (region.empty() && ((p.size() == 2 && all_of(p, std::isalpha)) || (p.size() == 3 && all_of(p, std::isdigit)))) {
            region = lower(p);
        }
    }
    std::vector<std::string> candidates;
    if (!script.empty()) candidates.push_back(language + "-" + lower(script));
    if (!region.empty()) candidates.push_back(language + "-" + region);
    if (language == "zh" && script.empty() && (region == "tw" || region == "hk" || region == "mo")) {
        candidates.push_back("zh-hant");
    }
    if (language == "es" && !region.empty() && region != "es") candidates.push_back("es-419");
    candidates.push_back(language);
    // Candidates form the outer loop so that a more specific match wins wherever it stands in the
    // list.
    for (const std::string& candidate : candidates) {
        for (const LocaleEntry& entry : available) {
            if (lower(entry.code) != candidate) continue;
            // "en-GB" without a file of its own reaches "en" here and gives nothing.
            if (entry.code == "en") return std::nullopt;
            return entry.code;
        }
    }
    return std::nullopt;
}

std::vector<LocaleEntry> list_available_locales(const fs::path& data_dir) {
    std::vector<LocaleEntry> list{{"en", "English"}};
    std::error_code ec;
    fs::directory_iterator it(locales_dir(data_dir), ec);
    if (ec) return list;
    std::vector<LocaleEntry> found;
    // A failed increment ends the walk, and the files found up to then are still listed.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        const std::string code = path.stem().string();
        if (!is_valid_utf8(code) || code == "en") continue;
        found.push_back({code, display_name_of(path, code)});
    }
    // The suffix matters to the order: '-' sorts before '.', so "pt-BR.json" precedes "pt.json",
    // while the bare codes would sort the other way.
    std::sort(found.begin(), found.end(),
              [](const LocaleEntry& a, const LocaleEntry& b) { return a.code + ".json" < b.code + ".json"; });
    list.insert(list.end(), found.begin(), found.end());
    return list;
}

}  // namespace qvx::infrastructure::locale
