/*
 * Fixes the exact bytes that write_locale_json() produces for a language file, then checks that
 * value types beyond texts and objects survive being written and parsed again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/locale/locale_json_writer.hpp"

namespace loc = qvx::infrastructure::locale;

TEST(LocaleJsonWriter, SortedTwoSpaceLayoutWithMinimalEscapes) {
    nlohmann::json doc = {
        {"tray.quit", "Beenden"},
        {"_src", {{"z.key", "abc"}, {"a.key", "def"}}},
        {"_meta.display_name", "Español (Latinoamérica)"},
        {"esc", "quote \" backslash \\ line\nbreak\ttab \x01 \x1f / é"},
        {"_meta.bundled_hash", "0123456789abcdef"},
        {"empty", nlohmann::json::object()},
    };
    EXPECT_EQ(loc::write_locale_json(doc),
              "{\n"
              "  \"_meta.bundled_hash\": \"0123456789abcdef\",\n"
              "  \"_meta.display_name\": \"Español (Latinoamérica)\",\n"
              "  \"_src\": {\n"
              "    \"a.key\": \"def\",\n"
              "    \"z.key\": \"abc\"\n"
              "  },\n"
              "  \"empty\": {},\n"
              "  \"esc\": \"quote \\\" backslash \\\\ line\\nbreak\\ttab \\u0001 \\u001f / é\",\n"
              "  \"tray.quit\": \"Beenden\"\n"
              "}");
}

TEST(LocaleJsonWriter, OtherValuesRoundTrip) {
    nlohmann::json doc = {{"n", 5}, {"b", true}, {"z", nullptr}, {"list", {1, "x"}}, {"none", nlohmann::json::array()}};
    const std::string text = loc::write_locale_json(doc);
    EXPECT_EQ(nlohmann::json::parse(text), doc);
    // Array elements stand one per line, a level deeper than their key; an empty array stays on
    // its line.
    EXPECT_NE(text.find("\"list\": [\n    1,\n    \"x\"\n  ]"), std::string::npos);
    EXPECT_NE(text.find("\"none\": []"), std::string::npos);
}
