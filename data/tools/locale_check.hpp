#pragma once
// The check of the bundled translation files against the English table, shared by the
// build-time embedder (a bad file fails the build) and its --check mode (a ctest entry that
// prints one summary line per language).
//
// Errors in every file: invalid UTF-8, a file that is not a JSON object, a text that is not
// a JSON string, a key the English table lacks, an empty text where English has one, a
// placeholder set that differs from English's (the markers the program fills on loading,
// "{{PRODUCT_NAME}}", "{{MAKER_NAME}}" and the years, may be written out), a translated key without its "_src"
// fingerprint. A missing key or a stale fingerprint is an error only for a language listed
// as finished; for the others it is counted in the summary (the program falls back to
// English per key).
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::locale_check {

// Key → English text, as in data/locale/en.json (markers unfilled), without the keys that
// are never written to a locale file.
using EnglishTexts = std::map<std::string, std::string>;

struct LanguageReport {
    std::string code;
    bool finished = false;
    std::size_t english_keys = 0;
    std::size_t translated = 0;  // keys present with a current fingerprint
    std::size_t missing = 0;
    std::size_t stale = 0;
    std::vector<std::string> errors;  // each "<code>: <what>"

    // One line: "<code>: N of M keys translated, K missing, S stale[, finished]".
    std::string summary() const;
};

// The keys of en.json that no locale file holds.
bool is_never_written(std::string_view key);

// The first 12 lower-case hexadecimal digits of the SHA-256 digest of the text.
std::string fingerprint(std::string_view text);

// The placeholders of a text ("{name}", "{0}", "{{PRODUCT_NAME}}" ...), sorted, repeats kept.
std::vector<std::string> placeholders(std::string_view text);

// True when the bytes are well-formed UTF-8; otherwise `bad_offset` is the first bad byte.
bool valid_utf8(std::string_view bytes, std::size_t& bad_offset);

// Reads en.json's bytes into `out`; false with `error` set when they are not a JSON object of
// texts in valid UTF-8.
bool read_english(std::string_view bytes, EnglishTexts& out, std::string& error);

// Reads the list of finished languages: one code per line, blank lines and lines starting
// with '#' skipped.
std::set<std::string> parse_finished_list(std::string_view text);

// Checks one translation file's bytes.
LanguageReport check_language(const EnglishTexts& english, const std::string& code, std::string_view bytes,
                              bool finished);

}  // namespace qvx::locale_check
