/*
 * Pins the built-in English catalog from several sides: how many keys each family holds, which
 * keys the message ids point to, that no build marker is left in a text, and the exact wording of
 * chosen texts. The cases read the catalog through table() and text(), while maker_values() is
 * also called directly and its result compared with what the build put into the table. The counts
 * are exact, so adding or removing a key means updating both the total and the count of its
 * family.
 */
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/locale/message_id.hpp"
#include "support/locale_test_support.hpp"

namespace loc = qvx::infrastructure::locale;

namespace {

const loc::TextMap& table() { return loc::builtin_english_catalog(); }

// at() throws std::out_of_range for a key the table lacks, so a removed or mistyped key fails the
// test instead of being compared as an empty text.
const std::string& text(const char* key) { return table().at(key); }

// The keys whose texts the maker supplies through the build settings.
bool is_maker_value(const std::string& key) {
    // "about.privacy_url" and "feedback.email.bug" match, "feedback.subject_bug" does not.
    // NoTextIsEmptyOrLeftAsAMarker excuses only these keys from having a text, so a maker value
    // named outside these patterns would fail there in a build without the settings.
    return key.starts_with("feedback.email.") ||
           (key.starts_with("about.") && (key.ends_with("_url") || key == "about.website_label"));
}

}  // namespace

TEST(EnglishTable, HoldsItsKeysInTheir44Families) {
    EXPECT_EQ(table().size(), 2036u);
    std::map<std::string, int> families;
    int label_a_to_o = 0;
    for (const auto& [key, value] : table()) {
        // The family is the part before the first dot: "clipboard_mode.include.shape" counts under
        // "clipboard_mode". A key without a dot would become a family of its own and break the
        // comparison below.
        families[key.substr(0, key.find('.'))]++;
        // Index 6 is the first character after the six characters of "label.".
        if (key.starts_with("label.") && key[6] >= 'a' && key[6] <= 'o') ++label_a_to_o;
    }
    const std::map<std::string, int> expected = {
        {"app", 4},          {"about", 11},         {"feedback", 17},     {"updater", 16},     {"tray", 6},
        {"error", 240},      {"platform", 39},      {"warn", 33},         {"confirm", 11},     {"dialog", 9},
        {"toast", 6},        {"status", 9},         {"info", 4},          {"mac", 5},          {"permission", 4},
        {"warning", 4},      {"success", 1},        {"customApi", 93},    {"whisper", 85},     {"chat", 59},
        {"action", 64},      {"os_fn", 63},         {"default_name", 9},  {"default_desc", 9}, {"prompt", 7},
        {"template", 4},     {"default", 3},        {"builtin", 2},       {"label", 628},      {"aw", 195},
        {"wizard", 60},      {"clipboard_mode", 19}, {"paste_trigger", 13}, {"child_preset", 12}, {"mode", 12},
        {"tour", 113},       {"hint", 56},          {"placeholder", 52},  {"tooltip", 42},     {"overlay", 7},
        {"tab", 7},          {"button", 1},         {"history", 1},       {"tip", 1},
    };
    EXPECT_EQ(families, expected);
    // 317 of the 628 label keys begin with a to o, so renaming a label across that boundary is
    // noticed even though the family count stays the same.
    EXPECT_EQ(label_a_to_o, 317);
}

TEST(EnglishTable, EveryMessageIdNamesAKeyOfTheTable) {
    int named = 0;
    // The ids have gaps, so the loop tries all 256 values and takes an empty key to mean an
    // unassigned id. 144 have a key, which leaves 112 without one; 44 is one of those gaps.
    for (int id = 0; id <= 255; ++id) {
        const auto key = loc::message_key_text(static_cast<loc::MessageId>(id));
        if (key.empty()) continue;
        ++named;
        EXPECT_TRUE(table().count(std::string(key))) << id << " " << key;
    }
    EXPECT_EQ(named, 144);
    EXPECT_TRUE(loc::message_key_text(static_cast<loc::MessageId>(44)).empty());
    EXPECT_EQ(loc::message_key_text(loc::MessageId::ErrorProviderUnknown), "error.provider_unknown");
    EXPECT_EQ(loc::message_key_text(loc::MessageId::StatusProcessingCancelled), "status.processing_cancelled");
    EXPECT_EQ(loc::message_key_text(loc::MessageId::ActionAmazonLinkDescription), "action.amazon_link.description");
    EXPECT_EQ(loc::message_key_text(loc::MessageId::ErrorAudioGenFormatNotAllowed), "error.audio_gen.format_not_allowed");
}

