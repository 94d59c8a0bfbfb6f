/*
 * Pins how the option records of an action are read from JSON and written back. read_text gives a
 * record or an error, read_error gives the error text, and the *_to_json functions feed
 * write_compact, so key order and spelling are compared exactly. Missing optional members take
 * defaults on reading, and unset ones are left out on writing. Records can also be given as
 * arrays, with members matched by position.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "domain/action_options.hpp"
#include "domain/stt_config.hpp"
#include "record_test_support.hpp"

namespace qvx::domain {
namespace {

using testing::read_error;
using testing::read_text;

TEST(SttConfigRecord, EmptyObjectWritesTheSixDefaultLanguages) {
    auto c = read_text<SttConfig>("{}");
    ASSERT_TRUE(c) << c.error();
    // noise_suppression was not given, so its key is missing here instead of showing a default.
    EXPECT_EQ(json::write_compact(stt_config_to_json(*c)),
              R"({"stt_languages":[{"code":"en","name":"English"},{"code":"es","name":"Spanish"},)"
              R"({"code":"fr","name":"French"},{"code":"de","name":"German"},{"code":"pl","name":"Polish"},)"
              R"({"code":"all","name":"All Languages"}],"selected_input_language":"","stt_output_language":""})");

    // An empty list that was given stays empty; the six languages stand in for a missing key
    // alone. The unknown key x is dropped, and false is written because it was set.
    auto explicit_empty = read_text<SttConfig>(R"({"stt_languages":[],"noise_suppression":false,"x":1})");
    ASSERT_TRUE(explicit_empty);
    EXPECT_EQ(json::write_compact(stt_config_to_json(*explicit_empty)),
              R"({"stt_languages":[],"selected_input_language":"","stt_output_language":"","noise_suppression":false})");
}

TEST(SttConfigRecord, LanguageEntryErrors) {
    EXPECT_EQ(read_error<SttConfig>(R"({"stt_languages":[{"code":"de"}]})"),
              "missing field `name`");
    // In array form the error gives the number of elements found: "de" fills the code, and the
    // name is missing.
    EXPECT_EQ(read_error<SttConfig>(R"({"stt_languages":[["de"]]})"),
              "invalid length 1, expected struct SttLanguage with 2 elements");
    // 4294967296 is 2^32, one more than a u32 can hold.
    EXPECT_EQ(read_error<SttConfig>(R"({"sample_rate":4294967296})"),
              "invalid value: integer `4294967296`, expected u32");
    auto pair = read_text<SttConfig>(R"({"stt_languages":[["de","German"]]})");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->stt_languages, (std::vector<SttLanguage>{{"de", "German"}}));
}

TEST(AudioGenConfigRecord, EmptyObjectWritesThirteenKeys) {
    auto c = read_text<AudioGenConfig>("{}");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(json::write_compact(audio_gen_config_to_json(*c)),
              R"({"generation_type":"text_to_speech","sfx_loop":false,"vc_remove_background_noise":false,)"
              R"("audio_input_mode":"record","output_format":"mp3_44100_128","num_takes":2,"show_preview":true,)"
              R"("keep_unused":false,"unused_tag":"unused","unused_tag_position":"prefix","auto_play":false,)"
              R"("filename_template":"{text}_{name}_{date}_{time}","filename_text_max_chars":20})");
    EXPECT_EQ(audio_gen_config_to_json(*c).size(), 13u);
}

TEST(AudioGenConfigRecord, FloatsAndNestedRecords) {
    // Mixes an integer for a float member, a null, an empty nested record and a zero count, which
    // must not be mistaken for a missing num_takes and become 2.
    auto c = read_text<AudioGenConfig>(
        R"({"sfx_duration_seconds":5,"sfx_prompt_influence":null,"voice_settings":{},"num_takes":0,)"
        R"("save_config":{"save_mode":"dialog"}})");
    ASSERT_TRUE(c) << c.error();
    auto text = json::write_compact(audio_gen_config_to_json(*c));
    // The integer 5 is stored as a float and so written as 5.0; the empty voice_settings is kept
    // as {} because it was given.
    EXPECT_NE(text.find(R"("voice_settings":{},"sfx_duration_seconds":5.0,"sfx_loop")"), std::string::npos) << text;
    EXPECT_EQ(text.find("sfx_prompt_influence"), std::string::npos);
    EXPECT_NE(text.find(R"("num_takes":0)"), std::string::npos);
    // The nested record gets its own defaults, and the unset folder_path leaves no key between
    // these two.
    EXPECT_NE(text.find(R"("save_config":{"save_mode":"dialog","filename_template")"), std::string::npos);

    // Infinity is written as null, and null reads as unset, so the value is lost but the text
    // stays valid.
    c->sfx_duration_seconds = INFINITY;
    auto reread = read_text<AudioGenConfig>(json::write_compact(audio_gen_config_to_json(*c)));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_FALSE(reread->sfx_duration_seconds);

    EXPECT_EQ(read_error<AudioGenConfig>(R"({"num_takes":2.5})"),
              "invalid type: floating point `2.5`, expected u32");
    // Variant names are matched with their case.
    EXPECT_EQ(read_error<AudioGenConfig>(R"({"generation_type":"Sound_effects"})"),
              "unknown variant `Sound_effects`, expected one of `text_to_speech`, `sound_effects`, `voice_changer`, "
              "`audio_isolation`");
    EXPECT_EQ(read_error<AudioGenConfig>(R"({"save_config":{}})"), "missing field `save_mode`");
}

TEST(SaveFileAndLocalTransformRecords, FormsAndErrors) {
    // save_mode has no default, so an empty array fails at length 0. A null filename_template is
    // refused, although leaving the key out gives the default.
    const std::vector<std::pair<std::string, std::string>> save_cases = {
        {"[]", "invalid length 0, expected struct SaveFileConfig with 5 elements"},
        {R"({"folder_path":"/x"})", "missing field `save_mode`"},
        {R"({"save_mode":"Dialog"})",
         "unknown variant `Dialog`, expected `dialog` or `auto_folder`"},
        {R"({"save_mode":"dialog","filename_template":null})",
         "invalid type: null, expected a string"},
    };
    for (const auto& [text, expected] : save_cases) EXPECT_EQ(read_error<SaveFileConfig>(text), expected) << text;

    // One element is enough, since the members after save_mode are optional and keep their
    // defaults.
    auto one = read_text<SaveFileConfig>(R"(["auto_folder"])");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->save_mode, SaveMode::AutoFolder);
    EXPECT_EQ(json::write_compact(save_file_config_to_json(*one)),
              R"({"save_mode":"auto_folder","filename_template":"{text}_{name}_{date}_{time}","filename_text_max_chars":20})");

    // All three members are required: an array of two fails, and so does an object without
    // pattern, even for markdown. An empty string does count as given.
    const std::vector<std::pair<std::string, std::string>> transform_cases = {
        {R"({"type":"Markdown","pattern":"","replacement":""})",
         "unknown variant `Markdown`, expected one of `regex`, `markdown`, `json`"},
        {R"({"type":"markdown","replacement":""})", "missing field `pattern`"},
        {"{}", "missing field `type`"},
        {R"(["regex",".*"])", "invalid length 2, expected struct LocalTransformConfig with 3 elements"},
    };
    for (const auto& [text, expected] : transform_cases)
        EXPECT_EQ(read_error<LocalTransformConfig>(text), expected) << text;

    auto regex = read_text<LocalTransformConfig>(R"({"type":"regex","pattern":"(\\r?\\n){3,}","replacement":"\\n\\n"})");
    ASSERT_TRUE(regex);
    // JSON decoding turns the doubled backslash into one, so the pattern holds a backslash and an
    // r, not a carriage return. Writing doubles it again.
    EXPECT_EQ(regex->pattern, "(\\r?\\n){3,}");
    EXPECT_EQ(json::write_compact(local_transform_config_to_json(*regex)),
              R"({"type":"regex","pattern":"(\\r?\\n){3,}","replacement":"\\n\\n"})");
}

}  // namespace
}  // namespace qvx::domain
