#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/locale_list.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace loc = qvx::infrastructure::locale;
using qvx::testing::write_file;

TEST(LocaleList, EnglishFirstThenByFileNameWithNameFallback) {
    qvx::testing::TempDir data;
    const fs::path locales = data.path() / "locales";
    fs::create_directories(locales);
    write_file(locales / "de.json", R"({"_meta.display_name": "Deutsch"})");
    write_file(locales / "es.json", R"({"_meta.display_name": "Español"})");
    write_file(locales / "es-419.json", R"j({"_meta.display_name": "Español (Latinoamérica)"})j");
    write_file(locales / "en.json", R"({"_meta.display_name": "Not English"})");
    write_file(locales / "notes.txt", "notes");
    write_file(locales / "xx.json", R"({"tray.quit": "x"})");
    write_file(locales / "yy.JSON", R"({"_meta.display_name": "Upper"})");
    write_file(locales / "zz.json", R"(["_meta.display_name"])");
    write_file(locales / "zy.json", R"({"_meta.display_name": 7})");

    const std::vector<loc::LocaleEntry> expected = {
        {"en", "English"}, {"de", "Deutsch"}, {"es-419", "Español (Latinoamérica)"}, {"es", "Español"},
        {"xx", "xx"},      {"zy", "zy"},      {"zz", "zz"},
    };
    EXPECT_EQ(loc::list_available_locales(data.path()), expected);
}

TEST(LocaleList, NoLocalesFolderGivesEnglishAlone) {
    qvx::testing::TempDir data;
    const std::vector<loc::LocaleEntry> english = {{"en", "English"}};
    EXPECT_EQ(loc::list_available_locales(data.path()), english);
}

TEST(LocaleList, TheBundledFilesListInTheirOrder) {
    qvx::testing::TempDir data;
    loc::write_locale_files(data.path());
    const auto list = loc::list_available_locales(data.path());
    ASSERT_EQ(list.size(), 57u);
    EXPECT_EQ(list[0], (loc::LocaleEntry{"en", "English"}));
    // Hyphenated codes sort before their shorter base ("-" < ".").
    auto index = [&](const char* code) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].code == code) return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(index("fr-CA"), index("fr"));
    EXPECT_LT(index("pt-PT"), index("pt"));
    EXPECT_LT(index("zh-Hant"), index("zh"));
    EXPECT_EQ(list[index("zh-Hant")].name, "繁體中文");
    EXPECT_EQ(list[index("nb")].name, "Norsk Bokmål");
    EXPECT_EQ(list.back().code, "zh");
}
