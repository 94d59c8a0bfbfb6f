#pragma once
// The sixteen built-in looks that app.ui_theme_preset names.
#include <optional>
#include <string>

#include "config/settings_schema.hpp"

namespace qvx::config {

struct ThemeLook {
    std::string ui_color;
    std::string ui_text_color;
    std::string ui_box_color;
    std::optional<std::string> ui_card_color;
    std::string ui_accent_color;
    std::string ui_button_color_1;
    std::string ui_button_color_2;
    std::optional<std::string> ui_button_text_color;
    std::uint32_t ui_button_radius = 0;
    std::optional<std::string> ui_hotkey_badge_color;
    std::optional<std::string> ui_hotkey_badge_text_color;
    std::string ui_gradient_color_1;
    std::string ui_gradient_color_2;
    UiFont ui_font = UiFont::System;
    ProcessingRingStyle ui_processing_ring_style = ProcessingRingStyle::Accent;
    std::optional<std::string> ui_processing_ring_color;
    std::uint32_t ui_processing_ring_speed = 55;
};

struct ThemePresetEntry {
    ThemePreset id = ThemePreset::Classic;
    std::string label_key;  // "label.theme_preset_" + the stored name
    ThemeLook values;
};

// The preset's look; none for custom.
std::optional<ThemeLook> theme_preset_table(ThemePreset preset);
std::optional<ThemePresetEntry> theme_preset_entry(ThemePreset preset);

// The seventeen look values of the app section.
ThemeLook current_look(const AppConfig& app);
// Colours compare without regard to ASCII letter case; numbers and choices exactly.
bool looks_match(const ThemeLook& a, const ThemeLook& b);

// A preset by its stored name, ignoring ASCII letter case ("Midnight" → midnight).
std::optional<ThemePreset> theme_preset_from_name(std::string_view name);

}  // namespace qvx::config
