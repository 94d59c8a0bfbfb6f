/*
 * Exercises the two user phrase lists, retry and strip, each kept in its own JSON file. Changes go
 * through add, remove and settings functions that return either success or an error text, and a
 * successful change is written to disk. Retry phrases are lower-cased and can be shared through an
 * uploader callback, which the tests replace with one that records its calls; strip phrases keep
 * their case and have no uploader.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using testing::read_file;
using testing::write_file;

class PhraseFiles : public ::testing::Test {
protected:
    testing::TempDir dir_;
    testing::LogCapture log_;
};

TEST_F(PhraseFiles, RetryPhrasesAreStoredTrimmedAndLowerCased) {
    auto store = load_user_retry_phrases(dir_ / "user_retry_phrases.json");
    EXPECT_TRUE(log_.contains("No user retry phrases file found — starting with empty list"));
    std::vector<std::string> uploads;
    // Stands in for the network: it receives the finished body and a count of the phrases, which
    // is ignored here.
    PhraseUploader upload = [&](std::string body, std::size_t) { uploads.push_back(std::move(body)); };

    ASSERT_TRUE(add_user_retry_phrase(store, "  Hello World \n", "de", upload));
    ASSERT_EQ(store.data.phrases.size(), 1u);
    EXPECT_EQ(store.data.phrases[0].phrase, "hello world");
    EXPECT_EQ(store.data.phrases[0].added, local_date_today());
    EXPECT_EQ(store.data.language, "de");
    EXPECT_EQ(add_user_retry_phrase(store, "HELLO WORLD", "de", upload).error(), "This phrase already exists");
    // The no-break space U+00A0 counts as white space too, so trimming leaves nothing.
    EXPECT_EQ(add_user_retry_phrase(store, " \t\u00a0\n", "de", upload).error(), "Phrase cannot be empty");
    // Removal compares the text as given, without lower-casing it, so only the stored form "hello
    // world" would match.
    EXPECT_EQ(remove_user_retry_phrase(store, "Hello World", upload).error(), "This phrase is no longer in the list");
    // Lower-casing has to look at the position in the word: a capital sigma at the end becomes the
    // final form, which a letter-by-letter mapping would miss.
    ASSERT_TRUE(add_user_retry_phrase(store, "\u039f\u0394\u039f\u03a3", "de", upload));  // Greek capitals
    EXPECT_EQ(store.data.phrases[1].phrase, "\u03bf\u03b4\u03bf\u03c2");                    // final sigma
    EXPECT_TRUE(uploads.empty());  // sharing is off

    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "user_retry_phrases.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // written through atomic_write_file
    EXPECT_FALSE(std::filesystem::exists(dir_ / "user_retry_phrases.tmp"));
    // ordered_json keeps the key order of the file, which a plain json object would sort. The
    // rfind with position 0 then checks a prefix only, leaving the dated phrases out of the
    // comparison.
    auto file = nlohmann::ordered_json::parse(read_file(dir_ / "user_retry_phrases.json"));
    EXPECT_EQ(json::write_compact(file).rfind(
                  R"({"version":1,"language":"de","share_enabled":false,"max_response_length":null,"phrases":[)", 0),
              0u);
}

TEST_F(PhraseFiles, RetrySettingsAndSharing) {
    auto store = load_user_retry_phrases(dir_ / "user_retry_phrases.json");
    std::vector<std::pair<std::string, std::size_t>> uploads;
    PhraseUploader upload = [&](std::string body, std::size_t n) { uploads.emplace_back(std::move(body), n); };
    // Pairs of given and stored length. Values are held between 50 and 500, so 10 becomes 50 and
    // 1000 becomes 500; 120 passes unchanged, and -1 clears the setting.
    const std::vector<std::pair<std::int64_t, std::optional<std::uint64_t>>> lengths = {
        {10, 50}, {1000, 500}, {120, 120}, {-1, std::nullopt}};
    for (const auto& [given, stored] : lengths) {
        ASSERT_TRUE(update_user_retry_phrases_settings(store, std::nullopt, given, upload));
        EXPECT_EQ(store.data.max_response_length, stored) << given;
    }
    ASSERT_TRUE(update_user_retry_phrases_settings(store, true, std::nullopt, upload));
    EXPECT_TRUE(uploads.empty());  // nothing to share yet
    // Written straight into the data, past the checks of the add function, to get a phrase of 250
    // characters at index 2 without any upload or save. The add below triggers the single upload.
    for (int i = 0; i < 150; ++i) {
        std::string phrase = i == 2 ? std::string(250, 'x') : "phrase " + std::to_string(i);
        store.data.phrases.push_back({phrase, "2026-01-01"});
    }
    ASSERT_TRUE(add_user_retry_phrase(store, "one more", "en", upload));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].second, 100u);
    auto body = nlohmann::ordered_json::parse(uploads[0].first);
    // The long phrase is skipped before the limit of 100 is applied, so index 2 holds "phrase 3"
    // and index 99 holds "phrase 100". The newly added phrase lies beyond the limit and is not
    // sent.
    EXPECT_EQ(body["phrases"][2]["phrase"], "phrase 3");
    EXPECT_EQ(body["phrases"][99]["phrase"], "phrase 100");
    EXPECT_EQ(body["phrases"][0].begin().key(), "added");
    EXPECT_EQ(body.begin().key(), "app_version");
}

TEST_F(PhraseFiles, StripPhrasesKeepTheirCase) {
    auto store = load_user_strip_phrases(dir_ / "user_strip_phrases.json");
    ASSERT_TRUE(add_user_strip_phrase(store, "  Here is the text: "));
    EXPECT_EQ(store.data.phrases[0].phrase, "Here is the text:");
    // Duplicates are found regardless of case, although the stored text keeps its capitals.
    // Removal, by contrast, needs the exact stored text.
    EXPECT_EQ(add_user_strip_phrase(store, "HERE IS THE TEXT:").error(), "This phrase already exists");
    EXPECT_EQ(remove_user_strip_phrase(store, "here is the text:").error(), "This phrase is no longer in the list");
    EXPECT_EQ(add_user_strip_phrase(store, "   ").error(), "Phrase cannot be empty");
    ASSERT_TRUE(remove_user_strip_phrase(store, "Here is the text:"));
    EXPECT_EQ(read_file(dir_ / "user_strip_phrases.json"), "{\n  \"version\": 1,\n  \"phrases\": []\n}");
}

TEST_F(PhraseFiles, DamagedFilesStartEmptyAndEmptyPhrasesAreDropped) {
    auto retry_path = dir_ / "user_retry_phrases.json";
    // An entry without its date makes the whole file count as damaged, whereas a blank phrase, as
    // in the strip file below, costs only that entry.
    write_file(retry_path, R"({"phrases":[{"phrase":"no date"}]})");
    auto retry = load_user_retry_phrases(retry_path);
    EXPECT_TRUE(retry.data.phrases.empty());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "user_retry_phrases.json.bak"));
    EXPECT_TRUE(log_.contains("UserRetryPhrases: failed to parse"));
    EXPECT_TRUE(log_.contains("missing field `added`"));
    EXPECT_TRUE(log_.contains("UserRetryPhrases: using empty default after load failure"));

    auto strip_path = dir_ / "user_strip_phrases.json";
    // The second entry uses the array form, with phrase and date given by position. The version 3
    // must survive both the load and the save after the next add.
    write_file(strip_path, R"({"version":3,"phrases":[{"phrase":"  ","added":"2026-01-01"},["Keep","2026-01-02"]]})");
    auto strip = load_user_strip_phrases(strip_path);
    EXPECT_EQ(strip.data.version, 3u);
    ASSERT_EQ(strip.data.phrases.size(), 1u);
    EXPECT_EQ(strip.data.phrases[0].phrase, "Keep");
    EXPECT_TRUE(log_.contains("UserStripPhrases: dropped an empty phrase"));
    ASSERT_TRUE(add_user_strip_phrase(strip, "more"));
    EXPECT_NE(read_file(strip_path).find("\"version\": 3"), std::string::npos);

    // Column 17 is the inner closing bracket, the point where the second element is found missing.
    EXPECT_EQ(read_user_strip_phrases(R"({"phrases":[["x"]]})").error(),
              "invalid length 1, expected struct UserStripPhrase with 2 elements at line 1 column 17");
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
