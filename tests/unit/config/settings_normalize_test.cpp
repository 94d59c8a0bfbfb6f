/*
 * Checks the clean-up of a settings record: numbers are brought into range, trigger texts take one
 * canonical spelling, and the theme preset name is made to agree with the actual look. The trigger
 * and UI passes work in place on the same record, and normalized() runs both on a copy.
 * Normalizing must be stable, so that a second run neither changes values nor logs again. The last
 * test checks the preset table that the theme comparison relies on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/settings_normalize.hpp"
#include "config/settings_write.hpp"
#include "config/theme_presets.hpp"
#include "support/log_capture.hpp"

namespace qvx::config {
namespace {

// Takes the record by value, so callers can go on varying their original after the call.
SettingsSchema normalized(SettingsSchema s) {
    normalize_trigger_settings(s);
    normalize_ui_settings(s);
    return s;
}

TEST(SettingsNormalize, ClampsAndRestrictsNumbers) {
    SettingsSchema s = default_settings();
    // Each value below breaks its limit or allowed set, except promptbar_sample_rate, whose 48000
    // is valid and must survive.
    s.app.ui_opacity = -0.5;
    s.app.ui_scale = 0.5;
    s.recording_overlay_waveform_gain = 10;
    s.chat_overlay_opacity = 1.5;
    s.app.ui_processing_ring_speed = 1000;
    s.promptbar_overlay_duration_secs = 5000;
    s.history.max_entries = 0;
    s.safety.daily_api_call_limit = 5;
    s.logging.max_lines = 50;
    s.audio.sample_rate = 44100;
    s.chat_sample_rate = 44100;
    s.promptbar_sample_rate = 48000;
    s.audio.stt_retry_count = 9;
    s.chat_stt_fallback_retry_count = 7;
    SettingsSchema n = normalized(s);
    EXPECT_EQ(n.app.ui_opacity, 0.0);
    EXPECT_EQ(n.app.ui_scale, 1.0);
    EXPECT_EQ(n.recording_overlay_waveform_gain, 6.0);
    EXPECT_EQ(n.chat_overlay_opacity, 1.0);
    EXPECT_EQ(n.app.ui_processing_ring_speed, 400u);
    EXPECT_EQ(n.promptbar_overlay_duration_secs, 999u);
    EXPECT_EQ(n.history.max_entries, 1u);
    EXPECT_EQ(n.safety.daily_api_call_limit, 10u);
    EXPECT_EQ(n.logging.max_lines, 100u);
    // Sample rates are not clamped to the nearest allowed value. An unsupported 44100 becomes
    // 16000 in the required field and is cleared in the optional chat field.
    EXPECT_EQ(n.audio.sample_rate, 16000u);
    EXPECT_FALSE(n.chat_sample_rate);
    EXPECT_EQ(n.promptbar_sample_rate, 48000u);
    EXPECT_EQ(n.audio.stt_retry_count, 5u);
    EXPECT_EQ(n.chat_stt_fallback_retry_count, 5u);

    // Covers the upper end of the range; the first pass turned 0 into 1. Here s still holds its
    // raw values, because only the copy was normalized.
    s.history.max_entries = 1000;
    EXPECT_EQ(normalized(s).history.max_entries, 999u);
    // A second run changes nothing.
    EXPECT_EQ(*settings_to_json_value(normalized(n)), *settings_to_json_value(n));
}

TEST(SettingsNormalize, NonFiniteFloatsTakeTheirDefaults) {
    SettingsSchema s = default_settings();
    // Clamping would send infinity to the upper limit, which is 3.0 for ui_scale. The expected 1.4
    // shows that non-finite values are replaced by the default before any range applies.
    s.app.ui_scale = std::numeric_limits<double>::infinity();
    s.recording_overlay_waveform_gain = std::nan("");
    s.chat_overlay_opacity = -std::numeric_limits<double>::infinity();
    SettingsSchema n = normalized(s);
    EXPECT_EQ(n.app.ui_scale, 1.4);
    EXPECT_EQ(n.recording_overlay_waveform_gain, 3.5);
    EXPECT_EQ(n.chat_overlay_opacity, 1.0);
}

TEST(SettingsNormalize, PauseInAppsIsCleanedOnce) {
    testing::LogCapture logs;
    SettingsSchema s = default_settings();
    // The first entry loses its blanks and its directory and becomes "Game.EXE". "game" is then a
    // duplicate, since names are compared without letter case or the .exe ending, and the first
    // spelling wins. The empty entry is dropped.
    s.pause_in_apps = {"  C:\\Games\\Game.EXE  ", "game", "obs64.exe", ""};
    normalize_trigger_settings(s);
    EXPECT_EQ(s.pause_in_apps, (std::vector<std::string>{"Game.EXE", "obs64.exe"}));
    // The list is already clean now, so this run must not log; the count below stays at one.
    normalize_trigger_settings(s);
    EXPECT_EQ(logs.count("Normalized pause_in_apps: "), 1u);
    EXPECT_TRUE(logs.contains(
        R"(Normalized pause_in_apps: ["  C:\Games\Game.EXE  ", "game", "obs64.exe", ""] -> ["Game.EXE", "obs64.exe"])"));
}

TEST(SettingsNormalize, HotkeysAndMouseTriggersTakeTheirCanonicalForm) {
    testing::LogCapture logs;
    SettingsSchema s = default_settings();
    // Both spellings reduce to the same hotkey, with ctrl before shift and no blanks, so only one
    // entry remains. The blank entry disappears.
    s.hotkey_conflict_ignored = {"<shift>+<ctrl>+k", " <ctrl> + <shift> + k ", "  "};
    s.chat_hotkey = "<alt>+<ctrl>+c";
    // Modifiers move to the front in a fixed order and the button goes last, wherever it stood in
    // the input.
    s.actions.main_trigger.mouse_trigger = "x1 + shift+ctrl";
    normalize_trigger_settings(s);
    EXPECT_EQ(s.hotkey_conflict_ignored, std::vector<std::string>{"<ctrl>+<shift>+k"});
    EXPECT_EQ(s.chat_hotkey, "<ctrl>+<alt>+c");
    EXPECT_EQ(s.actions.main_trigger.mouse_trigger, "ctrl+shift+x1");
    EXPECT_TRUE(logs.contains("Normalized chat_hotkey: '<alt>+<ctrl>+c' -> '<ctrl>+<alt>+c'"));
    EXPECT_TRUE(logs.contains("Normalized main_trigger.mouse_trigger: 'x1 + shift+ctrl' -> 'ctrl+shift+x1'"));
}

TEST(SettingsNormalize, ButtonRadiusAndThemePresetHonesty) {
    SettingsSchema s = default_settings();
    s.app.ui_button_radius = 20;
    EXPECT_EQ(normalized(s).app.ui_button_radius, 20u);
    // One step above 20 does not clamp back to 20 but jumps to 999.
    s.app.ui_button_radius = 21;
    EXPECT_EQ(normalized(s).app.ui_button_radius, 999u);

    // Factory look matches classic, also with upper-case colour letters.
    SettingsSchema classic = default_settings();
    // Only the letter case differs from the factory colours, and that must not count as a change
    // of theme.
    classic.app.ui_box_color = "#0F172A";
    classic.app.ui_accent_color = "#3B82F6";
    EXPECT_EQ(normalized(classic).app.ui_theme_preset, ThemePreset::Classic);

    // Apply midnight as the front end does, then vary it.
    SettingsSchema m = default_settings();
    auto look = *theme_preset_table(ThemePreset::Midnight);
    // Naming the preset is not enough: the name survives normalizing only while the look fields
    // below agree with the preset's table entry.
    m.app.ui_theme_preset = ThemePreset::Midnight;
    m.app.ui_color = look.ui_color;
    m.app.ui_text_color = look.ui_text_color;
    m.app.ui_box_color = look.ui_box_color;
    m.app.ui_card_color = "#111823";  // the preset's colour, in another letter case below
    m.app.ui_accent_color = "#3b82f6";
    m.app.ui_button_color_1 = look.ui_button_color_1;
    m.app.ui_button_color_2 = look.ui_button_color_2;
    m.app.ui_button_text_color = "#ffffff";
    m.app.ui_button_radius = look.ui_button_radius;
    m.app.ui_hotkey_badge_color = look.ui_hotkey_badge_color;
    m.app.ui_hotkey_badge_text_color = look.ui_hotkey_badge_text_color;
    m.app.ui_gradient_color_1 = look.ui_gradient_color_1;
    m.app.ui_gradient_color_2 = look.ui_gradient_color_2;
    m.app.ui_font = look.ui_font;
    EXPECT_EQ(normalized(m).app.ui_theme_preset, ThemePreset::Midnight);
    // Each variant starts from the matching record and changes a single field, so the switch to
    // Custom can be put down to that field.
    SettingsSchema other = m;
    other.app.ui_accent_color = "#FF0000";
    EXPECT_EQ(normalized(other).app.ui_theme_preset, ThemePreset::Custom);
    SettingsSchema faster = m;
    // The presets use a ring speed of 55, so 60 alone makes the look custom, although no colour
    // changed.
    faster.app.ui_processing_ring_speed = 60;
    EXPECT_EQ(normalized(faster).app.ui_theme_preset, ThemePreset::Custom);
    SettingsSchema absent_card = m;
    // An absent colour is a difference too; it does not match whatever the preset holds.
    absent_card.app.ui_card_color.reset();
    EXPECT_EQ(normalized(absent_card).app.ui_theme_preset, ThemePreset::Custom);
}

TEST(ThemePresets, SixteenEntriesAndTheirRules) {
    std::vector<std::string> labels;
    // The cast relies on the enumerators running from zero in step with kThemePresetNames. Names
    // without a table entry, such as Custom, are skipped and do not count towards the sixteen.
    for (std::size_t i = 0; i < kThemePresetNames.size(); ++i) {
        auto entry = theme_preset_entry(static_cast<ThemePreset>(i));
        if (!entry) continue;
        labels.push_back(entry->label_key);
        // These rules tie each preset's gradient to its own text and accent colours, so a new
        // preset that sets them independently fails here.
        EXPECT_EQ(entry->values.ui_gradient_color_1, entry->values.ui_text_color);
        EXPECT_EQ(entry->values.ui_gradient_color_2, entry->values.ui_accent_color);
        EXPECT_FALSE(entry->values.ui_processing_ring_color);
        EXPECT_EQ(entry->values.ui_processing_ring_speed, 55u);
    }
    ASSERT_EQ(labels.size(), 16u);
    EXPECT_EQ(labels.front(), "label.theme_preset_classic");
    EXPECT_EQ(labels.back(), "label.theme_preset_sage");
    EXPECT_FALSE(theme_preset_table(ThemePreset::Custom));

    auto classic = *theme_preset_table(ThemePreset::Classic);
    EXPECT_FALSE(classic.ui_card_color);
    EXPECT_FALSE(classic.ui_button_text_color);
    // Ties the defaults of AppConfig to the classic entry: changing one without the other breaks
    // this check.
    EXPECT_TRUE(looks_match(classic, current_look(AppConfig{})));
    EXPECT_EQ(theme_preset_table(ThemePreset::HighContrast)->ui_accent_color, "#FFD400");
    // Name lookup ignores letter case, and an unknown name gives no preset instead of a fallback.
    EXPECT_EQ(theme_preset_from_name("High_Contrast"), ThemePreset::HighContrast);
    EXPECT_FALSE(theme_preset_from_name("neon"));
}

}  // namespace
}  // namespace qvx::config