TEST(EnglishTable, NoTextIsEmptyOrLeftAsAMarker) {
    qvx::test::EnglishLocaleGuard english;
    for (const auto& [key, value] : table()) {
        // translate_key answers an unknown key with the key in brackets, so an equal result would
        // mean the lookup missed a key that the table holds.
        EXPECT_NE(loc::translate_key(key), "[" + key + "]") << key;
        // The maker's values are empty unless the build supplies them.
        if (!is_maker_value(key)) {
            EXPECT_FALSE(value.empty()) << key;
        }
        EXPECT_EQ(value.find("{{PRODUCT_NAME}}"), std::string::npos) << key;
        EXPECT_EQ(value.find("{{MAKER_NAME}}"), std::string::npos) << key;
        // The marker is left open on purpose of matching both {{APP_YEAR}} and {{APP_YEAR_START}}.
        EXPECT_EQ(value.find("{{APP_YEAR"), std::string::npos) << key;
    }
}

TEST(EnglishTable, ComposedTextsCarryTheProductName) {
    for (std::string_view key : loc::kComposedKeys) {
        EXPECT_NE(table().at(std::string(key)).find("Quorvalentix"), std::string::npos) << key;
    }
    EXPECT_EQ(text("app.name"), loc::kProductName);
    EXPECT_EQ(text("app.version"), QVX_VERSION);
    EXPECT_EQ(text("tour.welcome_title"), "Welcome to Quorvalentix");
    EXPECT_EQ(text("feedback.subject_bug"), "[Quorvalentix] Bug Report");
    EXPECT_EQ(text("app.copyright"), "Quorvalentix © 2025–2026 Torvashen GmbH");
}

TEST(EnglishTable, TextsStandCharacterForCharacter) {
    // In these literals "\\d" is a backslash and a letter that the user reads, while a single "\n"
    // is a real line break. Both kinds occur in one text, so "\\n  Newline" must not turn into a
    // break.
    EXPECT_EQ(text("label.regex_help_ref_characters"),
              ".   Any character\n\\d  Digit [0-9]\n\\w  Word char [a-zA-Z0-9_]\n\\s  Whitespace\n\\n  Newline\n\\t  Tab");
    EXPECT_EQ(text("label.regex_help_ref_replacement"),
              "$0  Entire match    $1  First group\n$2  Second group    $$  Literal $\n\\n  Newline         \\t  Tab");
    EXPECT_EQ(text("placeholder.regex_pattern"), "e.g. (\\r?\\n){3,}");
    EXPECT_EQ(text("placeholder.regex_replacement"), "e.g. \\n\\n");
    // The space after the colon belongs to the text, as does the one at the end of
    // prompt.language_hint_prefix below.
    EXPECT_EQ(text("chat.suggestion_1_value"), "Translate to English: ");
    EXPECT_EQ(text("label.regex_help_ex_replace_case"), "Replace \"foo\" (ignore case)");
    EXPECT_EQ(text("clipboard_mode.include.shape"), "Instruction: {input}+{qp}, Text: {clipboard}");
    EXPECT_NE(text("customApi.experimental").find("test.\n\n⚠ Loops"), std::string::npos);
    EXPECT_EQ(text("prompt.language_hint_prefix").back(), ' ');
    EXPECT_EQ(text("label.overlay_mode_off"), "Button");
    // Single-brace placeholders stay in the table and are filled at run time, unlike the
    // double-brace markers, which must be gone by now.
    EXPECT_EQ(text("tray.tooltip_paused"), "{app_name}: {reason}");
}

TEST(EnglishTable, MakerValuesComeFromTheBuildSettings) {
    std::map<std::string, std::string> set;
    for (auto& [key, value] : loc::maker_values("https://www.example.org/", "hello@example.org")) {
        set[std::string(key)] = value;
    }
    // The label is the address without its scheme and closing slash. The page addresses below join
    // their path to the same setting without doubling that slash.
    EXPECT_EQ(set["about.website_label"], "www.example.org");
    EXPECT_EQ(set["about.website_url"], "https://www.example.org/");
    EXPECT_EQ(set["about.privacy_url"], "https://www.example.org/privacy");
    EXPECT_EQ(set["about.impressum_url"], "https://www.example.org/impressum");
    EXPECT_EQ(set["about.terms_url"], "https://www.example.org/terms");
    for (const char* key : {"feedback.email.bug", "feedback.email.feature", "feedback.email.other",
                            "feedback.email.security"}) {
        EXPECT_EQ(set[key], "hello@example.org") << key;
    }
    // Five about keys and four feedback addresses make nine. Indexing the map with [] adds a
    // missing key with an empty value, so the comparisons above catch missing keys and this count
    // catches extra ones.
    EXPECT_EQ(set.size(), 9u);
    // Without a configured address each value stays empty; a path such as "/privacy" must not
    // appear on its own.
    for (auto& [key, value] : loc::maker_values("", "")) EXPECT_EQ(value, "") << key;
    // The built table carries exactly what this build was configured with.
    for (auto& [key, value] : loc::maker_values(QVX_PRODUCT_URL, QVX_MAKER_EMAIL)) {
        EXPECT_EQ(table().at(std::string(key)), value) << key;
    }
}
