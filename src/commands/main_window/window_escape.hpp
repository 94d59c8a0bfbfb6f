#pragma once
// Which windows handle Escape themselves right now (an open dialog). The
// hotkey hook's Escape routing reads these flags without a lock.
#include <atomic>
#include <string_view>

namespace qvx::commands::main_window {

// The flag of "main", "chat-overlay" or "prompt-library-overlay"; nullptr for any other label.
std::atomic<bool>* window_escape_flag(std::string_view label);

// Whether the window with this label has claimed Escape.
bool window_owns_escape(std::string_view label);

}  // namespace qvx::commands::main_window
