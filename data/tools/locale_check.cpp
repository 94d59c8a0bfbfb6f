/*
 * Compares translation files with the English texts and collects errors and counts for each
 * language. read_english has to run first, because check_language looks up each translated key in
 * the map it fills. A translation passes through UTF-8, JSON and top-level checks, then each key
 * is compared by its placeholders and by a fingerprint of the English text it was made from. A
 * fingerprint that no longer matches marks the key as stale; stale and missing keys become errors
 * only for a finished language.
 */
#include "locale_check.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace qvx::locale_check {
namespace {

// read_english leaves these keys out of the map, so a translation without them is not reported as
// missing keys, and one that holds them gets an "unknown key" error.
constexpr std::array<std::string_view, 5> kNeverWritten = {
    "app.version", "about.website_url", "about.privacy_url", "about.impressum_url", "about.terms_url",
};

// Members of a translation file that are not locale keys.
constexpr std::string_view kDisplayNameMember = "_meta.display_name";
// An object that maps each translated key to the fingerprint of its English text.
constexpr std::string_view kSourceMember = "_src";

// The markers the program fills itself when it loads a text (the product and firm names, the
// years): a translation may write their values instead.
bool is_composition_marker(std::string_view placeholder) {
    // Only the double-brace form matches; "{APP_YEAR}" would still be compared with the English
    // text.
    return placeholder == "{{PRODUCT_NAME}}" || placeholder == "{{MAKER_NAME}}" ||
           placeholder == "{{APP_YEAR_START}}" || placeholder == "{{APP_YEAR}}";
}

// ASCII only, so a space or an accented letter ends the name and "{user name}" is not a
// placeholder.
bool is_placeholder_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Length of the name run starting at `from` (0 when there is none).
std::size_t name_run(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && is_placeholder_char(text[end])) ++end;
    return end - from;
}

// The list stays sorted after the removal, so two lists can be compared with ==. Repeats are kept,
// so using a marker twice where English has it once is a mismatch.
std::vector<std::string> comparable_placeholders(std::string_view text) {
    std::vector<std::string> found = placeholders(text);
    std::erase_if(found, [](const std::string& p) { return is_composition_marker(p); });
    return found;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

// An empty text gives npos as well and counts as blank.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

bool is_never_written(std::string_view key) {
    return std::find(kNeverWritten.begin(), kNeverWritten.end(), key) != kNeverWritten.end();
}

// Keeps the first 6 digest bytes as 12 lower-case hex digits. The result is compared as a string
// with the values stored in "_src", so another length or letter case would make the stored ones
// stale.
std::string fingerprint(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char buf[3];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Sorted, so a translation may reorder its placeholders: "{b} of {{a}}" gives "{b}" and "{{a}}" in
// the same order wherever they stand.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            ++i;
            continue;
        }
        // "{{name}}" first, then "{name}", as one alternation at each position.
        if (i + 1 < text.size() && text[i + 1] == '{') {
            const std::size_t n = name_run(text, i + 2);
            // i + 2 + n is at most text.size(), so substr cannot throw; near the end it returns
            // fewer than two characters and the comparison fails.
            if (n > 0 && text.substr(i + 2 + n, 2) == "}}") {
                found.emplace_back(text.substr(i, n + 4));
                i += n + 4;
                continue;
            }
        }
        const std::size_t n = name_run(text, i + 1);
        if (n > 0 && i + 1 + n < text.size() && text[i + 1 + n] == '}') {
            found.emplace_back(text.substr(i, n + 2));
            i += n + 2;
            continue;
        }
        // Moves past this brace only, so the next one can still open a name: "{{a}" yields "{a}".
        ++i;
    }
    std::sort(found.begin(), found.end());
    return found;
}

// On failure bad_offset is the first byte of the faulty sequence, not the byte that broke it; on
// success it is left unchanged.
bool valid_utf8(std::string_view bytes, std::size_t& bad_offset) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;  // no overlong forms
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        } else {
            // Stray continuation bytes, the overlong leads 0xc0 and 0xc1, and 0xf5 and above end
            // here.
            bad_offset = i;
            return false;
        }
        if (i + len > bytes.size()) {
            bad_offset = i;
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            // Only the second byte has a narrowed range: e0 80 80 fails because 0x80 is below
            // 0xa0, and ed a0 80 because 0xa0 is above 0x9f.
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xbf;
            if (b < min || b > max) {
                bad_offset = i;
                return false;
            }
        }
        i += len;
    }
    return true;
}

