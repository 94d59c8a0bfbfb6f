/*
 * Checks how apply_settings_patch merges a JSON patch into a settings record. Each test starts
 * from base(), patches that record in place, then inspects both the returned result and the
 * record. A patch is either refused as a whole, leaving the record as it was, or applied, with
 * some members clamped and others silently ignored.
 */
#include <gtest/gtest.h>

#include "commands/settings/settings_commands.hpp"
#include "config/settings_write.hpp"

namespace qvx::commands::settings {
namespace {

using config::SettingsSchema;

// Gives two fields recognisable values, so that a test can tell a kept field from one reset to its
// default.
SettingsSchema base() {
    SettingsSchema s = config::default_settings();
    s.app.window_x = 40;
    s.app.ui_color = "#123456";
    return s;
}

std::string value_text(const SettingsSchema& s) { return config::settings_to_json_value(s)->dump(); }

TEST(ApplySettingsPatch, ClampsAndKeepsTheOtherAppKeys) {
    SettingsSchema s = base();
    ASSERT_TRUE(apply_settings_patch(s, json::parse(R"({"app":{"ui_scale":9}})")));
    EXPECT_DOUBLE_EQ(s.app.ui_scale, 3.0);
    EXPECT_EQ(s.app.ui_color, "#123456");
    EXPECT_EQ(s.app.window_x, 40);
}

TEST(ApplySettingsPatch, RefusalsLeaveTheRecordUnchanged) {
    struct Case {
        const char* patch;
        std::string error;
    };
    // The refused names come out sorted, not in patch order: schema_version is given first but
    // routing_defaults is listed first. The ui_scale beside them is patchable on its own, yet must
    // not be applied either.
    const std::vector<Case> cases{
        {R"({"schema_version":2,"routing_defaults":{},"app":{"ui_scale":2}})",
         "Cannot patch fields via settings: routing_defaults, schema_version. Use dedicated endpoints."},
        {R"({"prompt_library":[],"curated_stt_languages":[]})",
         "Cannot patch fields via settings: curated_stt_languages, prompt_library. Use dedicated endpoints."},
        {R"({"history":{"max_entries":"many"}})", "Validation failed: "},
        {R"([1])", "Patch must be a JSON object"},
    };
    for (const auto& c : cases) {
        SettingsSchema s = base();
        const std::string before = value_text(s);
        auto result = apply_settings_patch(s, json::parse(c.patch));
        ASSERT_FALSE(result) << c.patch;
        // A prefix match, so the validation case does not pin the detail that follows the colon.
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        EXPECT_EQ(value_text(s), before) << c.patch;
    }
}

TEST(ApplySettingsPatch, DropsTheWindowPositionAndReplacesNestedObjectsWhole) {
    SettingsSchema s = base();
    s.actions.main_trigger.mouse_trigger = "middle";
    auto patched = apply_settings_patch(
        s, json::parse(R"({"app":{"window_x":999,"window_y":5},"actions":{"main_trigger":{"hotkey":"<ctrl>+q"}}})"));
    ASSERT_TRUE(patched) << patched.error();
    // The window position is dropped without an error, unlike the refused keys above.
    EXPECT_EQ(s.app.window_x, 40);
    EXPECT_EQ(s.app.window_y, std::nullopt);
    EXPECT_EQ(s.actions.main_trigger.hotkey, "<ctrl>+q");
    EXPECT_EQ(s.actions.main_trigger.mouse_trigger, std::nullopt);  // not carried over from the old object
}

TEST(ApplySettingsPatch, KeepsWhatAPatchCannotChange) {
    SettingsSchema s = base();
    s.read_only = true;
    s.whisper_gpu_failed_variant = config::WhisperServerVariant::Cuda;
    ASSERT_TRUE(apply_settings_patch(s, json::parse(R"({"whisper_gpu_failed_variant":null,"chat_persist_history":true})")));
    EXPECT_TRUE(s.read_only);
    EXPECT_EQ(s.whisper_gpu_failed_variant, config::WhisperServerVariant::Cuda);
    // The settings reader leaves this list empty, so a patched record must still hold the old one.
    EXPECT_FALSE(s.curated_stt_languages.empty());
    EXPECT_TRUE(s.chat_persist_history);
}

}  // namespace
}  // namespace qvx::commands::settings
