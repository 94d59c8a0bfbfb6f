/*
 * Exercises the listing of available interface languages against real files in a temporary data
 * directory. Each test fills the "locales" folder by hand or through write_locale_files, or leaves
 * it out, and then compares what list_available_locales returns. The checks cover the order of the
 * entries, the name chosen for each code, and the difference between an untouched bundled file and
 * an edited one.
 */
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
    // The text itself contains a closing parenthesis followed by a quote, which would end a plain
    // raw string, so this one uses the delimiter j.
    write_file(locales / "es-419.json", R"j({"_meta.display_name": "Español (Latinoamérica)"})j");
    // English has a fixed name: the one in this file is ignored and the entry stays "English".
    write_file(locales / "en.json", R"({"_meta.display_name": "Not English"})");
    write_file(locales / "notes.txt", "notes");
    write_file(locales / "xx.json", R"({"tray.quit": "x"})");
    // The extension match is case-sensitive, so yy is missing from the expected list.
    write_file(locales / "yy.JSON", R"({"_meta.display_name": "Upper"})");
    // Valid JSON, but an array here and a numeric name in zy.json; both are still listed, with the
    // code as the name.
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
    // Pins the number of bundled languages, English included, so adding or removing one means
    // changing this number.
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

// The program's own copy of a bundled language is listed under the bundled name without being
// parsed; a copy the user edited is read for the name it now holds, broken or not.
TEST(LocaleList, AnEditedBundledFileIsReadForItsOwnName) {
    qvx::testing::TempDir data;
    loc::write_locale_files(data.path());
    const fs::path de = data.path() / "locales" / "de.json";
    const fs::path fr = data.path() / "locales" / "fr.json";
    std::string text = qvx::testing::read_file(de);
    const std::string name = "\"_meta.display_name\": \"Deutsch\"";
    // Stops the test if the bundled text has changed, since replace() below would throw on npos.
    ASSERT_NE(text.find(name), std::string::npos);
    EXPECT_TRUE(loc::bundled_name_of_untouched_file("de", text));
    // The same text under another code is not a match: the check ties the text to its language.
    EXPECT_FALSE(loc::bundled_name_of_untouched_file("fr", text));
    text.replace(text.find(name), name.size(), "\"_meta.display_name\": \"Deutsch (mine)\"");
    write_file(de, text);
    std::string french = qvx::testing::read_file(fr);
    write_file(fr, french.substr(0, french.size() / 2));  // cut short: not JSON any more

    auto list = loc::list_available_locales(data.path());
    auto name_of = [&](const char* code) {
        for (const auto& entry : list)
            if (entry.code == code) return entry.name;
        // Spelled as std::string because both returns of the lambda must deduce the same type.
        return std::string("(missing)");
    };
    EXPECT_EQ(name_of("de"), "Deutsch (mine)");
    EXPECT_EQ(name_of("fr"), "fr");
    EXPECT_EQ(name_of("ja"), "日本語");
}
