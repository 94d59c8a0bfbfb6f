// quick_prompts.json and user_prompts.json as start-up opens, seeds, takes over from
// prompt_library.json and writes them, on real files in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "infrastructure/catalogs/prompt_catalogs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder and an empty set of captured log lines. The path helpers use the catalog code's
// own file name constants, so a test writes exactly the files that start-up looks for.
class PromptCatalogFiles : public ::testing::Test {
protected:
    fs::path quick_file() const { return dir / kQuickPromptsFile; }
    fs::path user_file() const { return dir / kUserPromptsFile; }
    fs::path legacy_file() const { return dir / kPromptLibraryFile; }
    // Keeps the catalog's order, so the result can be used for counting as well as for looking up
    // an id.
    std::vector<std::string> quick_ids(const PromptCatalogs& c) const {
        std::vector<std::string> ids;
        for (const auto& p : c.quick_prompts.catalog.prompts) ids.push_back(p.id);
        return ids;
    }

    qvx::testing::LogCapture logs;
    qvx::testing::TempDir dir;
};

TEST_F(PromptCatalogFiles, FreshStartSeedsTheBuiltInsInTheFileLayout) {
    // The folder holds neither the catalogs nor a legacy file, which is what makes this a fresh
    // install. Opening fills both catalogs in memory and writes both files in the same call.
    auto catalogs = open_prompt_catalogs(dir.path());

    const auto& quick = catalogs.quick_prompts.catalog;
    // 27 is the full built-in set, and the other tests count from it: 26 with one id deleted, 25
    // when one id is already present and another is deleted. Adding or removing a built-in means
    // changing all of these numbers.
    ASSERT_EQ(quick.prompts.size(), 27u);
    EXPECT_EQ(std::count_if(quick.prompts.begin(), quick.prompts.end(), [](const auto& p) { return p.enabled; }), 15);
    EXPECT_FALSE(catalogs.quick_prompts.corrupt_on_load);

    const std::string quick_text = read_file(quick_file());
    // The text is compared byte for byte, so indentation and key order are part of the file
    // format. The dash in the description is expected as the character itself in the file, not as
    // a JSON escape.
    const std::string head =
        "{\n"
        "  \"catalog_version\": 1,\n"
        "  \"prompts\": [\n"
        "    {\n"
        "      \"id\": \"qp-extract\",\n"
        "      \"label\": \"Extract\",\n"
        "      \"description\": \"OCR \u2014 read all text from the image\",\n"
        "      \"prompt_text\": \"Pull all visible text from the image and return it exactly as written.\",\n"
        "      \"is_default\": true,\n"
        "      \"enabled\": true,\n"
        "      \"for_content_type\": \"image\",\n"
        "      \"left_action\": \"fill\",\n"
        "      \"right_action\": \"execute_copy\"\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"qp-describe\",\n";
    // The end of the file is checked separately to pin the place of deleted_default_ids after the
    // prompts and the absence of a final line break.
    const std::string tail =
        "      \"right_action\": \"execute_copy\"\n"
        "    }\n"
        "  ],\n"
        "  \"deleted_default_ids\": []\n"
        "}";
    EXPECT_EQ(quick_text.substr(0, head.size()), head);
    // Sizes are unsigned: with a text shorter than the tail the subtraction below would wrap round
    // and substr would throw, so the test stops here first.
    ASSERT_GE(quick_text.size(), tail.size());
    EXPECT_EQ(quick_text.substr(quick_text.size() - tail.size()), tail);

    // The user catalog has a smaller layout, without description, enabled, actions or a list of
    // deleted ids.
    EXPECT_EQ(read_file(user_file()),
              "{\n"
              "  \"catalog_version\": 1,\n"
              "  \"prompts\": [\n"
              "    {\n"
              "      \"id\": \"up-email-from-notes\",\n"
              "      \"label\": \"Email from Notes\",\n"
              "      \"prompt_text\": \"Turn the following notes into a polished, professional email. Keep the same "
              "language. Include a greeting and sign-off. Output only the email.\",\n"
              "      \"is_default\": true\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_TRUE(logs.contains("Fresh install: seeding default quick prompts"));
    EXPECT_TRUE(logs.contains("Fresh install: seeding default user prompts"));
    // Seeding must not create the legacy file, since its presence changes how a later start
    // without catalog files fills them.
    EXPECT_FALSE(fs::exists(legacy_file()));
}

TEST_F(PromptCatalogFiles, EmptyCatalogsAreWrittenWithEmptyArrays) {
    // A default-made catalog is written with version 1, and its empty lists stay on the line of
    // their key.
    ASSERT_TRUE(save_quick_prompt_catalog(quick_file(), {}));
    EXPECT_EQ(read_file(quick_file()),
              "{\n  \"catalog_version\": 1,\n  \"prompts\": [],\n  \"deleted_default_ids\": []\n}");
    // The version is written as the catalog holds it and is not reset to 1.
    ASSERT_TRUE(save_user_prompt_catalog(user_file(), {7, {}}));
    EXPECT_EQ(read_file(user_file()), "{\n  \"catalog_version\": 7,\n  \"prompts\": []\n}");
}

TEST_F(PromptCatalogFiles, LegacyDeletedIdsWithoutQuickEntriesSeedTheOthersAndStripOnlyTheQuickId) {
    // Three ids test the prefix rule: the first starts with "qp-" and belongs to the quick
    // prompts, the second is a user prompt's id, and the bare "qp" lacks the hyphen and so must
    // stay.
    write_file(legacy_file(),
               R"({"entries": [{"id": "a1", "category": "action", "label": "A", "prompt_text": "p"}],
                   "deleted_default_ids": ["qp-lang-en", "up-email-from-notes", "qp"]})");
    auto catalogs = open_prompt_catalogs(dir.path());

    auto ids = quick_ids(catalogs);
    EXPECT_EQ(ids.size(), 26u);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "qp-lang-en"), ids.end());
    // The deletion moves into the new catalog. Without that, a later start would seed the deleted
    // built-in again, as nothing in the legacy file would name it any more.
    EXPECT_EQ(catalogs.quick_prompts.catalog.deleted_default_ids, std::vector<std::string>{"qp-lang-en"});
    EXPECT_TRUE(logs.contains("No quick prompts found in prompt_library.json, seeding defaults"));
    // Only the "qp-" id goes; the keys come out sorted at every level.
    EXPECT_EQ(read_file(legacy_file()),
              "{\n"
              "  \"deleted_default_ids\": [\n"
              "    \"up-email-from-notes\",\n"
              "    \"qp\"\n"
              "  ],\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"category\": \"action\",\n"
              "      \"id\": \"a1\",\n"
              "      \"label\": \"A\",\n"
              "      \"prompt_text\": \"p\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // No user entries: the user catalog starts empty, without the built-in.
    EXPECT_TRUE(catalogs.user_prompts.catalog.prompts.empty());
    EXPECT_EQ(read_file(user_file()), "{\n  \"catalog_version\": 1,\n  \"prompts\": []\n}");
}

