// The texts this build can show name this desktop's programs: every locale key the
// native side or the pages name literally is looked up, and none of their English texts
// sends a Linux user to another system's program or mode. (The labels of the Windows
// hotkey rule tables, "os_fn.", are kept as those tables are.)
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "infrastructure/locale/locale_lookup.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace loc = qvx::infrastructure::locale;

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// Every quoted text of the source that is a key of the English table.
void collect_keys(const std::string& source, std::set<std::string>& keys) {
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char quote = source[i];
        if (quote != '"' && quote != '\'' && quote != '`') continue;
        std::size_t end = i + 1;
        while (end < source.size() && is_key_char(source[end])) ++end;
        if (end < source.size() && source[end] == quote && end > i + 1) {
            std::string candidate = source.substr(i + 1, end - i - 1);
            if (loc::builtin_english_catalog().count(candidate)) keys.insert(candidate);
        }
    }
}

TEST(LinuxTexts, NoShownTextNamesAnotherSystemsProgram) {
    std::set<std::string> keys;
    for (const char* folder : {"src", "frontend/src"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(QVX_SOURCE_DIR) / folder)) {
            const auto name = entry.path().filename().string();
            const auto ext = entry.path().extension().string();
            if (name.find(".test.") != std::string::npos) continue;
            if (ext != ".cpp" && ext != ".hpp" && ext != ".ts" && ext != ".svelte") continue;
            collect_keys(qvx::testing::read_file(entry.path()), keys);
        }
    }
    ASSERT_GT(keys.size(), 500u);  // the scan found the keys in use
    for (const char* shown : {"error.secret.keychain_items_kept.linux", "error.installer_elevation_cancelled.linux",
                              "error.signed_update_not_configured.linux", "error.open_file_manager_failed"})
        EXPECT_TRUE(keys.count(shown)) << shown;
    for (const auto& key : keys) {
        if (key.starts_with("os_fn.")) continue;
        const std::string& text = loc::builtin_english_catalog().at(key);
        for (const char* foreign : {"macOS", "Keychain", "Windows", "Explorer", "Credential Manager", "unsigned mode"})
            EXPECT_EQ(text.find(foreign), std::string::npos) << key << " names " << foreign << ": " << text;
    }
}

}  // namespace
