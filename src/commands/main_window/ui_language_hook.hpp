#pragma once
// The managed record through which a change of the interface language reaches
// the parts of the shell that show texts outside the pages (the tray menu).
// The shell registers it; get_ui_text calls it after every language switch.
#include <functional>
#include <string>

#include "infrastructure/locale/english_table.hpp"

namespace qvx::commands::main_window {

struct UiLanguageHook {
    // Called with the new language and its complete text map.
    std::function<void(const std::string& language, infrastructure::locale::TextMap texts)> on_language;
};

}  // namespace qvx::commands::main_window
