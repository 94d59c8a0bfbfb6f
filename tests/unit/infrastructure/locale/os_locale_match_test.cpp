/*
 * Locale tags as an operating system reports them are run through match_os_locale against one
 * fixed list of languages, and the answers are compared with a table in which a null expectation
 * means that no language may come back.
 */
#include <gtest/gtest.h>

#include "infrastructure/locale/locale_list.hpp"

namespace loc = qvx::infrastructure::locale;

TEST(MatchOsLocale, CandidatesInTheirOrder) {
    const std::vector<loc::LocaleEntry> available = {
        {"en", "English"}, {"de", "Deutsch"}, {"es-419", "Español (Latinoamérica)"}, {"es", "Español"},
        {"fr-CA", "Français (Canada)"}, {"fr", "Français"}, {"pt-PT", "Português (Portugal)"},
        {"pt", "Português (Brasil)"}, {"zh-Hant", "繁體中文"}, {"zh", "简体中文"},
    };
    struct Case {
        const char* tag;
        const char* expected;  // nullptr: nothing
    };
    // The nearest regional entry beats the plain language: es-MX gives es-419, while es-ES gives
    // es. A script in the tag outranks its region, so zh-Hans-TW gives zh although zh-TW gives
    // zh-Hant. English tags give nothing even though en is available.
    const Case cases[] = {
        {"de-DE", "de"},          {"de_AT.UTF-8", "de"},     {"fr-CA", "fr-CA"},     {"FR-ca", "fr-CA"},
        {"fr-BE", "fr"},          {"pt-PT", "pt-PT"},        {"pt_BR.UTF-8", "pt"},  {"zh-Hant-CN", "zh-Hant"},
        {"zh-TW", "zh-Hant"},     {"zh_HK", "zh-Hant"},      {"zh-Hans-TW", "zh"},   {"zh-CN", "zh"},
        {"es-MX", "es-419"},      {"es-419", "es-419"},      {"es-ES", "es"},        {"es", "es"},
        {"en-US", nullptr},       {"en", nullptr},           {"ja-JP", nullptr},     {"C", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = loc::match_os_locale(c.tag, available);
        if (c.expected) {
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.tag;
        } else {
            EXPECT_FALSE(got.has_value()) << c.tag << " gave " << got.value_or("");
        }
    }
}
