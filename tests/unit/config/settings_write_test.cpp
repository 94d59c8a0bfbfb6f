/*
 * Checks the two written forms of a settings record. The value form has sorted keys and goes
 * through the JSON writers, while the reply form is one line of text that keeps the members in
 * record order. Optional members without a value are either left out or written as null, depending
 * on the member, and the tests pin which is which.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "config/settings_write.hpp"
#include "core/json/writer.hpp"

namespace qvx::config {
namespace {

TEST(SettingsWrite, FactoryValueForm) {
    auto value = settings_to_json_value(default_settings());
    ASSERT_TRUE(value);
    const auto& v = *value;
    EXPECT_EQ(v["routing_defaults"], nlohmann::json::object());
    EXPECT_EQ(v["privacy"], nlohmann::json::object());
    // Both kinds of empty optional occur within the same section: these keys are missing
    // altogether, while the colours below must be present as null.
    for (const char* absent : {"window_x", "window_y", "skipped_update_version", "last_update_check"})
        EXPECT_FALSE(v["app"].contains(absent)) << absent;
    for (const char* null_member : {"ui_button_text_color", "ui_hotkey_badge_color", "ui_hotkey_badge_text_color",
                                    "ui_card_color", "ui_processing_ring_color"})
        EXPECT_TRUE(v["app"].at(null_member).is_null()) << null_member;
    EXPECT_FALSE(v["actions"]["main_trigger"].contains("mouse_trigger"));
    EXPECT_FALSE(v["audio"].contains("stt_fallback_model"));
    EXPECT_FALSE(v["audio"].contains("stt_fallback_retry_count"));
    // The same split exists at the top level: chat_hotkey is written as null, but
    // chat_mouse_trigger is omitted.
    EXPECT_TRUE(v.at("chat_hotkey").is_null());
    EXPECT_FALSE(v.contains("chat_mouse_trigger"));
    EXPECT_FALSE(v.contains("chat_overlay_bg_color"));
    EXPECT_EQ(v["curated_stt_languages"].size(), 57u);
    EXPECT_EQ(v["stt_languages"].size(), 6u);
    EXPECT_EQ(v["hotkey_mode"], "passive");
    EXPECT_EQ(v["promptbar_clipboard_mode"], "merge");
    EXPECT_EQ(v["stt_output_language"], "");
    // 105 members less the 39 top-level optional ones that are left out when absent.
    EXPECT_EQ(v.size(), 66u);
}

TEST(SettingsWrite, PrettyTextIsSortedAndWritesWholeFloatsWithDecimalPoint) {
    SettingsSchema s = default_settings();
    s.app.window_x = -8;
    auto text = json::write_pretty(*settings_to_json_value(s));
    // Searching backwards from position 0 makes this a prefix check. It fixes the two-space indent
    // and "actions" as the first key.
    EXPECT_EQ(text.rfind("{\n  \"actions\": {\n    \"main_trigger\": {", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\"ui_opacity\": 1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"ui_scale\": 1.4,"), std::string::npos);
    EXPECT_NE(text.find("\"recording_overlay_waveform_gain\": 3.5,"), std::string::npos);
    EXPECT_NE(text.find("\"window_x\": -8"), std::string::npos);
    EXPECT_LT(text.find("\"auto_resize\""), text.find("\"auto_update\""));
    // Keys sort by character code, where the underscore comes before lower-case letters, so
    // "auto_update" precedes "autostart".
    EXPECT_LT(text.find("\"auto_update\""), text.find("\"autostart\""));
    EXPECT_EQ(text.back(), '}');
}

TEST(SettingsWrite, ReplyFormKeepsRecordOrder) {
    std::string reply = settings_to_reply_text(default_settings());
    EXPECT_EQ(reply.rfind("{\"schema_version\":1,\"app\":{\"language\":\"en\",\"ui_opacity\":1.0,", 0), 0u)
        << reply.substr(0, 80);
    // Sorted output would put "scale" before "show", so this order can only come from the record.
    EXPECT_LT(reply.find("\"prompt_library_overlay_show_edit_delete\""), reply.find("\"prompt_library_overlay_scale\""));
    EXPECT_NE(reply.find("\"curated_stt_languages\":[{\"code\":\"all\",\"name\":\"All Languages\"}"),
              std::string::npos);
}

TEST(SettingsWrite, NonFiniteFloatIsNullInTheValueForm) {
    SettingsSchema s = default_settings();
    // JSON has no notation for NaN, so the writer falls back to null.
    s.recording_overlay_waveform_gain = std::nan("");
    auto text = json::write_compact(*settings_to_json_value(s));
    EXPECT_NE(text.find("\"recording_overlay_waveform_gain\":null"), std::string::npos);
}

}  // namespace
}  // namespace qvx::config
