/*
 * Pins the JSON form of an action: what reading accepts, fills in or refuses, and what writing
 * leaves out. Text goes through read_text, while action_definition_from_value takes an already
 * parsed value; the round trip test sends one record through both and expects the same result.
 * Writing is not a full mirror of reading, because some members are accepted but not written.
 * Timestamps are normalised to UTC on the way out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "domain/action_definition.hpp"
#include "record_test_support.hpp"

namespace qvx::domain {
namespace {

using testing::read_error;
using testing::read_text;

// Leaves out the id and the timestamps, so reading has to make them up.
constexpr const char* kMinimal = R"({"kind":"custom","mode":"ai_transform","name":"N","description":"D"})";

TEST(ActionRecord, MinimalRecordReadsWithFreshIdAndDefaults) {
    // The two instants bracket the read, so a created_at or updated_at filled in from the clock
    // must fall between them.
    auto before = current_instant();
    auto a = read_text<ActionDefinition>(kMinimal);
    auto after = current_instant();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id.size(), 36u);
    // Index 14 follows the groups of 8 and 4 digits and their two hyphens: 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(a->id[14], '4');  // version 4
    // Reading the same text twice gives two ids, so the id does not depend on the content.
    EXPECT_NE(a->id, read_text<ActionDefinition>(kMinimal)->id);
    EXPECT_FALSE(a->enabled);
    EXPECT_EQ(a->sequence, 0);
    EXPECT_EQ(a->hotkey_execution_mode, HotkeyExecutionMode::Paste);
    EXPECT_EQ(a->paste_trigger_mode, PasteTriggerMode::Immediate);
    EXPECT_EQ(a->overlay_mode, OverlayMode::Button);
    EXPECT_EQ(a->overlay_position, OverlayPosition::Cursor);
    EXPECT_EQ(a->overlay_duration_secs, 5u);
    EXPECT_EQ(a->overlay_display_type, OverlayDisplayType::Popup);
    EXPECT_EQ(a->overlay_timer_style, TimerStyle::Countdown);
    EXPECT_EQ(a->clipboard_mode, ClipboardMode::Include);
    EXPECT_TRUE(a->capability_requirements.empty());
    EXPECT_FALSE(a->audio_mode);
    EXPECT_GE(a->created_at, before);
    EXPECT_LE(a->updated_at, after);
    EXPECT_EQ(a->created_at.time_since_epoch().count() % 100, 0);  // 100-ns steps
}

TEST(ActionRecord, ReadingRulesAndErrors) {
    const std::string base = R"("kind":"custom","mode":"ai_transform","name":"N","description":"D")";
    // Adds members after the base ones, so an extra "kind" is a second one and triggers the
    // duplicate error.
    auto with = [&](const std::string& extra) { return "{" + base + "," + extra + "}"; };
    // For arrays the error reports the position where reading stopped. "[]" gives length 1, not 0:
    // position 0 is the id, which may be missing, and kind at position 1 may not. With three
    // elements reading stops at position 3, the name. 2147483648 is 2^31, one past the largest
    // i32.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"custom","mode":"ai_transform","name":"N"})", "missing field `description`"},
        {R"({"kind":"custom","mode":"ai_transform"})", "missing field `name`"},
        {with(R"("kind":"user")"), "duplicate field `kind`"},
        {R"({"kind":"Custom","mode":"ai_transform","name":"N","description":"D"})",
         "unknown variant `Custom`, expected `custom` or `user`"},
        {with(R"("audio_mode":"translate")"),
         "unknown variant `translate`, expected `transcribe` or `instruct`"},
        {with(R"("enabled":null)"), "invalid type: null, expected a boolean"},
        {with(R"("sequence":2147483648)"),
         "invalid value: integer `2147483648`, expected i32"},
        {with(R"("sequence":1.5)"), "invalid type: floating point `1.5`, expected i32"},
        {with(R"("overlay_duration_secs":-1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("overlay_mode":1)"), "invalid type: integer `1`, expected a string"},
        {with(R"("overlay_mode":null)"), "invalid type: null, expected a string"},
        {with(R"("capability_requirements":[{"min_sequence":1}])"),
         "missing field `capability`"},
        {"[]", "invalid length 1, expected struct ActionDefinition with 43 elements"},
        {R"(["x","custom","ai_transform"])",
         "invalid length 3, expected struct ActionDefinition with 43 elements"},
        {"5", "invalid type: integer `5`, expected struct ActionDefinition"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_error<ActionDefinition>(text), expected) << text;

    // Lenient cases: an unknown overlay_mode falls back to Button, while an unknown kind or
    // audio_mode is an error above. The null audio_mode means unset, and the unknown key color is
    // skipped.
    auto a = read_text<ActionDefinition>(
        with(R"("overlay_mode":"sometimes","audio_mode":null,"sequence":-3,"color":"red","clipboard_mode":"merge",)"
             R"("capability_requirements":[{"capability":"llm"},["stt",2]],"id":"")"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->overlay_mode, OverlayMode::Button);
    EXPECT_FALSE(a->audio_mode);
    EXPECT_EQ(a->sequence, -3);
    EXPECT_EQ(a->clipboard_mode, ClipboardMode::Merge);
    EXPECT_EQ(a->id, "");  // a given id is kept, an empty one too
    ASSERT_EQ(a->capability_requirements.size(), 2u);
    // A missing min_sequence counts as 0; the second entry uses the array form, with the
    // capability first.
    EXPECT_EQ(a->capability_requirements[0], (CapabilityRequirement{Capability::Llm, 0}));
    EXPECT_EQ(a->capability_requirements[1], (CapabilityRequirement{Capability::Stt, 2}));
}

TEST(ActionRecord, WriterLeavesOutDefaultsAndRunTimeFields) {
    // The two times differ in form on purpose: one has a +02:00 offset, the other a two-digit
    // fraction.
    auto a = read_text<ActionDefinition>(
        R"({"id":"a1","kind":"custom","mode":"ai_transform","name":"N","description":"D","clipboard_mode":"merge",)"
        R"("is_promptbar_execution":true,"color":"red","created_at":"2025-03-01T10:00:00+02:00",)"
        R"("updated_at":"2025-03-01T08:00:00.25Z"})");
    ASSERT_TRUE(a) << a.error();
    // clipboard_mode and is_promptbar_execution were read but do not appear. Paste trigger,
    // overlay mode, display type and timer style are missing because they hold defaults, whereas
    // overlay_position and overlay_duration_secs are written even then. 10:00 at +02:00 becomes
    // 08:00Z, and .25 becomes .250.
    EXPECT_EQ(write_action_definition(*a),
              R"({"id":"a1","kind":"custom","mode":"ai_transform","name":"N","description":"D","enabled":false,)"
              R"("sequence":0,"hidden":false,"direct_hotkey_double_tap":false,"hotkey_execution_mode":"paste",)"
              R"("auto_copy_before":false,"auto_enter":false,"capability_requirements":[],)"
              R"("auto_enable_on_first_llm":false,"auto_enable_on_first_stt":false,"auto_enable_on_first_tts":false,)"
              R"("auto_enable_on_first_sts":false,"overlay_position":"cursor","overlay_duration_secs":5,)"
              R"("created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:00:00.250Z"})");

    // Away from their defaults, these members do get their keys.
    a->paste_trigger_mode = PasteTriggerMode::WaitForEnter;
    a->overlay_mode = OverlayMode::Always;
    a->overlay_display_type = OverlayDisplayType::Chat;
    a->overlay_timer_style = TimerStyle::Bar;
    a->audio_mode = AudioMode::Instruct;
    auto j = action_to_json(*a);
    EXPECT_EQ(j["paste_trigger_mode"], "wait_for_enter");
    EXPECT_EQ(j["overlay_mode"], "always");
    EXPECT_EQ(j["overlay_display_type"], "chat");
    EXPECT_EQ(j["overlay_timer_style"], "bar");
    EXPECT_EQ(j["audio_mode"], "instruct");
    // Still Merge here, so the key is left out whatever the value, not because of a default.
    EXPECT_FALSE(j.contains("clipboard_mode"));
    EXPECT_FALSE(j.contains("is_promptbar_execution"));
}

TEST(ActionRecord, TimestampForms) {
    // The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
    // nothing: .1234567 becomes .123456700. A negative offset is added to reach UTC, so 08:00 at
    // -01:30 is 09:30, and 23:30 at -01:00 crosses into the new year.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z"},
        {"2025-03-01T08:00:00.250Z", "2025-03-01T08:00:00.250Z"},
        {"2025-03-01T08:00:00.123456Z", "2025-03-01T08:00:00.123456Z"},
        {"2025-03-01T08:00:00.1234567-01:30", "2025-03-01T09:30:00.123456700Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
    };
    for (const auto& [in, out] : cases) {
        auto t = parse_rfc3339(in);
        ASSERT_TRUE(t) << in;
        EXPECT_EQ(format_rfc3339_utc(*t), out) << in;
    }
    // Refused in turn: a day that does not exist, a time with no offset, a time without seconds,
    // and plain words.
    for (const char* bad : {"2025-02-30T08:00:00Z", "2025-03-01T08:00:00", "2025-03-01 08:00Z", "yesterday"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(ActionRecord, EveryMemberRoundTripsThroughBothForms) {
    // Values are mostly away from their defaults, so a member that the writer or reader loses
    // shows up as a difference. clipboard_mode is left out of the input: it is not written, so
    // another value would come back as Include.
    auto a = read_text<ActionDefinition>(
        R"({"id":"x","kind":"user","mode":"audio_generation","name":"N \"q\"","description":"D","enabled":true,)"
        R"("sequence":7,"hidden":true,"direct_hotkey":"<ctrl>+k","direct_hotkey_double_tap":true,)"
        R"("mouse_trigger":"ctrl+middle","hotkey_execution_mode":"overlay","panel_quick_key":3,)"
        R"("auto_copy_before":true,"auto_enter":true,"clipboard_auto_clear_seconds":30,)"
        R"("paste_trigger_mode":"wait_for_hotkey","capability_requirements":[{"capability":"tts","min_sequence":1}],)"
        R"("prompt_text":"P","prompt_type":"t","llm_connection_id":"l","stt_connection_id":"s",)"
        R"("vision_connection_id":"v","local_transform_config":{"type":"regex","pattern":"(\\r?\\n){3,}",)"
        R"("replacement":"\\n\\n"},"save_file_config":{"save_mode":"auto_folder","folder_path":"/tmp"},)"
        R"("stt_config":{"sample_rate":16000,"noise_suppression":false},)"
        R"("audio_gen_config":{"generation_type":"sound_effects","sfx_duration_seconds":2.5,)"
        R"("voice_settings":{"use_speaker_boost":false}},"audio_mode":"transcribe","audio_gen_connection_id":"g",)"
        R"("chained_action_id":"c","auto_enable_on_first_tts":true,"overlay_mode":"hotkey_only",)"
        R"("overlay_position":"lower_right","overlay_duration_secs":9,"overlay_display_type":"sidebar_chat",)"
        R"("overlay_timer_style":"bar","created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-02T08:00:00Z"})");
    ASSERT_TRUE(a) << a.error();
    // The list form is used here, so the text path also covers an array of records and indented
    // output.
    auto pretty = json::write_pretty(action_list_to_json({*a}));
    auto from_text = read_text<std::vector<ActionDefinition>>(pretty);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(from_text->at(0), *a);
    // The second path skips text altogether and reads from the ordered JSON value.
    auto from_value = action_definition_from_value(action_to_json(*a));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *a);
}

TEST(ActionRecord, ValueFormHasNoPositions) {
    // A variant may also be given as an object whose one key is its name. Two keys leave the
    // choice open, so this is an error.
    auto r = action_definition_from_value(nlohmann::ordered_json{{"kind", {{"custom", nullptr}, {"user", nullptr}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid value: map, expected map with a single key");
    // The single key "user" selects the kind. The empty name and description pass, since required
    // means present, not filled.
    auto ok = action_definition_from_value(
        nlohmann::ordered_json{{"kind", {{"user", nullptr}}}, {"mode", "save_to_file"}, {"name", ""}, {"description", ""}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->kind, ActionKind::User);
}

}  // namespace
}  // namespace qvx::domain
