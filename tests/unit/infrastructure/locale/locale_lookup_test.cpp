#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/locale/locale_lookup.hpp"
#include "support/locale_test_support.hpp"

namespace loc = qvx::infrastructure::locale;

namespace {

// A language map as set_active_locale installs it: every English key, some texts replaced.
loc::TextMap german_map() {
    loc::TextMap map = loc::builtin_english_catalog();
    map["tray.quit"] = "Beenden";
    map["status.processing_cancelled"] = "Verarbeitung abgebrochen";
    map["action.shorten.name"] = "Kürzen";
    map["action.rewrite_correct.name"] = "Umschreiben & Korrigieren";
    map["prompt.audio_instruct"] = "Anweisung auf Deutsch";
    map["tray.show"] = "";
    map["actionx.note"] = "ohne Punkt";
    map["promptly"] = "auch ohne Punkt";
    return map;
}

}  // namespace

TEST(LocaleLookup, EnglishTextOrBracketedKey) {
    qvx::test::EnglishLocaleGuard english;
    EXPECT_EQ(loc::translate_key("tray.quit"), "Quit");
    EXPECT_EQ(loc::translate_key("no.such"), "[no.such]");
    EXPECT_EQ(loc::translate_key(""), "[]");
    EXPECT_FALSE(loc::lookup_locale_text("no.such").has_value());
}

TEST(LocaleLookup, ActiveLanguageWithEnglishOnlyPrefixes) {
    qvx::test::EnglishLocaleGuard english;
    loc::replace_active_locale_catalog(german_map());

    EXPECT_EQ(loc::translate_key("tray.quit"), "Beenden");
    EXPECT_EQ(loc::translate_key("tray.restart"), "Restart");  // the file lacks it: English
    EXPECT_EQ(loc::translate_key("tray.show"), "");            // an empty translation stays empty
    // prompt. and action. keys are answered in English by the native lookups...
    EXPECT_EQ(loc::translate_key("action.shorten.name"), "Shorten");
    EXPECT_EQ(loc::translate_key("prompt.audio_instruct"), loc::builtin_english_catalog().at("prompt.audio_instruct"));
    // ...but a key that begins with those words without the dot is an ordinary key.
    EXPECT_EQ(loc::translate_key("actionx.note"), "ohne Punkt");
    EXPECT_EQ(loc::translate_key("promptly"), "auch ohne Punkt");
    EXPECT_EQ(loc::translate_key("no.such"), "[no.such]");

    loc::replace_active_locale_catalog({});
    EXPECT_EQ(loc::translate_key("tray.quit"), "Quit");
}

TEST(LocaleLookup, LocalizedMessageTextFollowsTheRulesOfItsKey) {
    qvx::test::EnglishLocaleGuard english;
    loc::replace_active_locale_catalog(german_map());
    EXPECT_EQ(loc::localized_message_text(loc::MessageId::StatusProcessingCancelled), "Verarbeitung abgebrochen");
    // Built-in actions are always created with their English names and descriptions.
    EXPECT_EQ(loc::localized_message_text(loc::MessageId::ActionRewriteCorrectName), "Rewrite & Correct");
    EXPECT_EQ(loc::localized_message_text(loc::MessageId::ActionRewriteCorrectDescription), "Rewrite and correct text");
    EXPECT_EQ(loc::localized_message_text(static_cast<loc::MessageId>(44)), "[]");
}

TEST(LocaleLookup, LookupsDuringALanguageSwitchSeeOneWholeTable) {
    qvx::test::EnglishLocaleGuard english;
    const loc::TextMap german = german_map();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string text = loc::translate_key("tray.quit");
                if (text != "Quit" && text != "Beenden") bad.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) loc::replace_active_locale_catalog(i % 2 ? loc::TextMap{} : german);
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(FillPlaceholder, Cases) {
    struct Case {
        const char* text;
        const char* placeholder;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"{x} and {x}", "{x}", "A", "A and A"},                      // every occurrence
        {"Hi {name}!", "{name}", "{name}{name}", "Hi {name}{name}!"},  // inserted value not searched again
        {"{{x}}", "{x}", "v", "{v}"},                                  // inside a longer brace group
        {"aaa", "aa", "b", "ba"},                                      // no overlapping matches
        {"a {x} b", "{x}", "", "a  b"},                                // empty value removes it
        {"no placeholder", "{x}", "v", "no placeholder"},
        {"{app_name}: {reason}", "{app_name}", "Quorvalentix", "Quorvalentix: {reason}"},
        {"{X}", "{x}", "v", "{X}"},  // case-sensitive
        {"text", "", "v", "text"},   // empty placeholder: a copy, no endless loop
        {"", "{x}", "v", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loc::fill_placeholder(c.text, c.placeholder, c.value), c.expected)
            << "text=" << c.text << " placeholder=" << c.placeholder;
    }
}