bool read_english(std::string_view bytes, EnglishTexts& out, std::string& error) {
    std::size_t bad = 0;
    if (!valid_utf8(bytes, bad)) {
        error = "invalid UTF-8 at byte " + std::to_string(bad);
        return false;
    }
    const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "not a JSON object";
        return false;
    }
    out.clear();
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) {
            error = "the value of " + key + " is not a text";
            return false;
        }
        // Runs after the type check, so even a skipped key must hold a text. When a later value
        // fails, out keeps the entries added so far.
        if (!is_never_written(key)) out.emplace(key, value.get<std::string>());
    }
    return true;
}

std::set<std::string> parse_finished_list(std::string_view text) {
    std::set<std::string> codes;
    std::size_t start = 0;
    // start may equal text.size(), where substr gives an empty line; the next step moves past the
    // end and stops the loop. "de\r\n# x\nfr" yields de and fr.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.front() != '#') codes.emplace(line);
        start = end + 1;
    }
    return codes;
}

std::string LanguageReport::summary() const {
    std::string line = code + ": " + std::to_string(translated) + " of " + std::to_string(english_keys) +
                       " keys translated, " + std::to_string(missing) + " missing, " + std::to_string(stale) +
                       " stale";
    if (finished) line += ", finished";
    if (!errors.empty()) line += ", " + std::to_string(errors.size()) + " errors";
    return line;
}

LanguageReport check_language(const EnglishTexts& english, const std::string& code, std::string_view bytes,
                              bool finished) {
    LanguageReport report;
    report.code = code;
    report.finished = finished;
    report.english_keys = english.size();
    auto error = [&](const std::string& what) { report.errors.push_back(code + ": " + what); };

    std::size_t bad = 0;
    if (!valid_utf8(bytes, bad)) {
        error("invalid UTF-8 at byte " + std::to_string(bad));
        return report;
    }
    nlohmann::json doc;
    try {
        // Parses with exceptions, unlike read_english, so that the message can include the
        // parser's reason.
        doc = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        error(std::string("not valid JSON: ") + e.what());
        return report;
    }
    if (!doc.is_object()) {
        error("the top level is not a JSON object");
        return report;
    }
    auto name = doc.find(kDisplayNameMember);
    if (name == doc.end() || !name->is_string() || is_blank(name->get_ref<const std::string&>())) {
        error("no text \"_meta.display_name\"");
    }
    if (doc.contains("_meta.bundled_hash")) error("holds \"_meta.bundled_hash\", which only the program writes");
    static const nlohmann::json kNoSources = nlohmann::json::object();
    // Falls back to an empty object, so without "_src" the loop still runs and reports each known
    // text key as having no fingerprint.
    const nlohmann::json* sources = &kNoSources;
    if (auto src = doc.find(kSourceMember); src == doc.end() || !src->is_object()) {
        error("no object \"_src\"");
    } else {
        sources = &*src;
    }

    for (const auto& [key, value] : doc.items()) {
        if (key == kDisplayNameMember || key == kSourceMember || key == "_meta.bundled_hash") continue;
        auto en = english.find(key);
        if (en == english.end()) {
            error("unknown key " + key);
            continue;
        }
        if (!value.is_string()) {
            error("the value of " + key + " is not a text");
            continue;
        }
        const std::string& text = value.get_ref<const std::string&>();
        // A blank text is accepted where the English is blank too. This error and the placeholder
        // one do not stop the key from being counted below.
        if (is_blank(text) && !is_blank(en->second)) error("empty text for " + key);
        const auto mine = comparable_placeholders(text), theirs = comparable_placeholders(en->second);
        if (mine != theirs) error("placeholders of " + key + ": " + joined(mine) + " vs English " + joined(theirs));

        auto fp = sources->find(key);
        if (fp == sources->end() || !fp->is_string()) {
            error("no fingerprint in \"_src\" for " + key);
        } else if (fp->get_ref<const std::string&>() != fingerprint(en->second)) {
            ++report.stale;
            if (finished) error("stale fingerprint of " + key + " (its English text changed)");
        } else {
            ++report.translated;
        }
    }
    for (const auto& [key, text] : english) {
        // A key with a non-text value is present here, so it has its own error and is not counted
        // as missing.
        if (doc.contains(key)) continue;
        ++report.missing;
        if (finished) error("missing " + key);
    }
    return report;
}

}  // namespace qvx::locale_check
