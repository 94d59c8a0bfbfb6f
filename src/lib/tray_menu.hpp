#pragma once
// The notification-area icon: its menu built at set-up, the menu handler, the
// pause toggle and its tray update, and opening the prompt library from the
// tray or its hotkey.
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/hotkeys/trigger_pause.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

struct TrayMenuEntry {
    std::string id;
    std::string label_key;
    bool checkable = false;
};

// The menu items in menu order: show, prompt_library, pause (check item), restart, quit.
const std::vector<TrayMenuEntry>& tray_menu_entries();

// The managed record through which the pause update and a language change find the items.
struct TrayMenuLabels {
    std::string language;  // empty when the English texts were used for a failed settings lock
    infrastructure::locale::TextMap texts;
};
struct TrayMenuState {
    std::vector<TrayMenuEntry> entries = tray_menu_entries();
    Guarded<TrayMenuLabels> labels{"Tray menu lock poisoned: "};
    // What the tray shows now (main thread only), so an update that changes nothing sets nothing.
    std::string tooltip;
    bool pause_checked = false;
};

// The key's text in the map, or translate_key(key) when the map lacks it.
std::string translate_or_key(const infrastructure::locale::TextMap& texts, const std::string& key);

// The tray tooltip: the product name, or "tray.tooltip_paused" filled with it and
// the reason (with the excluded program's name) while paused.
std::string build_paused_tooltip(const infrastructure::locale::TextMap& texts,
                                 const infrastructure::hotkeys::PauseStatePayload& snapshot);

// Builds the icon "main" with its menu and registers TrayMenuState. Without a
// tray backend there is nothing to build.
Result<void> setup_tray(const state::AppHandlePtr& app);

// Called on the main thread with the chosen item's id.
void handle_tray_menu_event(const state::AppHandlePtr& app, const std::string& id);

// Queues the update of the tooltip and the "pause" check item on the main thread.
void post_pause_ui_update(const state::AppHandlePtr& app);

// Relabels the items when `language` differs from the one they show; true when it did.
bool relabel_tray_menu(state::AppHandle& app, const std::string& language, infrastructure::locale::TextMap texts);

// Shows the prompt-library overlay at x, y; on failure falls back to the main window.
void open_prompt_library_from_tray(const state::AppHandlePtr& app, int x, int y);
void open_prompt_library_from_hotkey(const state::AppHandlePtr& app, int x, int y);

}  // namespace qvx::lib
