// The quick-prompt, user-prompt and prompt-library records in their JSON forms, and
// the built-in quick prompts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "domain/prompt_library_entry.hpp"
#include "domain/quick_prompt.hpp"
#include "domain/user_prompt.hpp"
#include "infrastructure/catalogs/builtin_quick_prompts.hpp"

namespace qvx::domain {
namespace {

TEST(QuickPromptRecord, AbsentKeysTakeTheirDefaultsAndAreAllWrittenBack) {
    // Gives only the three required keys. The writer puts out all nine, defaults included, unlike
    // the connection record, which leaves absent members out.
    auto catalog = read_quick_prompt_catalog(R"({"prompts": [{"id": "a", "label": "A", "prompt_text": "t"}]})");
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->catalog_version, 1);
    const auto& p = catalog->prompts.at(0);
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.for_content_type, QuickPromptContentType::Image);
    EXPECT_EQ(p.left_action, QuickPromptAction::Fill);
    EXPECT_EQ(p.right_action, QuickPromptAction::ExecuteCopy);
    EXPECT_EQ(json::write_compact(quick_prompt_to_json(p)),
              R"({"id":"a","label":"A","description":"","prompt_text":"t","is_default":false,"enabled":false,)"
              R"("for_content_type":"image","left_action":"fill","right_action":"execute_copy"})");

    auto empty = read_quick_prompt_catalog("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, QuickPromptCatalog{});
}

TEST(QuickPromptRecord, ReadsTheOtherFormsAndRefusesBadInput) {
    // Reads the array form at both levels: the root is version, prompts, deleted default ids, and
    // a prompt lists its nine fields in the order in which they are written. The content type is
    // given as an object with one key and a null value, which reads the same as the plain text
    // "audio".
    auto forms = read_quick_prompt_catalog(
        R"([7, [["a", "A", "d", "t", true, true, {"audio": null}, "execute_paste", "execute_paste"]], ["x"]])");
    ASSERT_TRUE(forms) << forms.error();
    EXPECT_EQ(forms->catalog_version, 7);
    EXPECT_EQ(forms->prompts.at(0).for_content_type, QuickPromptContentType::Audio);
    EXPECT_EQ(forms->prompts.at(0).left_action, QuickPromptAction::ExecutePaste);
    EXPECT_EQ(forms->deleted_default_ids, std::vector<std::string>{"x"});

    // The error member is a part of the expected message, not all of it. The loop searches for it
    // with find, so the position and further details in the message do not matter.
    struct Case {
        const char* text;
        const char* error;
    };
    // Shows that the defaults cover absent keys only: a key that is present with an unknown action
    // or the wrong type fails the whole catalog, as does anything after the root value.
    const Case cases[] = {
        {R"({"prompts": [{"id": "a", "label": "A"}]})", "missing field `prompt_text`"},
        {R"({"prompts": [{"id": "a", "id": "b", "label": "A", "prompt_text": "t"}]})", "duplicate field `id`"},
        {R"({"prompts": [{"id": "a", "label": "A", "prompt_text": "t", "left_action": "paste"}]})",
         "unknown variant `paste`, expected one of `fill`, `execute_copy`, `execute_paste`"},
        {R"({"prompts": [{"id": "a", "label": "A", "prompt_text": "t", "enabled": "yes"}]})", "invalid type"},
        {R"({"prompts": [["a", "A"]]})", "expected struct QuickPromptDefinition"},
        {R"({} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto read = read_quick_prompt_catalog(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " → " << read.error();
    }
}

TEST(UserPromptRecord, RequiresThreeTextsAndWritesFourKeys) {
    // The three-element array stops before is_default, which then becomes false. The unknown root
    // key extra is ignored, and the missing catalog_version is written back as 1.
    auto catalog = read_user_prompt_catalog(R"({"prompts": [["i", "l", "p"]], "extra": 1})");
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->prompts.at(0), (UserPromptDefinition{"i", "l", "p", false}));
    EXPECT_EQ(json::write_compact(user_prompt_catalog_to_json(*catalog)),
              R"({"catalog_version":1,"prompts":[{"id":"i","label":"l","prompt_text":"p","is_default":false}]})");
    EXPECT_FALSE(read_user_prompt_catalog(R"({"prompts": [{"id": "a", "label": "A"}]})"));
    // A repeated root key is refused rather than letting the later value win.
    EXPECT_FALSE(read_user_prompt_catalog(R"({"catalog_version": 1, "catalog_version": 2})"));
}

TEST(PromptLibraryEntryRecord, ReadsEveryCategoryAndKeepsMetadataAsGiven) {
    // These entries are read from a parsed value and not from text, so the literal has to be valid
    // JSON: nlohmann's parse throws otherwise, before the reader is reached.
    auto entries = prompt_library_entries_from_value(nlohmann::ordered_json::parse(
        R"([{"id": "a", "category": {"connection": null}, "label": "L", "prompt_text": "p",
             "metadata": {"z": 1, "a": [true]}},
            ["b", "user", "L", "p"]])"));
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->at(0).category, PromptLibraryCategory::Connection);
    // The metadata values come back unchanged but its keys are sorted: z stood before a in the
    // input and follows it here. The category given as an object is written as plain text.
    EXPECT_EQ(json::write_compact(prompt_library_entry_to_json(entries->at(0))),
              R"({"id":"a","category":"connection","label":"L","prompt_text":"p","is_default":false,)"
              R"("metadata":{"a":[true],"z":1}})");
    // The second entry is an array of four elements without metadata, which is kept as null and
    // not as an empty object.
    EXPECT_TRUE(entries->at(1).metadata.is_null());
}

