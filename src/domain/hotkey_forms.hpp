#pragma once
// Hotkey and mouse-trigger texts: the grammar, the key-name table with its
// aliases, the canonical forms that are stored and compared, and the parsed
// binding the input service matches key presses against.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_hooks.hpp"

namespace qvx::domain {

using platform::ModifierMask;

std::vector<std::string> parse_hotkey_list(std::string_view text);
// Reorders the bracketed modifier tokens ("<cmd>", "<ctrl>", "<alt>", "<shift>")
// to the front, without validating anything.
std::string canonicalize_hotkey(std::string_view text);
// The same for mouse-trigger texts ("ctrl", "alt", "shift").
std::string canonicalize_mouse_trigger(std::string_view text);

struct KeyNameRow {
    std::string_view name;
    std::uint8_t virtual_key;
};
// The 88 key names in their fixed order with their Windows virtual-key codes.
const std::array<KeyNameRow, 88>& key_name_table();

// The canonical key name for a token (brackets, case and the five aliases
// allowed), or none.
std::optional<std::string> lookup_key_name(std::string_view token);

struct ParsedHotkey {
    std::string key;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool cmd = false;
    bool operator==(const ParsedHotkey&) const = default;
};

std::optional<ParsedHotkey> parse_hotkey_string(std::string_view text);
std::string format_hotkey(const ParsedHotkey& hotkey);
// The canonical text of a valid hotkey; else the trimmed text with its bracketed
// modifiers reordered.
std::string canonical_hotkey_form(std::string_view text);

ModifierMask modifier_mask(const ParsedHotkey& hotkey);
// "{ctrl, shift}" style text of a mask, for log lines.
std::string modifier_set_text(ModifierMask mask);

struct HotkeyBinding {
    std::string trigger_id;
    std::string key;  // empty: never matches
    ModifierMask modifiers = 0;
    bool double_tap = false;
    bool operator==(const HotkeyBinding&) const = default;
};

// Parses the hotkey; logs "[hotkeys] bound slot=…" or the unparseable warning.
std::optional<HotkeyBinding> build_hotkey_binding(std::string_view hotkey, std::string_view trigger_id,
                                                  bool double_tap);

}  // namespace qvx::domain
