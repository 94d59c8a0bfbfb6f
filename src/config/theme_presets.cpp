/*
 * Holds the built-in looks as a constant table and compares them with the look in the settings. A
 * stored name becomes a preset value, that value indexes a row, and the row is expanded into a
 * full ThemeLook. The app section is copied into the same type, so both sides can be compared
 * field by field. The enum value is the only link between a preset, its row and its name, so the
 * three orders must stay equal.
 */
#include "config/theme_presets.hpp"

#include <array>

namespace qvx::config {

namespace {

// One preset as constant data. It has no gradient, ring colour or ring speed, because
// theme_preset_table derives or fixes those for every preset.
struct Row {
    const char* ui_color;
    const char* ui_text_color;
    const char* ui_box_color;
    // The optional columns tell "no own colour" apart from a colour. Only the classic row leaves
    // them empty, and it does so in all four.
    std::optional<const char*> ui_card_color;
    const char* ui_accent_color;
    const char* ui_button_color_1;
    const char* ui_button_color_2;
    std::optional<const char*> ui_button_text_color;
    std::uint32_t radius;
    std::optional<const char*> ui_hotkey_badge_color;
    std::optional<const char*> ui_hotkey_badge_text_color;
    UiFont font;
    ProcessingRingStyle ring;
};

// In ThemePreset order, classic to sage.
const std::array<Row, 16> kRows{{
    {"#0D1219", "#FAF9F6", "#0f172a", std::nullopt, "#3b82f6", "#22d3ee", "#3b82f6", std::nullopt, 7, std::nullopt, std::nullopt, UiFont::System, ProcessingRingStyle::Accent},  // classic
    {"#0D1219", "#F2F4F8", "#162030", "#111823", "#3B82F6", "#3B82F6", "#3B82F6", "#FFFFFF", 8, "#212A37", "#AEB8C8", UiFont::Inter, ProcessingRingStyle::Accent},  // midnight
    {"#141416", "#EDEDEF", "#232327", "#1A1A1D", "#2DD4BF", "#2DD4BF", "#2DD4BF", "#06231F", 6, "#26262B", "#C8C8CE", UiFont::Geist, ProcessingRingStyle::Accent},  // graphite
    {"#0A0D1C", "#F4F5FF", "#171C38", "#0F1328", "#7C6CF6", "#22D3EE", "#A855F7", "#FFFFFF", 999, "#23234D", "#C9C1FF", UiFont::PlusJakartaSans, ProcessingRingStyle::Rainbow},  // aurora
    {"#242B36", "#ECEFF4", "#323B4B", "#2A3240", "#88C0D0", "#3D4E5D", "#3D4E5D", "#BFE3EE", 10, "#383F4D", "#B3BCCB", UiFont::NunitoSans, ProcessingRingStyle::Accent},  // fjord
    {"#EEF1F5", "#0F172A", "#F3F5F8", "#FFFFFF", "#2563EB", "#2563EB", "#2563EB", "#FFFFFF", 8, "#E6EDFB", "#1D4ED8", UiFont::IbmPlexSans, ProcessingRingStyle::Accent},  // paper
    {"#1A1412", "#F3EDE7", "#2B221E", "#211A17", "#D9A066", "#D9A066", "#D9A066", "#2A1A0C", 8, "#3D2E23", "#E8C9A6", UiFont::System, ProcessingRingStyle::Accent},  // espresso
    {"#0F1A16", "#E6F0EA", "#1A2C25", "#13211C", "#7FB89A", "#3F8F6B", "#3F8F6B", "#FFFFFF", 6, "#1F3329", "#A9D2BC", UiFont::System, ProcessingRingStyle::Accent},  // forest
    {"#170D12", "#F6E9EE", "#2A1822", "#1E1118", "#E0607E", "#E0607E", "#B23A6B", "#FFFFFF", 10, "#3A1D2A", "#F2A7B9", UiFont::System, ProcessingRingStyle::Accent},  // bordeaux
    {"#071A1F", "#E3F4F6", "#103038", "#0B2228", "#22B8CF", "#22B8CF", "#1C7ED6", "#FFFFFF", 12, "#123A44", "#8FDCE8", UiFont::System, ProcessingRingStyle::Accent},  // ocean
    {"#000000", "#FFFFFF", "#1A1A1A", "#0A0A0A", "#FFD400", "#FFD400", "#FFD400", "#000000", 4, "#FFFFFF", "#000000", UiFont::System, ProcessingRingStyle::Accent},  // high_contrast
    {"#1B1220", "#FFF1EA", "#2D1F36", "#22172A", "#FF8A5B", "#FFB55B", "#FF5E7E", "#2A0E14", 999, "#3D2433", "#FFC2A6", UiFont::System, ProcessingRingStyle::Rainbow},  // sunset
    {"#111111", "#EDEDED", "#1F1F1F", "#161616", "#EDEDED", "#EDEDED", "#EDEDED", "#111111", 4, "#262626", "#BDBDBD", UiFont::System, ProcessingRingStyle::Accent},  // ink
    {"#002B36", "#EEE8D5", "#0A3F4C", "#073642", "#B58900", "#268BD2", "#268BD2", "#FFFFFF", 6, "#12434F", "#D9C27A", UiFont::System, ProcessingRingStyle::Accent},  // solar
    {"#F4F2FA", "#1E1B2E", "#EEEBF7", "#FFFFFF", "#6D5BD0", "#6D5BD0", "#6D5BD0", "#FFFFFF", 10, "#ECE8FB", "#5A49BC", UiFont::System, ProcessingRingStyle::Accent},  // lavender
    {"#EEF3EF", "#12261C", "#E6EEE8", "#FFFFFF", "#2F7D5B", "#2F7D5B", "#2F7D5B", "#FFFFFF", 8, "#E1EEE6", "#2F7D5B", UiFont::System, ProcessingRingStyle::Accent},  // sage
}};

// Turns a table cell into the owned string that ThemeLook holds, keeping none as none instead of
// making it an empty string.
std::optional<std::string> text(const std::optional<const char*>& v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

// Changes only A to Z, whatever the locale: 'M' is 77, and 77 - 65 + 97 gives 109, 'm'. Digits,
// '#' and bytes outside ASCII pass through.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares spelling, not colour value: "#3B82F6" equals "#3b82f6", but "#FFF" and "#FFFFFF" differ
// in length and so do not match. Preset names are compared with it too.
bool same_colour(std::string_view a, std::string_view b) {
    // Equal lengths let the loop use one index for both views.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool same_optional_colour(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two missing colours match, and a missing one never matches a present one, not even an empty
    // string. Past this line both hold a value.
    if (!a || !b) return !a && !b;
    return same_colour(*a, *b);
}

}  // namespace

// Builds the look afresh on each call, so the caller owns its strings and may change them without
// touching the table.
std::optional<ThemeLook> theme_preset_table(ThemePreset preset) {
    auto index = static_cast<std::size_t>(preset);
    // A value past the last row has no look. Any value below 16 is answered from the row at that
    // position, so a preset added or moved in the enum needs its row added or moved with it.
    if (index >= kRows.size()) return std::nullopt;
    const Row& r = kRows[index];
    ThemeLook look;
    look.ui_color = r.ui_color;
    look.ui_text_color = r.ui_text_color;
    look.ui_box_color = r.ui_box_color;
    look.ui_card_color = text(r.ui_card_color);
    look.ui_accent_color = r.ui_accent_color;
    look.ui_button_color_1 = r.ui_button_color_1;
    look.ui_button_color_2 = r.ui_button_color_2;
    look.ui_button_text_color = text(r.ui_button_text_color);
    look.ui_button_radius = r.radius;
    look.ui_hotkey_badge_color = text(r.ui_hotkey_badge_color);
    look.ui_hotkey_badge_text_color = text(r.ui_hotkey_badge_text_color);
    // The gradient runs from the text colour to the accent colour: midnight gets "#F2F4F8" and
    // "#3B82F6". Changing either colour in a row therefore changes the gradient too.
    look.ui_gradient_color_1 = r.ui_text_color;
    look.ui_gradient_color_2 = r.ui_accent_color;
    look.ui_font = r.font;
    look.ui_processing_ring_style = r.ring;
    // No preset sets a ring colour, and all share one speed. Settings with a ring colour of their
    // own, or a speed other than 55, therefore match no preset in looks_match.
    look.ui_processing_ring_color = std::nullopt;
    look.ui_processing_ring_speed = 55;
    return look;
}

std::optional<ThemePresetEntry> theme_preset_entry(ThemePreset preset) {
    auto look = theme_preset_table(preset);
    // Leaving here for a value without a row also keeps the name lookup below within the first
    // sixteen names.
    if (!look) return std::nullopt;
    ThemePresetEntry entry;
    entry.id = preset;
    // The key is built from the stored name, so midnight gives "label.theme_preset_midnight".
    // Renaming a preset changes its label key as well.
    entry.label_key = "label.theme_preset_" + std::string(kThemePresetNames[static_cast<std::size_t>(preset)]);
    entry.values = std::move(*look);
    return entry;
}

// Copies the values as they stand, without changing letter case or filling in missing colours;
// looks_match deals with both. A new look field has to be added here, in ThemeLook, in
// theme_preset_table and in looks_match, or it is left at its default or ignored in the
// comparison.
ThemeLook current_look(const AppConfig& a) {
    ThemeLook look;
    look.ui_color = a.ui_color;
    look.ui_text_color = a.ui_text_color;
    look.ui_box_color = a.ui_box_color;
    look.ui_card_color = a.ui_card_color;
    look.ui_accent_color = a.ui_accent_color;
    look.ui_button_color_1 = a.ui_button_color_1;
    look.ui_button_color_2 = a.ui_button_color_2;
    look.ui_button_text_color = a.ui_button_text_color;
    look.ui_button_radius = a.ui_button_radius;
    look.ui_hotkey_badge_color = a.ui_hotkey_badge_color;
    look.ui_hotkey_badge_text_color = a.ui_hotkey_badge_text_color;
    look.ui_gradient_color_1 = a.ui_gradient_color_1;
    look.ui_gradient_color_2 = a.ui_gradient_color_2;
    look.ui_font = a.ui_font;
    look.ui_processing_ring_style = a.ui_processing_ring_style;
    look.ui_processing_ring_color = a.ui_processing_ring_color;
    look.ui_processing_ring_speed = a.ui_processing_ring_speed;
    return look;
}

// True only when every field agrees, so one changed colour, radius, font or ring value is enough
// to make a look differ from its preset.
bool looks_match(const ThemeLook& a, const ThemeLook& b) {
    return same_colour(a.ui_color, b.ui_color) && same_colour(a.ui_text_color, b.ui_text_color) &&
           same_colour(a.ui_box_color, b.ui_box_color) && same_optional_colour(a.ui_card_color, b.ui_card_color) &&
           same_colour(a.ui_accent_color, b.ui_accent_color) &&
           same_colour(a.ui_button_color_1, b.ui_button_color_1) &&
           same_colour(a.ui_button_color_2, b.ui_button_color_2) &&
           same_optional_colour(a.ui_button_text_color, b.ui_button_text_color) &&
           a.ui_button_radius == b.ui_button_radius &&
           same_optional_colour(a.ui_hotkey_badge_color, b.ui_hotkey_badge_color) &&
           same_optional_colour(a.ui_hotkey_badge_text_color, b.ui_hotkey_badge_text_color) &&
           same_colour(a.ui_gradient_color_1, b.ui_gradient_color_1) &&
           same_colour(a.ui_gradient_color_2, b.ui_gradient_color_2) && a.ui_font == b.ui_font &&
           a.ui_processing_ring_style == b.ui_processing_ring_style &&
           same_optional_colour(a.ui_processing_ring_color, b.ui_processing_ring_color) &&
           a.ui_processing_ring_speed == b.ui_processing_ring_speed;
}

std::optional<ThemePreset> theme_preset_from_name(std::string_view name) {
    // The position of the matching name is cast to the enum, so kThemePresetNames must follow the
    // enum's order. The whole name has to match: surrounding spaces or an unknown name give none.
    for (std::size_t i = 0; i < kThemePresetNames.size(); ++i)
        if (same_colour(kThemePresetNames[i], name)) return static_cast<ThemePreset>(i);
    return std::nullopt;
}

}  // namespace qvx::config
