/*
 * Turns a look record into a JSON object whose keys equal the member names. Absent optional
 * colours are written as null, so the object has the same keys for every record, and the two enum
 * members are written as names from the config tables.
 */
#pragma once
// The seventeen ui_* look members as JSON, from any record that names them
// (the settings' app section, a theme preset's look), in declaration order.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings_schema.hpp"

namespace qvx::commands::settings {

// Both branches build a JSON value because the conditional needs one common type.
inline nlohmann::ordered_json optional_text_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <typename Look>
nlohmann::ordered_json ui_look_json(const Look& look) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output.
    v["ui_color"] = look.ui_color;
    v["ui_text_color"] = look.ui_text_color;
    v["ui_box_color"] = look.ui_box_color;
    v["ui_card_color"] = optional_text_json(look.ui_card_color);
    v["ui_accent_color"] = look.ui_accent_color;
    v["ui_button_color_1"] = look.ui_button_color_1;
    v["ui_button_color_2"] = look.ui_button_color_2;
    v["ui_button_text_color"] = optional_text_json(look.ui_button_text_color);
    v["ui_button_radius"] = look.ui_button_radius;
    v["ui_hotkey_badge_color"] = optional_text_json(look.ui_hotkey_badge_color);
    v["ui_hotkey_badge_text_color"] = optional_text_json(look.ui_hotkey_badge_text_color);
    v["ui_gradient_color_1"] = look.ui_gradient_color_1;
    v["ui_gradient_color_2"] = look.ui_gradient_color_2;
    // The enum's value is the index, so the table must list its names in enum order.
    v["ui_font"] = std::string(config::kUiFontNames[static_cast<std::size_t>(look.ui_font)]);
    v["ui_processing_ring_style"] =
        std::string(config::kProcessingRingStyleNames[static_cast<std::size_t>(look.ui_processing_ring_style)]);
    v["ui_processing_ring_color"] = optional_text_json(look.ui_processing_ring_color);
    v["ui_processing_ring_speed"] = look.ui_processing_ring_speed;
    return v;
}

}  // namespace qvx::commands::settings
