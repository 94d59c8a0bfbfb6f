/*
 * Builds the factory settings record and works out where files are saved by default.
 * default_settings fills a fresh record with the desktop folder and the built-in speech language
 * list; the other members keep their own initialisers. desktop_folder_path reads the environment
 * and the user-dirs file anew on each call, so two calls differ if either changed in between.
 * usable_default_save_folder compares a stored folder with that current answer to tell a default
 * from a folder the user picked.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/settings_schema.hpp"

namespace qvx::config {

const char* const kDefaultActionPrompt =
    "Rewrite the provided text in its original language so it is clear, concise, and precise while preserving all facts, intent, and meaning exactly. Do not remove, shorten, or alter any content. Use a friendly, diplomatic, and professional tone that encourages cooperation, motivates the recipient to take the requested actions or make the requested adjustments, and ensures the recipient feels respected, appreciated, and positively engaged.";

// load_settings puts this list into every record it returns and save_settings leaves it out of the
// file, so an edit here reaches existing users without a migration.
std::vector<SttLanguage> default_curated_stt_languages() {
    return {
        {"all", "All Languages"},
        {"en", "English"},
        {"es", "Spanish"},
        {"fr", "French"},
        {"de", "German"},
        {"pl", "Polish"},
        {"pt", "Portuguese"},
        {"it", "Italian"},
        {"nl", "Dutch"},
        {"cs", "Czech"},
        {"sv", "Swedish"},
        {"no", "Norwegian"},
        {"da", "Danish"},
        {"fi", "Finnish"},
        {"el", "Greek"},
        {"tr", "Turkish"},
        {"ar", "Arabic"},
        {"hi", "Hindi"},
        {"ja", "Japanese"},
        {"ko", "Korean"},
        {"zh", "Chinese"},
        {"id", "Indonesian"},
        {"th", "Thai"},
        {"vi", "Vietnamese"},
        {"hu", "Hungarian"},
        {"ro", "Romanian"},
        {"uk", "Ukrainian"},
        {"bg", "Bulgarian"},
        {"hr", "Croatian"},
        {"sr", "Serbian"},
        {"sk", "Slovak"},
        {"sl", "Slovenian"},
        {"ca", "Catalan"},
        {"he", "Hebrew"},
        {"ms", "Malay"},
        {"tl", "Tagalog"},
        {"sw", "Swahili"},
        {"af", "Afrikaans"},
        {"is", "Icelandic"},
        {"mk", "Macedonian"},
        {"lv", "Latvian"},
        {"lt", "Lithuanian"},
        {"et", "Estonian"},
        {"fa", "Persian"},
        {"ur", "Urdu"},
        {"ne", "Nepali"},
        {"ta", "Tamil"},
        {"kn", "Kannada"},
        {"mr", "Marathi"},
        {"cy", "Welsh"},
        {"bs", "Bosnian"},
        {"gl", "Galician"},
        {"az", "Azerbaijani"},
        {"be", "Belarusian"},
        {"hy", "Armenian"},
        {"kk", "Kazakh"},
        {"mi", "Maori"}};
}

// Gives no value only when HOME is unset or empty. Otherwise a path comes back, though not
// necessarily one that exists: an entry from the user-dirs file is returned unchecked.
std::optional<std::string> desktop_folder_path() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    const std::string home_dir = home;
    // XDG_DESKTOP_DIR="$HOME/Desktop" in the user-dirs file, when present.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    std::string dirs_file =
        (config_home && *config_home ? std::string(config_home) : home_dir + "/.config") + "/user-dirs.dirs";
    std::ifstream in(dirs_file);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        auto close = line.find('"', key.size());
        if (close == std::string::npos) break;
        std::string value = line.substr(key.size(), close - key.size());
        // With HOME=/home/ann, $HOME/Desktop becomes /home/ann/Desktop; 5 is the length of
        // "$HOME". A value that is still not absolute is dropped, and the fallback below applies.
        if (value.rfind("$HOME", 0) == 0) value = home_dir + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
        break;
    }
    // No desktop folder named: ~/Desktop when there is one, else the home folder itself.
    std::error_code ec;
    if (std::filesystem::is_directory(home_dir + "/Desktop", ec)) return home_dir + "/Desktop";
    return home_dir;
}

// A folder that exists, or that matches neither default, comes back unchanged. With HOME=/home/ann
// and a desktop now named /home/ann/Bureau, a stored /home/ann/Desktop that is gone becomes
// /home/ann.
std::optional<std::string> usable_default_save_folder(const std::optional<std::string>& folder, bool create_desktop) {
    if (!folder || folder->empty()) return folder;
    std::error_code ec;
    if (std::filesystem::is_directory(*folder, ec)) return folder;
    const auto desktop = desktop_folder_path();
    const char* home = std::getenv("HOME");
    const bool is_desktop = desktop && *folder == *desktop;
    const bool is_old_default = home && *home && *folder == std::string(home) + "/Desktop";
    if (!is_desktop && !is_old_default) return folder;  // the user's own choice stays as it is
    if (is_desktop && !create_desktop) return folder;
    // create_directories returns false without an error when the folder appeared in the meantime,
    // so the next line looks again before the home folder is used instead.
    if (is_desktop && std::filesystem::create_directories(*folder, ec) && !ec) return folder;
    if (is_desktop && std::filesystem::is_directory(*folder, ec)) return folder;
    return home && *home ? std::optional<std::string>(home) : folder;
}

SettingsSchema default_settings() {
    SettingsSchema s;
    s.app.default_save_folder = desktop_folder_path();
    s.curated_stt_languages = default_curated_stt_languages();
    return s;
}

}  // namespace qvx::config