TEST(BuiltinQuickPrompts, TwentySevenInOrderFifteenEnabled) {
    const auto builtins = infrastructure::catalogs::default_quick_prompts();
    // Has to be an assertion that ends the test, since the code below calls front and back and
    // uses fixed indexes up to 24.
    ASSERT_EQ(builtins.size(), 27u);
    EXPECT_EQ(builtins.front().id, "qp-extract");
    EXPECT_EQ(builtins.back().id, "qp-text-classify");
    std::vector<std::string> enabled;
    for (const auto& p : builtins) {
        EXPECT_TRUE(p.is_default);
        EXPECT_EQ(p.left_action, QuickPromptAction::Fill);
        EXPECT_EQ(p.right_action, QuickPromptAction::ExecuteCopy);
        EXPECT_EQ(p.id.rfind("qp-", 0), 0u);
        // Collects ids in list order, so the comparison after the loop checks the order of the
        // enabled prompts as well as the set. Adding, moving or switching a built-in prompt means
        // changing the expected list and possibly the indexes below.
        if (p.enabled) enabled.push_back(p.id);
    }
    EXPECT_EQ(enabled, (std::vector<std::string>{"qp-extract", "qp-describe", "qp-summarize", "qp-translate",
                                                 "qp-analyze", "qp-audio-transcribe", "qp-audio-instruct",
                                                 "qp-lang-en", "qp-lang-es", "qp-lang-fr", "qp-lang-de", "qp-lang-pl",
                                                 "qp-text-rewrite", "qp-text-correct", "qp-text-summarize"}));
    EXPECT_EQ(builtins[0].description, "OCR \u2014 read all text from the image");
    EXPECT_EQ(builtins[3].prompt_text, "Translate detected text to english.");
    EXPECT_EQ(builtins[16].for_content_type, QuickPromptContentType::TextLanguage);
    EXPECT_EQ(builtins[16].prompt_text,
              "Translate the following text into Chinese (Simplified). Output only the translated text.");
    // This prompt, labelled Extract, works on general text and is a different entry from
    // qp-extract at index 0, which reads text from an image.
    EXPECT_EQ(builtins[24].label, "Extract");
    EXPECT_EQ(builtins[24].for_content_type, QuickPromptContentType::TextGeneral);
}

}  // namespace
}  // namespace qvx::domain
