/*
 * Ties the four delivery modes to their JSON texts, which lets enum_text work on them.
 */
#pragma once
#include <array>
#include <string_view>

#include "domain/enum_names.hpp"

namespace qvx::domain {

// How an action delivers its result.
enum class HotkeyExecutionMode { Paste, PasteClipboard, Clipboard, Overlay };

// Must stay in variant order, because enum_text indexes it by the enumerator's value.
inline constexpr std::array<std::string_view, 4> kHotkeyExecutionModeNames{"paste", "paste_clipboard", "clipboard",
                                                                            "overlay"};

template <>
struct EnumNames<HotkeyExecutionMode> {
    static constexpr const std::array<std::string_view, 4>& names = kHotkeyExecutionModeNames;
};

}  // namespace qvx::domain
