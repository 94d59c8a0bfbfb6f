/*
 * Pins the built-in actions to their expected content, so that an accidental change to an id,
 * order, trigger or prompt shows up as a failure. The first test sorts the set by sequence and
 * checks ids, triggers and settings; the second checks the prompts by length, line breaks and
 * selected passages. Both take a fresh list from default_action_set and look records up by id,
 * which keeps the checks independent of the order in which the set is produced.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/locale/utf8.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using domain::ActionDefinition;

// Length in characters (code points).
std::size_t chars(std::string_view s) {
    // Counts the bytes that do not continue a UTF-8 character, that is, those not of the form
    // 10xxxxxx. A dash of three bytes (E2 80 94) counts once.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The result points into the list, so the list must outlive it, and the id must be present.
const ActionDefinition& by_id(const std::vector<ActionDefinition>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ActionDefinition& a) { return a.id == id; });
    EXPECT_NE(it, list.end()) << id;
    return *it;
}

TEST(BuiltinActions, ThirtyRecordsInSequenceOrderWithTheirTriggers) {
    // The path given here ends up as the folder of save_to_file, checked further down.
    auto list = default_action_set(std::string("/home/u/Desktop"));
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front().id, "default_rewrite");  // production order
    // The set is not produced in sequence order, so it is sorted before the ids are compared. The
    // stable sort keeps the produced order among equal numbers, which makes the result repeatable.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    std::vector<std::string> ids;
    for (const auto& a : list) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "paste_plain", "default_diplomatic_rewrite", "stt_paste", "default_rewrite",
                       "default_rewrite_en", "default_remove_empty_lines", "default_correction",
                       "default_translate_en", "default_translate_de", "default_translate_fr",
                       "default_tone_professional", "default_summarize_text", "default_address_correction",
                       "default_switch_interface_check", "default_paste_as_markdown", "default_paste_as_json",
                       "default_reply_draft", "default_action_items", "default_code_explain",
                       "default_explain_in_my_language", "default_shorten", "default_casual_tone",
                       "default_bullet_points", "default_key_takeaways", "save_to_file", "default_amazon_link",
                       "default_tts", "default_sfx", "default_voice_changer", "default_audio_isolation"}));
    for (const auto& a : list) {
        EXPECT_EQ(a.kind, domain::ActionKind::Custom) << a.id;
        // All records carry the same creation time, whichever one is compared.
        EXPECT_EQ(a.created_at, list[0].created_at) << a.id;
        // A bracket in the name is taken as the sign that no English text was found for it.
        EXPECT_EQ(a.name.find('['), std::string::npos) << a.id << " has no English name: " << a.name;
        for (const auto& req : a.capability_requirements) EXPECT_EQ(req.min_sequence, 1) << a.id;
    }
    const auto& rewrite = by_id(list, "default_rewrite");
    EXPECT_EQ(rewrite.name, "Rewrite & Correct");
    EXPECT_EQ(rewrite.description, "Rewrite and correct text");
    EXPECT_EQ(rewrite.direct_hotkey, "<ctrl>+<shift>+<alt>+k");
    EXPECT_TRUE(rewrite.auto_enable_on_first_llm);
    const auto& stt = by_id(list, "stt_paste");
    EXPECT_EQ(stt.direct_hotkey, "<ctrl>+<shift>+<alt>+m");
    EXPECT_EQ(stt.mouse_trigger, "x2");
    ASSERT_TRUE(stt.stt_config);
    EXPECT_EQ(stt.stt_config->stt_languages.size(), 6u);
    EXPECT_EQ(by_id(list, "default_address_correction").hotkey_execution_mode,
              domain::HotkeyExecutionMode::PasteClipboard);
    // The pattern needs three line breaks or more in a row, so one empty line between paragraphs
    // (two breaks) stays. Both strings hold backslash escapes, not real line breaks.
    EXPECT_EQ(by_id(list, "default_remove_empty_lines").local_transform_config,
              (domain::LocalTransformConfig{domain::LocalTransformType::Regex, "(\\r?\\n){3,}", "\\n\\n"}));
    EXPECT_EQ(by_id(list, "save_to_file").save_file_config->folder_path, "/home/u/Desktop");
    // Without a desktop path the folder stays unset. This list is new and unsorted, so 24 is the
    // place of save_to_file in production order.
    EXPECT_FALSE(default_action_set(std::nullopt)[24].save_file_config->folder_path);
    EXPECT_EQ(by_id(list, "default_audio_isolation").audio_gen_config->num_takes, 1u);
    EXPECT_TRUE(by_id(list, "default_tts").auto_copy_before);
    EXPECT_TRUE(by_id(list, "default_sfx").auto_copy_before);
    EXPECT_FALSE(by_id(list, "paste_plain").auto_copy_before);
}

TEST(BuiltinActions, PromptTexts) {
    auto list = default_action_set(std::nullopt);
    // Lengths are in characters, not bytes, so a dash or an accented letter counts as one. Any
    // edit to one of these prompts has to update its number here.
    const std::vector<std::pair<std::string, std::size_t>> lengths = {
        {"default_rewrite", 438},           {"default_diplomatic_rewrite", 264},
        {"default_rewrite_en", 422},        {"default_correction", 124},
        {"default_translate_en", 143},      {"default_translate_de", 142},
        {"default_translate_fr", 142},      {"default_tone_professional", 602},
        {"default_summarize_text", 452},    {"default_address_correction", 429},
        {"default_switch_interface_check", 2523}, {"default_reply_draft", 417},
        {"default_action_items", 310},      {"default_code_explain", 397},
        {"default_explain_in_my_language", 270},  {"default_shorten", 393},
        {"default_casual_tone", 214},       {"default_bullet_points", 415},
        {"default_key_takeaways", 247},
    };
    for (const auto& [id, length] : lengths) {
        const auto& a = by_id(list, id);
        // Stops the test if the prompt is missing, since the lines below read through it.
        ASSERT_TRUE(a.prompt_text) << id;
        EXPECT_EQ(chars(*a.prompt_text), length) << id;
        // One action holds fixed text instead of a prompt. It is also the only one in the table
        // that ends with a line break, as its text is meant to be continued.
        EXPECT_EQ(a.prompt_type, id == "default_diplomatic_rewrite" ? "static_text" : "prompt") << id;
        bool ends_with_break = a.prompt_text->back() == '\n';
        EXPECT_EQ(ends_with_break, id == "default_diplomatic_rewrite") << id;
    }
    EXPECT_TRUE(by_id(list, "default_diplomatic_rewrite").prompt_text->ends_with("compliance:\n\n"));
    const auto& check = *by_id(list, "default_switch_interface_check").prompt_text;
    // Length alone would not notice a line break swapped for a space, so the breaks of the longest
    // prompt are counted as well.
    EXPECT_EQ(std::count(check.begin(), check.end(), '\n'), 89);
    EXPECT_EQ(*by_id(list, "default_correction").prompt_text,
              "Correct the provided text for grammar, spelling, punctuation, and clarity while preserving the original "
              "meaning and content.");
    // The long dash must arrive as one proper UTF-8 character; a wrong source encoding would break
    // this match.
    EXPECT_NE(by_id(list, "default_tone_professional").prompt_text->find("length \u2014 do not pad"), std::string::npos);
    // This prompt is not in the length table; its line breaks and its ending are checked instead.
    const auto& amazon = *by_id(list, "default_amazon_link").prompt_text;
    EXPECT_EQ(std::count(amazon.begin(), amazon.end(), '\n'), 34);
    EXPECT_TRUE(amazon.ends_with("/dp/B07ABC1234/"));
    // Actions that work without a prompt must leave both text and type unset, not set to an empty
    // string.
    for (const char* id : {"paste_plain", "stt_paste", "save_to_file", "default_tts", "default_paste_as_json"}) {
        EXPECT_FALSE(by_id(list, id).prompt_text) << id;
        EXPECT_FALSE(by_id(list, id).prompt_type) << id;
    }
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
