#include "infrastructure/locale/locale_files.hpp"

#include <sys/stat.h>

#include <optional>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_json_writer.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/siphash.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::infrastructure::locale {

namespace fs = std::filesystem;

namespace {

// The first line of a bundled translation as the program writes it.
std::string fingerprint_line(std::string_view hash) {
    return "{\n  \"_meta.bundled_hash\": \"" + std::string(hash) + "\",\n";
}

// How many line ends and spaces close a text.
std::size_t trailing_blanks(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (text[text.size() - 1 - n] == '\n' || text[text.size() - 1 - n] == '\r' ||
                               text[text.size() - 1 - n] == ' '))
        ++n;
    return n;
}

// The bundled text without its opening "{\n" and closing blanks when it is in the layout the program
// writes with the display name first and no fingerprint yet: the file is then the fingerprint line and this.
std::optional<std::string_view> bundled_body_after_fingerprint(std::string_view text) {
    std::string_view body = text.substr(0, text.size() - trailing_blanks(text));
    if (body.starts_with("{\n  \"_meta.display_name\": ") && body.ends_with("\n}") &&
        body.find("\"_meta.bundled_hash\"") == std::string_view::npos) {
        return body.substr(2);
    }
    return std::nullopt;
}

constexpr std::size_t kMaxLocaleDepth = 128;

// Reads the whole file into `bytes` (its earlier contents replaced, its storage reused).
Result<void> read_file_into(const fs::path& path, std::string& bytes) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(::fileno(file), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, file);
        bytes.append(buf, n);
        if (n < sizeof buf) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int err = errno;
    std::fclose(file);
    if (failed) return fail(os_error_text(err));
    return ok();
}

Result<std::string> read_file(const fs::path& path) {
    std::string bytes;
    if (auto read = read_file_into(path, bytes); !read) return fail(std::move(read.error()));
    return bytes;
}

// Replaces the file as a whole with a plain write (no temporary file).
Result<void> write_file(const fs::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return fail(os_error_text(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int err = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written) return fail(os_error_text(err));
    if (!closed) return fail(os_error_text(errno));
    return ok();
}

// A locale code must name a file of the locales folder: nothing that leaves it or that
// the file system would read differently.
bool is_safe_code(std::string_view code) {
    if (code.empty()) return false;
    if (code.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    return code.find("..") == std::string_view::npos;
}

// The language file's text members, or nothing (logged) when the file cannot be used.
std::vector<std::pair<std::string, std::string>> read_overlay(const fs::path& data_dir, std::string_view code) {
    std::vector<std::pair<std::string, std::string>> overlay;
    if (!is_safe_code(code)) {
        log::warn("[locale] {}.json not found", code);
        return overlay;
    }
    const fs::path path = locales_dir(data_dir) / (std::string(code) + ".json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log::warn("[locale] {}.json not found", code);
        return overlay;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxLocaleFileBytes) {
        log::warn("[locale] {}.json exceeds {}B limit — skipping", code, kMaxLocaleFileBytes);
        return overlay;
    }
    auto text = read_file(path);
    if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text) {
        log::warn("[locale] Failed to read {}.json: {}", code, text.error());
        return overlay;
    }
    auto doc = json::parse(*text, json::ParseOptions{.max_depth = kMaxLocaleDepth});
    if (doc && !doc->root.is_object()) doc = json::Reader(*doc).invalid_type(doc->root, "a map");
    if (!doc) {
        log::warn("[locale] Failed to parse {}.json: {}", code, doc.error());
        return overlay;
    }
    const json::Node& root = doc->root;
    overlay.reserve(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (root.value(i).is_string()) overlay.emplace_back(root.key(i), root.value(i).as_string());
    }
    return overlay;
}

// Whether the bytes are exactly the file write_bundled_file writes for a text in the layout
// the program writes: the fingerprint line, then the text after its opening "{\n" without its
// closing blanks. (A text in another layout is written through the parse, and its file is
// recognised by the parse in holds_fingerprint.)
bool is_file_as_written(std::string_view bytes, std::string_view head, std::string_view text) {
    const std::string_view body = text.substr(0, text.size() - trailing_blanks(text));
    if (!body.starts_with("{\n  \"_meta.display_name\": ") || !body.ends_with("\n}")) return false;
    return bytes.size() == head.size() + body.size() - 2 && bytes.starts_with(head) &&
           bytes.substr(head.size()) == body.substr(2);
}

// Whether an existing file already holds the bundled text with this fingerprint. A file as
// the program wrote it is known by its bytes, without a parse; any other one counts only when
// it parses whole as an object carrying the fingerprint, so a file cut short by an interrupted
// start or a full disk, whose first line is still right, is written again. `buffer` holds the
// file's bytes (reused from file to file).
bool holds_fingerprint(const fs::path& path, const qvx::data::BundledLocaleText& bundled, std::string& buffer) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxLocaleFileBytes) return false;
    const std::string hash(bundled.fingerprint);
    if (!read_file_into(path, buffer)) return false;
    if (is_file_as_written(buffer, fingerprint_line(hash), bundled.text)) return true;
    auto doc = json::parse(buffer, json::ParseOptions{.max_depth = kMaxLocaleDepth});
    if (!doc || !doc->root.is_object()) return false;
    const json::Node* stored = doc->root.find("_meta.bundled_hash");
    return stored && stored->is_string() && stored->as_string() == hash;
}