TEST_F(PromptCatalogFiles, LegacyFileWithoutUserOrQuickEntriesIsLeftByteIdentical) {
    // The uneven spacing and the final line break would not survive parsing and writing again, so
    // equal bytes prove that the file was not rewritten at all.
    const std::string legacy = "{ \"entries\": [ {\"category\":\"action\",\"id\":\"x\"} ],\n \"zeta\": 1 }\n";
    write_file(legacy_file(), legacy);
    auto catalogs = open_prompt_catalogs(dir.path());
    EXPECT_EQ(read_file(legacy_file()), legacy);
    EXPECT_EQ(catalogs.quick_prompts.catalog.prompts.size(), 27u);
    EXPECT_TRUE(logs.contains("No user prompts found in prompt_library.json"));
}

TEST_F(PromptCatalogFiles, LegacyQuickAndUserEntriesAreTakenOverAndStripped) {
    // The entries cover the cases of the takeover: a quick prompt with full metadata, one with a
    // label of the wrong type and no metadata, a user prompt whose is_default is a string, a
    // category that is not taken over, and an element that is no object.
    write_file(legacy_file(), R"({
      "entries": [
        {"id": "q1", "category": "quick", "label": "Q", "prompt_text": "qt", "is_default": true,
         "metadata": {"enabled": true, "for_content_type": "audio", "left_action": "EXECUTE_COPY",
                      "right_action": "execute_paste"}},
        {"id": "q2", "category": "quick", "label": 5, "prompt_text": "bare"},
        {"id": "u1", "category": "user", "label": "U", "prompt_text": "ut", "is_default": "true"},
        {"id": "c1", "category": "connection", "label": "C", "prompt_text": "ct"},
        "not an object"
      ],
      "deleted_default_ids": ["qp-text-rewrite"]
    })");
    auto catalogs = open_prompt_catalogs(dir.path());

    const auto& prompts = catalogs.quick_prompts.catalog.prompts;
    ASSERT_GE(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].id, "q1");
    EXPECT_TRUE(prompts[0].enabled);
    EXPECT_TRUE(prompts[0].is_default);
    EXPECT_EQ(prompts[0].for_content_type, domain::QuickPromptContentType::Audio);
    EXPECT_EQ(prompts[0].left_action, domain::QuickPromptAction::Fill);  // letter case matters
    EXPECT_EQ(prompts[0].right_action, domain::QuickPromptAction::ExecutePaste);
    // The numeric label reads as empty text and does not cost the entry its place.
    EXPECT_EQ(prompts[1], (domain::QuickPromptDefinition{"q2", "", "", "bare"}));  // no metadata: all defaults
    // Entries taken over come first and the missing built-ins follow, here 2 + 26 = 28 prompts.
    EXPECT_EQ(prompts.size(), 2u + 26u);  // the built-ins but the deleted one
    EXPECT_TRUE(logs.contains("Migrated 2 quick prompts from prompt_library.json"));

    ASSERT_EQ(catalogs.user_prompts.catalog.prompts.size(), 1u);
    // Only a JSON boolean sets is_default; the string "true" counts as false.
    EXPECT_EQ(catalogs.user_prompts.catalog.prompts[0], (domain::UserPromptDefinition{"u1", "U", "ut", false}));
    EXPECT_TRUE(logs.contains("Migrated 1 user prompts from prompt_library.json"));

    auto legacy = nlohmann::json::parse(read_file(legacy_file()));
    // The emptied list stays in the file as an empty array; the key itself is not removed.
    EXPECT_EQ(legacy["deleted_default_ids"], nlohmann::json::array());
    // What belongs to neither catalog stays in its old order, including the element that is not an
    // object.
    ASSERT_EQ(legacy["entries"].size(), 2u);
    EXPECT_EQ(legacy["entries"][0]["id"], "c1");
    EXPECT_EQ(legacy["entries"][1], "not an object");

    // A second start reads the new files and leaves the legacy file alone.
    const std::string before = read_file(legacy_file());
    // Equal catalogs here also show that the takeover does not happen twice, which would add q1
    // and q2 again.
    auto again = open_prompt_catalogs(dir.path());
    EXPECT_EQ(again.quick_prompts.catalog, catalogs.quick_prompts.catalog);
    EXPECT_EQ(read_file(legacy_file()), before);
}

