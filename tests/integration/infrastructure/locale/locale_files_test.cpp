/*
 * Checks how language files are written to the locales folder at start and how they are read back.
 * Writing puts down en.json from the built-in table and one file for each bundled language; a
 * fingerprint stored in a bundled file decides on later starts whether it is replaced. Loading
 * lays a language file over the English table, so a broken or missing file still yields usable
 * texts. Activating a language also sets what translate_key() returns. Each test works in its own
 * temporary home, and most capture the log from the point of interest on, so counts cover only the
 * calls after it.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/locale_json_writer.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace loc = qvx::infrastructure::locale;
using qvx::testing::read_file;
using qvx::testing::write_file;

namespace {

class LocaleFiles : public ::testing::Test {
protected:
    // Must stay above data and locales: members are initialised in the order they are declared,
    // and both paths are built from home.
    qvx::testing::TempDir home;
    qvx::test::EnglishLocaleGuard english;
    fs::path data = home.path() / ".quorvalentix";
    fs::path locales = data / "locales";

    // Only the data folder is made here. The locales folder is left out, so a first start has to
    // create it itself.
    void SetUp() override { fs::create_directories(data); }

    // A language file with the given members (written with the locale layout).
    void write_language(const std::string& code, const nlohmann::json& members) {
        // Does nothing if the folder exists, so a test can write several languages in a row.
        fs::create_directories(locales);
        write_file(locales / (code + ".json"), members.dump(2));
    }
};

}  // namespace

TEST_F(LocaleFiles, FirstStartWritesEnglishAndEveryBundledFile) {
    qvx::testing::LogCapture log;
    // The plain form takes the data folder from $HOME.
    const char* old_home = std::getenv("HOME");
    // Copied before setenv(), because the pointer from getenv() may no longer be valid once the
    // variable has changed.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    loc::write_locale_files();
    ::setenv("HOME", saved.c_str(), 1);

    ASSERT_TRUE(fs::is_directory(locales));
    // One line for each of the 56 bundled languages. en.json is written as well but has no such
    // line.
    EXPECT_EQ(log.count("[locale] Wrote bundled locale: "), 56u);
    // Nothing was there to replace, so the overwrite notice must not appear.
    EXPECT_EQ(log.count("updated — overwriting"), 0u);
    EXPECT_EQ(log.count("[locale] Wrote bundled locale: zh-Hant.json"), 1u);

    int files = 0;
    for (const auto& bundled : qvx::data::bundled_locale_texts()) {
        const fs::path path = locales / (std::string(bundled.code) + ".json");
        ASSERT_TRUE(fs::exists(path)) << path;
        ++files;
        const std::string bytes = read_file(path);
        // Written in the sorted layout, the fingerprint first, no line break at the end.
        EXPECT_TRUE(bytes.starts_with("{\n  \"_meta.bundled_hash\": \"" + loc::builtin_locale_hash(bundled.text) +
                                      "\",\n  \"_meta.display_name\": "))
            << bundled.code;
        EXPECT_EQ(bytes.back(), '}');
        EXPECT_EQ(nlohmann::json::parse(bytes)["_meta.display_name"], std::string(bundled.display_name));
    }
    EXPECT_EQ(files, 56);

    const std::string en = read_file(locales / "en.json");
    // en.json carries no fingerprint, so it starts straight with the display name, unlike the
    // bundled files.
    EXPECT_TRUE(en.starts_with("{\n  \"_meta.display_name\": \"English\",\n"));
    const auto doc = nlohmann::json::parse(en);
    // With 1000 keys in the table, for instance, the file would have 1000 - 5 + 1 = 996 members.
    EXPECT_EQ(doc.size(), loc::builtin_english_catalog().size() - 5u + 1u);  // the composed keys left out, the name in
    // The first five are the composed keys subtracted above; the last two are bookkeeping members
    // that belong only in translated files.
    for (const char* key : {"app.version", "about.website_url", "about.privacy_url", "about.impressum_url",
                            "about.terms_url", "_meta.bundled_hash", "_src"}) {
        EXPECT_FALSE(doc.contains(key)) << key;
    }
    EXPECT_EQ(doc["tray.quit"], "Quit");
    EXPECT_EQ(doc["tour.welcome_title"], "Welcome to Quorvalentix");
    // A straight quote at the end of a text is written escaped.
    EXPECT_NE(en.find("\"aw.regex_template_smart_double_quotes\": \"Smart “” → straight \\\"\""), std::string::npos);
}

TEST_F(LocaleFiles, EveryBundledFileIsWrittenAsTheWholeParseAndWriteWouldWriteIt) {
    // A first start writes the bundled texts with their fingerprint put in front; the result must be
    // the very bytes a parse and re-write of each gives, so stored files stay as they always were.
    for (const auto& bundled : qvx::data::bundled_locale_texts()) {
        // Taken from the text before the fingerprint is added, so the value does not depend on
        // itself.
        const std::string hash = loc::builtin_locale_hash(bundled.text);
        // nlohmann::json keeps object keys sorted, so the member added next lands ahead of
        // `_meta.display_name`, just where the quick way has to put it.
        nlohmann::json doc = nlohmann::json::parse(bundled.text);
        doc["_meta.bundled_hash"] = hash;
        const auto fast = loc::bundled_locale_file_text(bundled.text, hash);
        ASSERT_TRUE(fast) << bundled.code;
        EXPECT_EQ(*fast, loc::write_locale_json(doc)) << bundled.code;
    }
    // A text in another layout is parsed and written; a text that is no object is refused.
    const auto other = loc::bundled_locale_file_text(R"({"b": "2", "_meta.display_name": "X", "a": "1"})", "00ff");
    ASSERT_TRUE(other);
    // The input order was b, _meta.display_name, a. The underscore sorts before the lower-case
    // letters, so both meta members lead.
    EXPECT_EQ(*other, "{\n  \"_meta.bundled_hash\": \"00ff\",\n  \"_meta.display_name\": \"X\",\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    EXPECT_FALSE(loc::bundled_locale_file_text("[1, 2]", "00ff"));
    // This one starts just like a bundled text but breaks off after its first member. A matching
    // start alone must not be enough to accept it.
    EXPECT_FALSE(loc::bundled_locale_file_text("{\n  \"_meta.display_name\": \"X\",", "00ff"));
}

TEST_F(LocaleFiles, SecondStartRewritesOnlyEnglish) {
    loc::write_locale_files(data);
    // File name → bytes and modification time.
    auto snapshot = [&] {
        // The time is kept beside the bytes, because a file rewritten with the same content would
        // otherwise look untouched.
        std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
        for (const auto& entry : fs::directory_iterator(locales)) {
            files[entry.path().filename()] = {read_file(entry.path()), fs::last_write_time(entry.path())};
        }
        return files;
    };
    auto before = snapshot();
    write_file(locales / "en.json", "{}");

    qvx::testing::LogCapture log;
    loc::write_locale_files(data);
    // en.json was replaced in this run, but without a log line; only bundled files are reported.
    EXPECT_EQ(log.count("[locale]"), 0u) << log.text();
    auto after = snapshot();
    // 56 bundled files and en.json.
    ASSERT_EQ(after.size(), 57u);
    EXPECT_EQ(after["en.json"].first, before["en.json"].first);  // written again from the table
    // en.json was rewritten, so its time may differ. It is taken out of both maps, and the rest
    // must agree in bytes and time.
    after.erase("en.json");
    before.erase("en.json");
    EXPECT_EQ(after, before);  // every bundled file untouched

    // With en.json current as well, a start writes nothing at all.
    const auto current = snapshot();
    // The times are compared too, so en.json must be left alone when its content is already right,
    // not written again with equal bytes.
    loc::write_locale_files(data);
    EXPECT_EQ(snapshot(), current);
}

TEST_F(LocaleFiles, LaterStartsRewriteOnlyWhatChanged) {
    loc::write_locale_files(data);
    const std::string de_before = read_file(locales / "de.json");

    // The user edits a bundled file but keeps its fingerprint; en.json is scribbled on.
    auto fr = nlohmann::json::parse(read_file(locales / "fr.json"));
    // The stored fingerprint stands for the bundled text, not for the file's present content. An
    // edit that leaves it in place therefore still counts as current and is kept.
    fr["tray.quit"] = "Quitter";
    write_file(locales / "fr.json", fr.dump(2));
    write_file(locales / "en.json", "{}");
    // Another bundled file gets a wrong fingerprint, one is no longer an object, one is gone.
    auto it = nlohmann::json::parse(read_file(locales / "it.json"));
    it["_meta.bundled_hash"] = "0000000000000000";
    write_file(locales / "it.json", it.dump(2));
    // Valid JSON, but an array has no member that could hold a fingerprint, so the file counts as
    // outdated.
    write_file(locales / "ja.json", "[1, 2]");
    fs::remove(locales / "ko.json");

    qvx::testing::LogCapture log;
    loc::write_locale_files(data);

    // These are it, ja and ko. The edited fr.json is kept, and the rewrite of en.json is not
    // logged.
    EXPECT_EQ(log.count("[locale] Wrote bundled locale: "), 3u);
    EXPECT_EQ(log.count("[locale] Bundled it.json updated — overwriting local copy"), 1u);
    EXPECT_EQ(log.count("[locale] Bundled ja.json updated — overwriting local copy"), 1u);
    EXPECT_EQ(log.count("updated — overwriting"), 2u);  // a missing file is written without it
    EXPECT_EQ(log.count("[locale] Wrote bundled locale: ko.json"), 1u);
    const std::string text = log.text();
    // The overwrite notice has to come before the line that reports the write.
    EXPECT_LT(text.find("Bundled it.json updated"), text.find("Wrote bundled locale: it.json"));

    EXPECT_EQ(read_file(locales / "de.json"), de_before);
    EXPECT_EQ(nlohmann::json::parse(read_file(locales / "fr.json"))["tray.quit"], "Quitter");
    for (const auto& bundled : qvx::data::bundled_locale_texts()) {
        // The list is searched by code, as the fingerprint must be worked out from the bundled
        // Italian text itself.
        if (bundled.code != "it") continue;
        EXPECT_EQ(nlohmann::json::parse(read_file(locales / "it.json"))["_meta.bundled_hash"],
                  loc::builtin_locale_hash(bundled.text));
    }
    // It was two bytes long before the start, so this size shows that the whole table is back.
    EXPECT_GT(read_file(locales / "en.json").size(), 100000u);

    // The kept edit is what the language shows.
    EXPECT_EQ(loc::load_locale_catalog(data, "fr").at("tray.quit"), "Quitter");
}

TEST_F(LocaleFiles, LoadLaysTheFileOverEnglish) {
    qvx::testing::LogCapture log;
    // Each member stands for one case: a plain text, an empty one, placeholders, a key English
    // does not have, a number in place of a text, and the `_src` object.
    write_language("de", {{"tray.quit", "Beenden"},
                          {"tray.show", ""},
                          {"app.copyright", "© {{APP_YEAR_START}}–{{APP_YEAR}}"},
                          {"tour.welcome_title", "Willkommen bei {{PRODUCT_NAME}}"},
                          {"feedback.subject_bug", "[{{PRODUCT_NAME}}] Fehler von {{MAKER_NAME}}"},
                          {"no.such.key", "ignoriert"},
                          {"tray.pause", 5},
                          {"_src", {{"tray.quit", "abcdefabcdef"}}}});
    const loc::TextMap de = loc::load_locale_catalog(data, "de");
    // The size equals that of English because unknown keys are dropped and keys the file lacks
    // keep their English text.
    EXPECT_EQ(de.size(), loc::builtin_english_catalog().size());
    EXPECT_EQ(de.at("tray.quit"), "Beenden");
    // An empty text counts as a translation; it is not a gap to be filled from English.
    EXPECT_EQ(de.at("tray.show"), "");
    // The file has the number 5 here, which is no text, so the English entry stays.
    EXPECT_EQ(de.at("tray.pause"), "Pause Actions");
    EXPECT_EQ(de.at("app.copyright"), "© 2025–2026");
    // The product and firm names are filled as in the English table.
    EXPECT_EQ(de.at("tour.welcome_title"), "Willkommen bei Quorvalentix");
    EXPECT_EQ(de.at("feedback.subject_bug"), "[Quorvalentix] Fehler von Torvashen GmbH");
    EXPECT_FALSE(de.count("no.such.key"));
    EXPECT_FALSE(de.count("_meta.display_name"));
    // Unknown keys and values of the wrong kind are passed over without a warning.
    EXPECT_EQ(log.count("[locale]"), 0u);

    // A key that occurs twice keeps its last value.
    write_file(locales / "nl.json", R"({"tray.quit": "Eerst", "tray.quit": "Afsluiten"})");
    // The file had to be written as raw text, since a nlohmann::json object holds each key only
    // once.
    EXPECT_EQ(loc::load_locale_catalog(data, "nl").at("tray.quit"), "Afsluiten");

    // "en" is the built-in table, whatever en.json holds.
    write_language("en", {{"tray.quit", "Leave"}});
    EXPECT_EQ(loc::load_locale_catalog(data, "en").at("tray.quit"), "Quit");
}

TEST_F(LocaleFiles, AnOlderDataFolderGetsTheBundledGermanTranslation) {
    // The German file as an earlier build wrote it: the copyright line alone, with that
    // text's fingerprint.
    const std::string older =
        "{\n  \"_meta.display_name\": \"Deutsch\",\n  \"_src\": {\n    \"app.copyright\": \"6322ffbb8038\"\n  },\n"
        "  \"app.copyright\": \"Quorvalentix © {{APP_YEAR_START}}–{{APP_YEAR}} Torvashen GmbH\"\n}";
    auto doc = nlohmann::json::parse(older);
    // The fingerprint fits the older text but not the one bundled today. That difference is what
    // makes the next start replace the file.
    doc["_meta.bundled_hash"] = loc::builtin_locale_hash(older);
    write_language("de", doc);

    qvx::testing::LogCapture log;
    loc::write_locale_files(data);
    EXPECT_EQ(log.count("[locale] Bundled de.json updated — overwriting local copy"), 1u) << log.text();

    const auto written = nlohmann::json::parse(read_file(locales / "de.json"));
    ASSERT_TRUE(written.contains("_src"));
    // The three members without an entry are `_meta.bundled_hash`, `_meta.display_name` and `_src`
    // itself. A file with a single text would have 4 members and 1 entry.
    EXPECT_EQ(written["_src"].size(), written.size() - 3u);  // every text has its fingerprint
    const loc::TextMap de = loc::load_locale_catalog(data, "de");
    EXPECT_EQ(de.at("tray.quit"), "Beenden");
    EXPECT_EQ(de.at("label.settings"), "Einstellungen");
    EXPECT_EQ(de.at("tour.welcome_title"), "Willkommen bei Quorvalentix");
    EXPECT_EQ(de.at("app.copyright"), "Quorvalentix © 2025–2026 Torvashen GmbH");
    // Placeholders in single braces are left as they are when the file is loaded; only the
    // double-braced ones are filled.
    EXPECT_EQ(de.at("aw.step_of"), "Schritt {current} von {total}");
}

TEST_F(LocaleFiles, SetActiveLocaleInstallsTheMapOrNothingForEnglish) {
    write_language("de", {{"tray.quit", "Beenden"}, {"action.shorten.name", "Kürzen"}});
    const loc::TextMap de = loc::set_active_locale(data, "de");
    EXPECT_EQ(de.at("tray.quit"), "Beenden");
    EXPECT_EQ(loc::translate_key("tray.quit"), "Beenden");
    // The lookup behind translate_key() leaves this action name out and answers in English,
    // although the file translates it.
    EXPECT_EQ(loc::translate_key("action.shorten.name"), "Shorten");
    EXPECT_EQ(de.at("action.shorten.name"), "Kürzen");  // the front end's map keeps the translation

    write_language("en", {{"tray.quit", "Leave"}});
    // German was active until here, so the lookup below also proves that its texts are gone. The
    // `Leave` in en.json is ignored.
    const loc::TextMap en = loc::set_active_locale(data, "en");
    EXPECT_EQ(en.at("tray.quit"), "Quit");
    EXPECT_EQ(loc::translate_key("tray.quit"), "Quit");
}

TEST_F(LocaleFiles, UnusableFilesFallBackToEnglishWithTheirWarning) {
    // Builds objects within objects: a depth of 2 gives {"a": {"a": 1}}.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\": ";
        text += "1";
        for (int i = 0; i < depth; ++i) text += "}";
        return text;
    };
    struct Case {
        const char* code;
        std::string content;
        const char* warning;
    };
    // In order: valid JSON that is no object, text after a complete object, one level of nesting
    // too many, a byte that cannot occur in UTF-8, and an empty file. The bad byte is reported as
    // a read failure, the others as parse failures.
    const Case cases[] = {
        {"xa", "[\"tray.quit\"]", "[locale] Failed to parse xa.json: "},
        {"xb", "{\"tray.quit\": \"X\"} trailing", "[locale] Failed to parse xb.json: "},
        {"xc", nested(129), "[locale] Failed to parse xc.json: recursion limit exceeded"},
        {"xd", "{\"tray.quit\": \"\xff\"}", "[locale] Failed to read xd.json: "},
        {"xe", "", "[locale] Failed to parse xe.json: "},
    };
    fs::create_directories(locales);
    for (const auto& c : cases) write_file(locales / (std::string(c.code) + ".json"), c.content);
    qvx::testing::LogCapture log;
    for (const auto& c : cases) {
        EXPECT_EQ(loc::load_locale_catalog(data, c.code).at("tray.quit"), "Quit") << c.code;
        // The log keeps growing through the loop, but each warning names its own file, so a count
        // of 1 means one warning for that load.
        EXPECT_EQ(log.count(c.warning), 1u) << c.code << "\n" << log.text();
    }
    // A file that does not exist falls back to English in the same way, with a message of its own.
    EXPECT_EQ(loc::load_locale_catalog(data, "missing").at("tray.quit"), "Quit");
    EXPECT_EQ(log.count("[locale] missing.json not found"), 1u);

    // 128 levels of nesting are still read.
    write_file(locales / "deep.json", nested(128).insert(1, "\"tray.quit\": \"Deep\", "));
    // The extra member was inserted right after the first brace, so the depth stays at 128.
    // Together with the failing 129 above, this marks the exact limit.
    EXPECT_EQ(loc::load_locale_catalog(data, "deep").at("tray.quit"), "Deep");
    EXPECT_EQ(log.count("deep.json"), 0u);
}

TEST_F(LocaleFiles, FilesUpTo2MiBAreRead) {
    // {"tray.quit": "Q", "pad": "<padding>"} sized to the byte.
    auto file_of_size = [](std::size_t size) {
        const std::string head = R"({"tray.quit": "Q", "pad": ")";
        const std::string tail = "\"}";
        // Head and tail take 27 and 2 bytes, so a file of 2097152 bytes gets 2097123 times `x`. A
        // size below 29 would wrap around, as the subtraction is unsigned.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    fs::create_directories(locales);
    write_file(locales / "big.json", file_of_size(loc::kMaxLocaleFileBytes));
    write_file(locales / "huge.json", file_of_size(loc::kMaxLocaleFileBytes + 1));
    // Checks the helper and the constant together: 2 * 1024 * 1024 bytes, the largest size still
    // read.
    ASSERT_EQ(fs::file_size(locales / "big.json"), 2097152u);

    qvx::testing::LogCapture log;
    EXPECT_EQ(loc::load_locale_catalog(data, "big").at("tray.quit"), "Q");
    // The content is well formed and would give `Q`, so getting `Quit` shows that the size alone
    // ruled the file out.
    EXPECT_EQ(loc::load_locale_catalog(data, "huge").at("tray.quit"), "Quit");
    EXPECT_EQ(log.count("[locale] huge.json exceeds 2097152B limit — skipping"), 1u);
    EXPECT_EQ(log.count("big.json"), 0u);
}

TEST_F(LocaleFiles, CodesCannotReachOutsideTheLocalesFolder) {
    // This file really exists where `../x` leads from the locales folder. Joining the code to the
    // path unchecked would return `outside`.
    write_file(data / "x.json", R"({"tray.quit": "outside"})");
    fs::create_directories(locales / "sub");
    // Likewise a real file for `sub/y`: a code may not reach into a subfolder either.
    write_file(locales / "sub" / "y.json", R"({"tray.quit": "nested"})");
    qvx::testing::LogCapture log;
    // Backslash and colon are included because Windows treats them as a path separator and a drive
    // mark. Each code is answered like a file that is not there, with English and the same
    // message.
    for (const char* code : {"../x", "sub/y", "sub\\y", "c:x", "..", ""}) {
        EXPECT_EQ(loc::load_locale_catalog(data, code).at("tray.quit"), "Quit") << code;
        EXPECT_EQ(log.count(std::string("[locale] ") + code + ".json not found"), 1u) << code;
    }
    // The length is passed explicitly, as the constructor would otherwise stop at the NUL and
    // leave a plain `x`.
    const std::string with_nul("x\0", 2);
    EXPECT_EQ(loc::load_locale_catalog(data, with_nul).at("tray.quit"), "Quit");
}

TEST_F(LocaleFiles, WriteFailuresAreLoggedAndTheStartGoesOn) {
    // The data folder is a plain file: the locales folder cannot be created.
    const fs::path blocked = home.path() / "blocked";
    write_file(blocked, "not a folder");
    qvx::testing::LogCapture log;
    loc::write_locale_files(blocked);
    // The failed folder does not end the run: each file is still tried and logged, which gives 1
    // failure for en.json and 56 for the bundled ones.
    EXPECT_EQ(log.count("[locale] Failed to create locales dir: "), 1u);
    EXPECT_EQ(log.count("[locale] Failed to write en.json: "), 1u);
    EXPECT_EQ(log.count("[locale] Failed to write bundled "), 56u);
    EXPECT_EQ(log.count("[locale] Wrote bundled locale"), 0u);
    // Loading from the same unusable folder still gives the English texts, so the program has
    // something to show.
    EXPECT_EQ(loc::load_locale_catalog(blocked, "de").at("tray.quit"), "Quit");
}
