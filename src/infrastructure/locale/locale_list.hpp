#pragma once
// The language list: English first, then every language file of the locales folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::infrastructure::locale {

struct LocaleEntry {
    std::string code;  // the file name without ".json"
    std::string name;  // "_meta.display_name" of the file, else the code
    bool operator==(const LocaleEntry&) const = default;
};

// "en"/"English", then the entries of <data_dir>/locales/*.json (except en.json) sorted by
// file name in byte order. Nothing is logged; an unreadable folder gives English alone.
std::vector<LocaleEntry> list_available_locales(const std::filesystem::path& data_dir);

// The code of `available` that matches the operating system's interface language, or
// nothing when the match would be "en" or there is none. `os_tag` is a language tag
// ("pt-BR", "zh-Hant-TW") or a POSIX locale name ("pt_BR.UTF-8"). Candidates, compared
// case-insensitively: language-Script, language-REGION, "zh-Hant" for Chinese in TW, HK or
// MO without a script, "es-419" for Spanish with a region other than ES, the language.
std::optional<std::string> match_os_locale(std::string_view os_tag, const std::vector<LocaleEntry>& available);

}  // namespace qvx::infrastructure::locale
