#pragma once
// The running desktop's own key bindings, read from its own stores: each reader
// turns one store's text into canonical hotkey text → label key. Bindings whose
// keys the hotkey grammar has no name for are left out.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::infrastructure::os_hotkey_env {

using ShortcutLabels = std::map<std::string, std::string>;

// A GTK accelerator ("<Primary><Alt>t", "<Super>Left") as a canonical hotkey text.
std::optional<std::string> hotkey_from_gtk_accelerator(std::string_view accel);
// "Meta+Ctrl+T" (KDE) and "C-A-t" / "W-Left" (Openbox) likewise.
std::optional<std::string> hotkey_from_kde_shortcut(std::string_view text);
std::optional<std::string> hotkey_from_openbox_key(std::string_view text);

// The label key for a desktop function's name ("switch-windows", "Execute", ...).
std::string label_for_desktop_function(std::string_view function);

// `gsettings list-recursively SCHEMA` output: "schema key ['<Alt>Tab', '<Super>Tab']".
ShortcutLabels read_gsettings_keybindings(std::string_view text);
// ~/.config/kglobalshortcutsrc: "Name=active\tother,default,description".
ShortcutLabels read_kde_global_shortcuts(std::string_view text);
// xfce4-keyboard-shortcuts.xml: the custom commands and xfwm4 bindings.
ShortcutLabels read_xfce_keyboard_shortcuts(std::string_view text);
// Openbox rc.xml: <keybind key="C-A-t"><action name="Execute"/></keybind>.
ShortcutLabels read_openbox_rc(std::string_view text);

}  // namespace qvx::infrastructure::os_hotkey_env
