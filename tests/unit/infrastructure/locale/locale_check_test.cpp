/*
 * Exercises the checker for translated language files against a four-key English table.
 * complete_german() builds a file that passes, and most cases change one thing in it, serialise it
 * and read the report that check_language() returns. The last argument says whether the language
 * counts as finished: broken content is an error either way, while missing or stale keys become
 * errors only for a finished language.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "locale_check.hpp"

namespace lc = qvx::locale_check;

namespace {

const lc::EnglishTexts& check_english() {
    // label.empty has an empty English text, so its empty translation is accepted, whereas a blank
    // tray.quit is refused further down.
    static const lc::EnglishTexts table = {
        {"aw.step_of", "Step {current} of {total}"},
        {"app.copyright", "{{PRODUCT_NAME}} © {{APP_YEAR_START}}–{{APP_YEAR}} {{MAKER_NAME}}"},
        {"label.empty", ""},
        {"tray.quit", "Quit"},
    };
    return table;
}

// A complete German file with current fingerprints; a case then changes one thing.
nlohmann::json complete_german() {
    nlohmann::json doc = {
        {"_meta.display_name", "Deutsch"},
        {"aw.step_of", "Schritt {current} von {total}"},
        {"app.copyright", "Quorvalentix © {{APP_YEAR_START}}–{{APP_YEAR}} Torvashen GmbH"},
        {"label.empty", ""},
        {"tray.quit", "Beenden"},
    };
    // Each fingerprint is taken from the English text, not the German one; that is how a later
    // change of the English shows up as stale.
    for (const auto& [key, text] : check_english()) doc["_src"][key] = lc::fingerprint(text);
    return doc;
}

std::string errors_of(const lc::LanguageReport& report) {
    std::string all;
    for (const auto& e : report.errors) all += e + "\n";
    return all;
}

}  // namespace

TEST(LocaleCheck, FingerprintAndPlaceholders) {
    // These are the first twelve hex digits of the SHA-256 of "abc".
    EXPECT_EQ(lc::fingerprint("abc"), "ba7816bf8f01");
    // The result is sorted, so a translation may reorder its placeholders, and {b} is kept twice,
    // so dropping one of two uses still counts as a difference.
    EXPECT_EQ(lc::placeholders("{b} and {a}, {{PRODUCT_NAME}}, {0}, {b}"),
              (std::vector<std::string>{"{0}", "{a}", "{b}", "{b}", "{{PRODUCT_NAME}}"}));
    // JSON in a prompt and a brace left open are not placeholders; "{{x}" holds "{x}".
    EXPECT_EQ(lc::placeholders("{\"a\": 1} { } {x {{x}"), (std::vector<std::string>{"{x}"}));
}

TEST(LocaleCheck, CompleteFileHasNoErrors) {
    const auto report = lc::check_language(check_english(), "de", complete_german().dump(2), true);
    EXPECT_TRUE(report.errors.empty()) << errors_of(report);
    EXPECT_EQ(report.translated, 4u);
    EXPECT_EQ(report.summary(), "de: 4 of 4 keys translated, 0 missing, 0 stale, finished");
}

TEST(LocaleCheck, RefusesBrokenFilesWhetherFinishedOrNot) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Every call starts from a fresh complete file, so the changes of one case cannot leak into
    // the next.
    auto with = [](auto change) {
        nlohmann::json doc = complete_german();
        change(doc);
        return doc.dump(2);
    };
    // In the UTF-8 case, 0xC3 opens a two-byte sequence but 0x28 cannot continue it. The reported
    // position is that of 0xC3, counted from zero: 48 bytes up to and including the opening quote,
    // then the five of "Beend", give 53.
    const std::vector<Case> cases = {
        {"changed placeholder", with([](auto& d) { d["aw.step_of"] = "Schritt {current} von {totl}"; }),
         "de: placeholders of aw.step_of: [{current}, {totl}] vs English [{current}, {total}]"},
        {"dropped placeholder", with([](auto& d) { d["aw.step_of"] = "Schritt {current}"; }),
         "de: placeholders of aw.step_of"},
        {"empty text", with([](auto& d) { d["tray.quit"] = " "; }), "de: empty text for tray.quit"},
        {"unknown key", with([](auto& d) { d["tray.exit"] = "Beenden"; }), "de: unknown key tray.exit"},
        {"text without fingerprint", with([](auto& d) { d["_src"].erase("tray.quit"); }),
         "de: no fingerprint in \"_src\" for tray.quit"},
        {"not a text", with([](auto& d) { d["tray.quit"] = 3; }), "de: the value of tray.quit is not a text"},
        {"invalid UTF-8", "{\"_meta.display_name\": \"Deutsch\", \"tray.quit\": \"Beend\xc3\x28n\"}",
         "de: invalid UTF-8 at byte 53"},
        {"not JSON", "{\"tray.quit\": ", "de: not valid JSON"},
        {"array", "[]", "de: the top level is not a JSON object"},
    };
    for (const auto& c : cases) {
        for (bool finished : {false, true}) {
            const auto report = lc::check_language(check_english(), "de", c.bytes, finished);
            // A substring is enough here, since some cases give only the start of the message and
            // a broken file may report further errors.
            EXPECT_NE(errors_of(report).find(c.error), std::string::npos)
                << c.name << (finished ? " (finished)" : "") << ":\n"
                << errors_of(report);
        }
    }
}

TEST(LocaleCheck, MissingAndStaleKeysFailOnlyFinishedLanguages) {
    nlohmann::json doc = complete_german();
    doc.erase("tray.quit");
    doc["_src"]["aw.step_of"] = lc::fingerprint("Step {current} of {total} steps");  // made from older English

    const auto open = lc::check_language(check_english(), "de", doc.dump(2), false);
    EXPECT_TRUE(open.errors.empty()) << errors_of(open);
    EXPECT_EQ(open.summary(), "de: 2 of 4 keys translated, 1 missing, 1 stale");

    const auto finished = lc::check_language(check_english(), "de", doc.dump(2), true);
    // Comparing the whole list also shows that the fingerprint left behind in "_src" for the
    // erased tray.quit raises no error of its own.
    EXPECT_EQ(errors_of(finished),
              "de: stale fingerprint of aw.step_of (its English text changed)\nde: missing tray.quit\n");
}

TEST(LocaleCheck, FinishedListSkipsCommentsAndBlankLines) {
    // Spaces and the carriage return around "nl" are trimmed, and "sv" counts although no line
    // break follows it.
    EXPECT_EQ(lc::parse_finished_list("# done\nde\n\n  nl \r\nsv"), (std::set<std::string>{"de", "nl", "sv"}));
}