TEST_F(PromptCatalogFiles, AFailedFirstSaveKeepsTheLegacyEntries) {
    const std::string legacy =
        R"({"entries":[{"id":"q1","category":"quick","label":"Q","prompt_text":"t"},)"
        R"({"id":"u1","category":"user","label":"U","prompt_text":"t"}],"deleted_default_ids":["qp-lang-en"]})";
    write_file(legacy_file(), legacy);
    // The temporary files of both saves cannot be created.
    fs::create_directory(dir / "quick_prompts.tmp");
    fs::create_directory(dir / "user_prompts.tmp");

    // The takeover works in memory although neither file can be written. Stripping the legacy file
    // depends on a successful save: done any earlier, it would destroy the last copy of the user's
    // prompts on disk.
    auto catalogs = open_prompt_catalogs(dir.path());
    EXPECT_EQ(catalogs.quick_prompts.catalog.prompts.front().id, "q1");  // in memory for the run
    EXPECT_EQ(catalogs.user_prompts.catalog.prompts.front().id, "u1");
    EXPECT_TRUE(logs.contains("Failed to save quick_prompts.json on init"));
    EXPECT_TRUE(logs.contains("Failed to save user_prompts.json on init"));
    // The comparison covers the deleted ids as well as the entries, as both are needed for the
    // next attempt.
    EXPECT_EQ(read_file(legacy_file()), legacy);
    EXPECT_FALSE(fs::exists(quick_file()));

    // The next start that can save takes them over again.
    fs::remove(dir / "quick_prompts.tmp");
    // Removing the two folders frees the names of the temporary files, so both saves can go
    // through on the next start.
    fs::remove(dir / "user_prompts.tmp");
    auto next = open_prompt_catalogs(dir.path());
    EXPECT_EQ(next.quick_prompts.catalog.prompts.front().id, "q1");
    EXPECT_EQ(next.user_prompts.catalog.prompts.front().id, "u1");
    // Now that both saves have worked, the quick entry, the user entry and the deleted id leave
    // the legacy file together.
    auto stripped = nlohmann::json::parse(read_file(legacy_file()));
    EXPECT_TRUE(stripped["entries"].empty());
    EXPECT_TRUE(stripped["deleted_default_ids"].empty());
}

