#pragma once
// Accessors of the locale data embedded at build time (library quorvalentix_data).
// The definitions are generated from data/locale/ by data/tools/embed_locale_data.cpp;
// they depend on nothing but the standard library.
#include <span>
#include <string_view>

namespace qvx::data {

// One row of the English text table as stored in data/locale/en.json. Composed texts
// still hold their markers ("{{PRODUCT_NAME}}", ...) and the maker's values are empty;
// the locale service fills both when it builds its table.
struct EnglishEntry {
    std::string_view key;
    std::string_view text;
};

// One bundled translation: its language code, display name and the file's exact bytes, and
// the fingerprint of those bytes (builtin_locale_hash of locale_files.hpp), computed at build
// time so a start does not hash every translation.
struct BundledLocaleText {
    std::string_view code;
    std::string_view display_name;
    std::string_view text;
    std::string_view fingerprint;
};

// Every entry of data/locale/en.json, sorted by key.
std::span<const EnglishEntry> builtin_english_entries();

// The bundled translations in their stored order.
std::span<const BundledLocaleText> bundled_locale_texts();

}  // namespace qvx::data
