#pragma once
// The locale files of the data folder ("locales" inside it): en.json and the bundled
// translations written at start-up, a language's text map loaded from its file, and the
// active language. Nothing here reports a failure: problems are logged ("[locale] ...")
// and answered with the English texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/locale/english_table.hpp"

namespace qvx::infrastructure::locale {

// Language files larger than this are not read.
inline constexpr std::uintmax_t kMaxLocaleFileBytes = 2097152;

// The folder "locales" inside a data folder.
std::filesystem::path locales_dir(const std::filesystem::path& data_dir);

// The fingerprint of a bundled JSON text: SipHash-1-3 with zero keys over its bytes and
// one byte 0xFF, as 16 lower-case hexadecimal digits.
std::string builtin_locale_hash(std::string_view json_text);

// The file a bundled translation is written as: its text with the fingerprint as the first
// member, in the locale layout; nothing for a text that is not a JSON object.
std::optional<std::string> bundled_locale_file_text(std::string_view text, std::string_view hash);

// The bundled display name of this language code when a file's bytes are exactly what
// bundled_locale_file_text writes for its bundled translation (the program's own file, untouched
// since), so the file need not be parsed; nothing otherwise.
std::optional<std::string_view> bundled_name_of_untouched_file(std::string_view code, std::string_view file_bytes);

// Writes en.json (every start) and each bundled translation whose file does not hold the
// bundled text's fingerprint. The first form uses the data folder of resolve_config_dir.
void write_locale_files();
void write_locale_files(const std::filesystem::path& data_dir);

// The text map of a language: every key of the English table, with the texts of
// locales/<code>.json laid over them ("en": the English table alone, no file read).
TextMap load_locale_catalog(std::string_view code);
TextMap load_locale_catalog(const std::filesystem::path& data_dir, std::string_view code);

// Makes a language the active one (an empty active table for exactly "en") and returns
// its text map.
TextMap set_active_locale(std::string_view code);
TextMap set_active_locale(const std::filesystem::path& data_dir, std::string_view code);

}  // namespace qvx::infrastructure::locale
