// Other programs' shortcut files read for the hotkey conflict check: GNOME's gsettings
// dump, KDE's kglobalshortcutsrc, Xfce's and Openbox's XML.
#include "fuzz_support.hpp"
#include "infrastructure/os_hotkey_env/desktop_shortcut_readers.hpp"

QVX_FUZZ_TARGET(desktop_shortcuts) {
    using namespace qvx::infrastructure;
    const auto text = qvx::fuzz::as_text(data, size);
    (void)os_hotkey_env::read_gsettings_keybindings(text);
    (void)os_hotkey_env::read_kde_global_shortcuts(text);
    (void)os_hotkey_env::read_xfce_keyboard_shortcuts(text);
    (void)os_hotkey_env::read_openbox_rc(text);
    (void)os_hotkey_env::hotkey_from_gtk_accelerator(text);
    (void)os_hotkey_env::hotkey_from_kde_shortcut(text);
    (void)os_hotkey_env::hotkey_from_openbox_key(text);
    return 0;
}
