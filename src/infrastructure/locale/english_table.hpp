#pragma once
// The built-in English text table: built once from the embedded data/locale/en.json,
// with the composed texts and the maker's values (build settings) filled in.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvx::infrastructure::locale {

// Key → text. Nothing may depend on the order of its entries.
using TextMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kProductName = "Quorvalentix";
inline constexpr std::string_view kAppYearStart = "2025";
inline constexpr std::string_view kAppYear = "2026";

// The keys whose texts are composed from the product name (and, for app.copyright, the
// years and the maker's firm name) when the table is built.
extern const std::array<std::string_view, 26> kComposedKeys;

// The keys never written to a locale file.
extern const std::array<std::string_view, 5> kKeysNotInLocaleFiles;

// The maker's web addresses and e-mail addresses, derived from the build settings
// QVX_PRODUCT_URL and QVX_MAKER_EMAIL: key → text, all texts empty when a setting is.
std::vector<std::pair<std::string_view, std::string>> maker_values(std::string_view product_url,
                                                                   std::string_view maker_email);

// Fills the markers of a composed text: "{{PRODUCT_NAME}}", "{{MAKER_NAME}}" (the given firm
// name) and the year markers "{{APP_YEAR_START}}" and "{{APP_YEAR}}".
std::string compose_text(std::string text, std::string_view maker);

// Builds the complete table as a new map. Called once per process by the lookup layer.
TextMap build_builtin_english_catalog();

}  // namespace qvx::infrastructure::locale
