// Build-time generator: turns data/locale/en.json and the bundled translation files into
// C++ sources for the library quorvalentix_data.
//
//   embed_locale_data <out_dir> <en.json> <finished.txt|-> <code>=<file> ...
//   embed_locale_data --check <en.json> <finished.txt|-> <code>=<file> ...
//
// Writes <out_dir>/english_table.cpp (the English table as a constant array of key/text
// pairs) and <out_dir>/bundled_locales.cpp (each bundled file byte for byte, with its code
// and display name). Every translation is checked first (locale_check.hpp); a file with an
// error fails the build and nothing is written. finished.txt lists the languages whose
// translation is complete, one code per line. --check writes nothing and prints one summary
// line per language and every error; its exit status is 1 when there is an error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/locale/siphash.hpp"
#include "locale_check.hpp"

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

// A C++ string literal holding exactly the given bytes. Bytes outside printable ASCII are
// written as three-digit octal escapes (never greedy), '?' is escaped against trigraphs,
// and the literal is split after each line break to keep the lines short.
// The fingerprint the program writes as "_meta.bundled_hash": SipHash-1-3 with zero keys over
// the text and one byte 0xFF, as 16 lower-case hexadecimal digits.
std::string locale_fingerprint(std::string_view text) {
    std::string bytes(text);
    bytes.push_back(static_cast<char>(0xFF));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(qvx::infrastructure::locale::siphash13(bytes)));
    return hex;
}

std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '?': out += "\\?"; break;
            case '\n':
                out += "\\n";
                if (i + 1 < bytes.size()) out += "\"\n    \"";
                break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                }
        }
    }
    out += "\"";
    return out;
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

int fail(const std::string& message) {
    std::cerr << "embed_locale_data: " << message << "\n";
    return 1;
}

struct Translation {
    std::string code;
    std::string path;
    std::string text;
};

// Reads the <code>=<file> arguments and checks every file; prints the errors (and, with
// `summaries`, one line per language). False when a file cannot be read or has an error.
bool check_translations(const std::string& en_text, const std::string& finished_path, char** first, char** last,
                        bool summaries, std::vector<Translation>& out) {
    namespace lc = qvx::locale_check;
    lc::EnglishTexts english;
    std::string error;
    if (!lc::read_english(en_text, english, error)) {
        fail("en.json: " + error);
        return false;
    }
    std::set<std::string> finished;
    if (finished_path != "-") {
        std::string list;
        if (!read_file(finished_path, list)) {
            fail("cannot read " + finished_path);
            return false;
        }
        finished = lc::parse_finished_list(list);
    }
    bool ok = true;
    std::set<std::string> codes;
    for (char** arg = first; arg != last; ++arg) {
        const std::string pair = *arg;
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) {
            fail("expected <code>=<file>, got " + pair);
            return false;
        }
        Translation t{pair.substr(0, eq), pair.substr(eq + 1), {}};
        if (!read_file(t.path, t.text)) {
            fail("cannot read " + t.path);
            return false;
        }
        const lc::LanguageReport report = lc::check_language(english, t.code, t.text, finished.count(t.code) > 0);
        if (summaries) std::cout << report.summary() << "\n";
        constexpr std::size_t kShown = 40;
        for (std::size_t i = 0; i < report.errors.size() && i < kShown; ++i) std::cerr << "  " << report.errors[i] << "\n";
        if (report.errors.size() > kShown) std::cerr << "  ... " << report.errors.size() - kShown << " more\n";
        if (!report.errors.empty()) ok = false;
        codes.insert(t.code);
        out.push_back(std::move(t));
    }
    for (const auto& code : finished) {
        if (!codes.count(code)) {
            std::cerr << "  " << finished_path << ": " << code << " is not a bundled language\n";
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--check") {
        if (argc < 4) return fail("usage: embed_locale_data --check <en.json> <finished.txt|-> <code>=<file> ...");
        std::string en_text;
        if (!read_file(argv[2], en_text)) return fail(std::string("cannot read ") + argv[2]);
        std::vector<Translation> translations;
        const bool ok = check_translations(en_text, argv[3], argv + 4, argv + argc, true, translations);
        std::cout << (ok ? "locale check: ok" : "locale check: FAILED") << "\n";
        return ok ? 0 : 1;
    }
    if (argc < 4) return fail("usage: embed_locale_data <out_dir> <en.json> <finished.txt|-> <code>=<file> ...");
    const std::string out_dir = argv[1];

    // ---- English table
    std::string en_text;
    if (!read_file(argv[2], en_text)) return fail(std::string("cannot read ") + argv[2]);
    nlohmann::json en = nlohmann::json::parse(en_text, nullptr, false);
    if (en.is_discarded() || !en.is_object()) return fail(std::string(argv[2]) + " is not a JSON object");
    std::vector<Translation> translations;
    if (!check_translations(en_text, argv[3], argv + 4, argv + argc, false, translations)) {
        return fail("the translation files above have errors (run the locale_check test for a summary)");
    }

    std::string table =
        "// Generated by embed_locale_data from data/locale/en.json. Do not edit.\n"
        "#include \"infrastructure/locale/locale_data.hpp\"\n\n"
        "namespace qvx::data {\nnamespace {\n\nconstexpr EnglishEntry kEntries[] = {\n";
    for (const auto& [key, value] : en.items()) {
        if (!value.is_string()) return fail("en.json: the value of " + key + " is not a text");
        if (value.get_ref<const std::string&>().find('\0') != std::string::npos || key.find('\0') != std::string::npos)
            return fail("en.json: " + key + " holds a NUL character");
        table += "    {" + cpp_literal(key) + ", " + cpp_literal(value.get<std::string>()) + "},\n";
    }
    table +=
        "};\n\n}  // namespace\n\n"
        "std::span<const EnglishEntry> builtin_english_entries() { return kEntries; }\n\n"
        "}  // namespace qvx::data\n";

    // ---- Bundled translations
    std::string bundled =
        "// Generated by embed_locale_data from data/locale/bundled/. Do not edit.\n"
        "#include \"infrastructure/locale/locale_data.hpp\"\n\n"
        "namespace qvx::data {\nnamespace {\n\n";
    std::string rows;
    for (std::size_t i = 0; i < translations.size(); ++i) {
        const Translation& t = translations[i];
        nlohmann::json doc = nlohmann::json::parse(t.text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return fail(t.path + " is not a JSON object");
        auto name = doc.find("_meta.display_name");
        if (name == doc.end() || !name->is_string()) return fail(t.path + " has no text \"_meta.display_name\"");
        const std::string var = "kText" + std::to_string(i);
        bundled += "constexpr char " + var + "[] =\n    " + cpp_literal(t.text) + ";\n\n";
        rows += "    {" + cpp_literal(t.code) + ", " + cpp_literal(name->get<std::string>()) + ", {" + var +
                ", sizeof " + var + " - 1}, " + cpp_literal(locale_fingerprint(t.text)) + "},\n";
    }
    bundled += "constexpr BundledLocaleText kBundled[] = {\n" + rows +
               "};\n\n}  // namespace\n\n"
               "std::span<const BundledLocaleText> bundled_locale_texts() { return kBundled; }\n\n"
               "}  // namespace qvx::data\n";

    if (!write_file(out_dir + "/english_table.cpp", table)) return fail("cannot write english_table.cpp");
    if (!write_file(out_dir + "/bundled_locales.cpp", bundled)) return fail("cannot write bundled_locales.cpp");
    return 0;
}