TEST_F(PromptCatalogFiles, ExistingFilesAreReadDedupedSeededAndRewritten) {
    // Both records share one id and the first must win. They also leave out optional fields, to
    // show which values a reader fills in.
    write_file(quick_file(), R"({"catalog_version": 7, "prompts": [
        {"id": "qp-lang-en", "label": "Mine", "prompt_text": "x"},
        {"id": "qp-lang-en", "label": "Second", "prompt_text": "y"}], "deleted_default_ids": ["qp-lang-de"]})");
    // This file has no catalog_version, and the rewritten one is expected to hold version 1.
    write_file(user_file(), R"({"prompts": [{"id": "a", "label": "A", "prompt_text": "1"},
                                             {"id": "a", "label": "B", "prompt_text": "2"}]})");
    // A user entry in the legacy file would show up in the user catalog if start-up still
    // consulted that file.
    write_file(legacy_file(), R"({"entries": [{"id": "u9", "category": "user", "label": "", "prompt_text": ""}]})");

    auto catalogs = open_prompt_catalogs(dir.path());
    const auto& quick = catalogs.quick_prompts.catalog;
    EXPECT_EQ(quick.catalog_version, 7);
    // From 27 built-ins, one is dropped because its id is already there and one because it is
    // listed as deleted: 27 - 1 - 1 = 25.
    ASSERT_EQ(quick.prompts.size(), 1u + 25u);  // the kept record, and the built-ins but EN and DE
    EXPECT_EQ(quick.prompts[0].label, "Mine");
    // A record that does not mention enabled is read as switched off.
    EXPECT_FALSE(quick.prompts[0].enabled);
    EXPECT_EQ(logs.count("QuickPrompts: removed 1 duplicate entries"), 1u);
    EXPECT_EQ(logs.count("UserPrompts: removed 1 duplicate entries"), 1u);
    ASSERT_EQ(catalogs.user_prompts.catalog.prompts.size(), 1u);
    EXPECT_EQ(catalogs.user_prompts.catalog.prompts[0].label, "A");

    auto written = nlohmann::ordered_json::parse(read_file(quick_file()));
    EXPECT_EQ(written["catalog_version"], 7);
    EXPECT_EQ(written["prompts"][0]["description"], "");
    // The brace, the line break and two spaces take positions 0 to 3, so the first key starts at
    // 4.
    EXPECT_EQ(read_file(user_file()).find("\"catalog_version\": 1"), 4u);
    EXPECT_NE(read_file(legacy_file()).find("u9"), std::string::npos);  // not read once the files exist
}

TEST_F(PromptCatalogFiles, DamagedFilesAreBackedUpAndStartFromDefaults) {
    write_file(quick_file(), "{ not json");
    // This text is valid JSON but lacks a required field, which makes the whole file count as
    // corrupt, just like broken syntax.
    write_file(user_file(), R"({"prompts": [{"id": "a", "label": "A"}]})");  // no prompt_text
    auto catalogs = open_prompt_catalogs(dir.path());

    EXPECT_TRUE(catalogs.quick_prompts.corrupt_on_load);
    EXPECT_EQ(catalogs.quick_prompts.catalog.prompts.size(), 27u);
    // The backup holds the damaged text unchanged, so it can still be repaired by hand after the
    // catalog file has been replaced.
    EXPECT_EQ(read_file(dir / "quick_prompts.json.bak"), "{ not json");
    EXPECT_TRUE(catalogs.user_prompts.corrupt_on_load);
    // The two catalogs recover differently: the quick prompts return to the full built-in set,
    // while the user prompts start empty, without the built-in that a fresh install gets.
    EXPECT_TRUE(catalogs.user_prompts.catalog.prompts.empty());
    EXPECT_EQ(read_file(user_file()), "{\n  \"catalog_version\": 1,\n  \"prompts\": []\n}");
    EXPECT_TRUE(logs.contains("UserPrompts: failed to parse"));
    EXPECT_TRUE(logs.contains("missing field `prompt_text`"));
    // The names are the display names and come in a set order, quick prompts first.
    EXPECT_EQ(corrupt_prompt_catalog_names(catalogs), (std::vector<std::string>{"Quick Prompts", "User Prompts"}));
}

TEST_F(PromptCatalogFiles, ADamagedFileThatCannotBeCopiedAsideIsNotOverwritten) {
    write_file(quick_file(), "[1,");
    fs::create_directory(dir / "quick_prompts.json.bak");  // the copy cannot be written
    auto catalogs = open_prompt_catalogs(dir.path());
    EXPECT_TRUE(catalogs.quick_prompts.corrupt_on_load);
    // The built-ins serve this run from memory alone. Writing them would wipe out the sole copy of
    // the damaged file, as the backup failed.
    EXPECT_EQ(catalogs.quick_prompts.catalog.prompts.size(), 27u);
    EXPECT_EQ(read_file(quick_file()), "[1,");
    EXPECT_TRUE(logs.contains("QuickPrompts: corrupt file preserved (backup failed). Manual recovery required."));
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