void write_english_file(const fs::path& dir) {
    nlohmann::json en = nlohmann::json::object();
    en["_meta.display_name"] = "English";
    for (const auto& [key, text] : builtin_english_catalog()) en[key] = text;
    for (std::string_view key : kKeysNotInLocaleFiles) en.erase(std::string(key));
    const std::string text = write_locale_json(en);
    // The same text as the file's is not written again: a start then writes nothing.
    if (auto stored = read_file(dir / "en.json"); stored && *stored == text) return;
    if (auto w = write_file(dir / "en.json", text); !w) {
        log::warn("[locale] Failed to write en.json: {}", w.error());
    }
}

void write_bundled_file(const fs::path& dir, const qvx::data::BundledLocaleText& bundled, std::string& buffer) {
    const std::string hash(bundled.fingerprint);
    const fs::path path = dir / (std::string(bundled.code) + ".json");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (holds_fingerprint(path, bundled, buffer)) return;
        log::info("[locale] Bundled {}.json updated — overwriting local copy", bundled.code);
    }
    auto text = bundled_locale_file_text(bundled.text, hash);
    if (!text) {
        log::warn("[locale] Failed to write bundled {}.json: {}", bundled.code, "the bundled text is not a JSON object");
        return;
    }
    if (auto w = write_file(path, *text); !w) {
        log::warn("[locale] Failed to write bundled {}.json: {}", bundled.code, w.error());
        return;
    }
    log::info("[locale] Wrote bundled locale: {}.json", bundled.code);
}

}  // namespace

fs::path locales_dir(const fs::path& data_dir) { return data_dir / "locales"; }

std::optional<std::string> bundled_locale_file_text(std::string_view text, std::string_view hash) {
    const std::string head = fingerprint_line(hash);
    // The bundled files are kept in the layout the program writes, keys sorted: the fingerprint
    // sorts first, so it goes in as a first line without parsing and re-writing the whole text
    // (a first start writes every language).
    if (auto body = bundled_body_after_fingerprint(text)) {
        std::string out;
        out.reserve(head.size() + body->size());
        out.append(head);
        out.append(*body);
        return out;
    }
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    doc["_meta.bundled_hash"] = std::string(hash);
    return write_locale_json(doc);
}

std::optional<std::string_view> bundled_name_of_untouched_file(std::string_view code, std::string_view file_bytes) {
    for (const auto& bundled : qvx::data::bundled_locale_texts()) {
        if (bundled.code != code) continue;
        const std::string head = fingerprint_line(bundled.fingerprint);
        if (!file_bytes.starts_with(head)) return std::nullopt;
        // The file was written as the bundled text with the fingerprint line in place of its
        // opening "{\n" and without its trailing white space: put those back and compare
        // fingerprints, which leaves the embedded translations untouched (out of memory).
        const std::string_view text = bundled.text;
        const std::size_t trail = trailing_blanks(text);
        std::string rebuilt;
        rebuilt.reserve(file_bytes.size() - head.size() + 2 + trail);
        rebuilt.append("{\n");
        rebuilt.append(file_bytes.substr(head.size()));
        rebuilt.append(text.substr(text.size() - trail));
        if (builtin_locale_hash(rebuilt) != bundled.fingerprint) return std::nullopt;
        return bundled.display_name;
    }
    return std::nullopt;
}

std::string builtin_locale_hash(std::string_view json_text) {
    std::string bytes;
    bytes.reserve(json_text.size() + 1);
    bytes.append(json_text);
    bytes.push_back(static_cast<char>(0xFF));
    return fmt::format("{:016x}", siphash13(bytes));
}

void write_locale_files() { write_locale_files(config::resolve_config_dir()); }

void write_locale_files(const fs::path& data_dir) {
    const fs::path dir = locales_dir(data_dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) log::warn("[locale] Failed to create locales dir: {}", os_error_text(ec.value()));
    }
    write_english_file(dir);
    std::string buffer;
    for (const auto& bundled : qvx::data::bundled_locale_texts()) write_bundled_file(dir, bundled, buffer);
}

TextMap load_locale_catalog(std::string_view code) { return load_locale_catalog(config::resolve_config_dir(), code); }

TextMap load_locale_catalog(const fs::path& data_dir, std::string_view code) {
    TextMap result = builtin_english_catalog();
    if (code == "en") return result;
    // A translation keeps the markers of the English text it was made from: the year markers,
    // and the product and firm names of the composed texts, filled here as the English table
    // fills its own.
    const auto author = result.find("app.author");
    const std::string maker = author == result.end() ? std::string() : author->second;
    for (auto& [key, text] : read_overlay(data_dir, code)) {
        auto it = result.find(key);
        if (it == result.end()) continue;
        it->second = compose_text(std::move(text), maker);
    }
    return result;
}

TextMap set_active_locale(std::string_view code) { return set_active_locale(config::resolve_config_dir(), code); }

TextMap set_active_locale(const fs::path& data_dir, std::string_view code) {
    TextMap catalog = load_locale_catalog(data_dir, code);
    replace_active_locale_catalog(code == "en" ? TextMap{} : catalog);
    return catalog;
}

}  // namespace qvx::infrastructure::locale
