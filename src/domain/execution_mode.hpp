#pragma once
#include <array>
#include <string_view>

namespace qvx::domain {

enum class HotkeyExecutionMode { Paste, PasteClipboard, Clipboard, Overlay };

inline constexpr std::array<std::string_view, 4> kHotkeyExecutionModeNames{"paste", "paste_clipboard", "clipboard",
                                                                            "overlay"};

}  // namespace qvx::domain
