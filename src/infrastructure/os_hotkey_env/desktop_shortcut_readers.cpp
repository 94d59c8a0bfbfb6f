/*
 * Turns the shortcut settings of GSettings, KDE, Xfce and Openbox into one map from canonical
 * hotkey text to a label key. A store reader cuts its text into bindings, gives each key string to
 * the parser for that notation, and passes the result with the function's name to add(). The three
 * parsers separate modifiers from the key in their own way but share apply_modifier() and
 * compose(), so the same chord gets the same text whichever store it came from. No state is kept
 * between calls, and one unusable binding does not stop the rest.
 */
#include "infrastructure/os_hotkey_env/desktop_shortcut_readers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <pugixml.hpp>

#include "domain/hotkey_forms.hpp"

namespace qvx::infrastructure::os_hotkey_env {

namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which the
// bytes of UTF-8 text can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Text of nothing but white space returns early, so the length b - a + 1 is computed only from
// real positions.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    auto b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

// An X keysym name (as desktops write them) as a key-table name.
std::optional<std::string> key_from_keysym_name(std::string_view name) {
    // A single letter or digit is its own key name in lower case; another single character counts
    // only when the key table knows it.
    if (name.size() == 1) {
        unsigned char c = static_cast<unsigned char>(name[0]);
        if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
        if (auto k = domain::lookup_key_name(name)) return k;
        return std::nullopt;
    }
    // Names are compared in lower case, so the left column must stay lower case. Keep the array
    // size equal to the number of rows: too small does not compile, too large leaves empty pairs
    // that would match an empty name.
    static const std::array<std::pair<std::string_view, std::string_view>, 30> names{{
        {"return", "enter"},       {"kp_enter", "enter"},      {"escape", "esc"},          {"tab", "tab"},
        {"iso_left_tab", "tab"},   {"space", "space"},         {"backspace", "backspace"}, {"delete", "delete"},
        {"insert", "insert"},      {"home", "home"},           {"end", "end"},             {"prior", "page_up"},
        {"page_up", "page_up"},    {"next", "page_down"},      {"page_down", "page_down"}, {"up", "up"},
        {"down", "down"},          {"left", "left"},           {"right", "right"},         {"print", "print_screen"},
        {"pause", "pause"},        {"minus", "-"},             {"equal", "="},             {"comma", ","},
        {"period", "."},           {"slash", "/"},             {"semicolon", ";"},         {"grave", "`"},
        {"apostrophe", "'"},       {"backslash", "\\"},
    }};
    auto l = lower(name);
    for (const auto& [from, to] : names)
        if (l == from) return std::string(to);
    if (l == "bracketleft") return "[";
    if (l == "bracketright") return "]";
    // Function keys: "F5" becomes "f5", and the key table decides whether that number exists. A
    // lone "f" was already handled as a letter above.
    if (l.size() >= 2 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
        if (auto k = domain::lookup_key_name(l)) return k;
    }
    return std::nullopt;
}

struct Mods {
    bool ctrl = false, alt = false, shift = false, cmd = false;
};

// The one place where hotkey text is built. Formatting through the domain keeps the map keys
// comparable with hotkeys formatted elsewhere by the same function.
std::optional<std::string> compose(const Mods& m, std::string_view key_name) {
    auto key = key_from_keysym_name(key_name);
    if (!key) return std::nullopt;
    domain::ParsedHotkey h;
    h.key = *key;
    h.ctrl = m.ctrl;
    h.alt = m.alt;
    h.shift = m.shift;
    h.cmd = m.cmd;
    return domain::format_hotkey(h);
}

// One vocabulary serves all three notations, from GTK's "Primary" to Openbox's "W". False means an
// unknown modifier, and the parsers then drop the whole binding: ignoring it would turn "<Mod5>t"
// into a plain "t", a different hotkey.
bool apply_modifier(Mods& m, std::string_view name) {
    auto l = lower(name);
    if (l == "primary" || l == "control" || l == "ctrl" || l == "c") m.ctrl = true;
    else if (l == "alt" || l == "mod1" || l == "a" || l == "m") m.alt = true;
    else if (l == "shift" || l == "s") m.shift = true;
    else if (l == "super" || l == "meta" || l == "mod4" || l == "w" || l == "hyper") m.cmd = true;
    else return false;
    return true;
}

// Empty fields are kept, so positions stay meaningful: "a,,b" gives "a", "" and "b". Empty text
// gives one empty part, so the result has at least one element.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// emplace keeps the first label when the same hotkey comes up again, so earlier bindings in a
// store win over later ones.
void add(ShortcutLabels& labels, const std::optional<std::string>& hotkey, std::string_view function) {
    if (hotkey) labels.emplace(*hotkey, label_for_desktop_function(function));
}

}  // namespace

// Reads modifiers in angle brackets from the left, then takes the rest as the key. For
// "<Primary><Alt>t" the index moves from 0 to 9 to 14, leaving "t". An unclosed bracket or
// modifiers without a key give none.
std::optional<std::string> hotkey_from_gtk_accelerator(std::string_view accel) {
    Mods m;
    std::size_t i = 0;
    while (i < accel.size() && accel[i] == '<') {
        auto close = accel.find('>', i);
        if (close == std::string_view::npos) return std::nullopt;
        if (!apply_modifier(m, accel.substr(i + 1, close - i - 1))) return std::nullopt;
        i = close + 1;
    }
    auto key = trim(accel.substr(i));
    if (key.empty()) return std::nullopt;
    return compose(m, key);
}

std::optional<std::string> hotkey_from_kde_shortcut(std::string_view text) {
    auto parts = split(trim(text), '+');
    if (parts.empty() || parts.back().empty()) {
        // "Ctrl++" names the plus key, which the grammar cannot hold.
        return std::nullopt;
    }
    Mods m;
    // The last part is the key and those before it are modifiers: "Meta+Ctrl+T" sets cmd and ctrl,
    // then composes "T".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (!apply_modifier(m, parts[i])) return std::nullopt;
    auto key = parts.back();
    // KDE's short key names are rewritten to keysym names that compose() knows: "PgUp" becomes
    // "prior", which the table turns into "page_up".
    auto l = lower(key);
    if (l == "esc") key = "escape";
    if (l == "pgup") key = "prior";
    if (l == "pgdown") key = "next";
    if (l == "del") key = "delete";
    if (l == "ins") key = "insert";
    return compose(m, key);
}

// The hyphen separates the parts, so the minus key has to be written as "minus"; a trailing hyphen
// leaves an empty key and gives none.
std::optional<std::string> hotkey_from_openbox_key(std::string_view text) {
    auto parts = split(trim(text), '-');
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    Mods m;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (!apply_modifier(m, parts[i])) return std::nullopt;
    return compose(m, parts.back());
}

// Matches parts of the lower-cased name, and the first hit wins, so the order of the tests is part
// of the result. "xfce4-screenshooter --fullscreen" contains both "screensh" and "fullscreen" and
// is labelled a screenshot because that test comes first. Keep short, broad words such as "run"
// and "menu" late.
std::string label_for_desktop_function(std::string_view function) {
    auto f = lower(function);
    auto has = [&](std::string_view part) { return f.find(part) != std::string::npos; };
    if (has("terminal")) return "os_fn.terminal";
    if (has("screensh") || has("screen-shot") || has("print")) return "os_fn.screenshot";
    if (has("screencast") || has("record")) return "os_fn.screen_recording";
    // "desktop" alone is not enough here: "Switch to Desktop 1" is a workspace function, while
    // "show-desktop" must fall through to the next test.
    if (has("workspace") || (has("desktop") && has("switch")) || has("gotodesktop"))
        return "os_fn.workspaces";
    if (has("show-desktop") || has("showdesktop") || has("toggledesktop") || has("show desktop"))
        return "os_fn.desktop";
    if (has("switch-windows") || has("switch-applications") || has("cycle") || has("nextwindow") ||
        has("previouswindow") || has("walk through windows") || has("switch-group"))
        return "os_fn.switch_windows";
    if (has("screensaver") || has("lock")) return "os_fn.lock";
    if (has("logout") || has("log out") || has("exit")) return "os_fn.logout";
    if (has("run-dialog") || has("run command") || has("krunner") || has("run")) return "os_fn.run";
    if (has("minimize") || has("iconify")) return "os_fn.minimize";
    if (has("close")) return "os_fn.close_window";
    if (has("fullscreen")) return "os_fn.fullscreen";
    if (has("overview") || has("main-menu") || has("menu")) return "os_fn.start_menu";
    return "os_fn.system_shortcut";
}

ShortcutLabels read_gsettings_keybindings(std::string_view text) {
    ShortcutLabels labels;
    for (const auto& line : split(text, '\n')) {
        // The first space ends the schema name and the second ends the key; the remainder is the
        // value, which may contain spaces itself.
        auto first = line.find(' ');
        if (first == std::string::npos) continue;
        auto second = line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        std::string key = line.substr(first + 1, second - first - 1);
        std::string value = trim(std::string_view(line).substr(second + 1));
        // An empty list is printed with its type in front, as "@as []". It holds no quotes, so the
        // loop below adds nothing for it.
        if (value.rfind("@as ", 0) == 0) value = trim(value.substr(4));
        // A list of quoted accelerators, or one quoted accelerator.
        std::size_t pos = 0;
        // Only text between single quotes is looked at, so brackets and commas are skipped and
        // numbers or booleans add nothing. Quoted text that is no accelerator is dropped by the
        // parser.
        while (true) {
            auto open = value.find('\'', pos);
            if (open == std::string::npos) break;
            auto close = value.find('\'', open + 1);
            if (close == std::string::npos) break;
            add(labels, hotkey_from_gtk_accelerator(value.substr(open + 1, close - open - 1)), key);
            pos = close + 1;
        }
    }
    return labels;
}

ShortcutLabels read_kde_global_shortcuts(std::string_view text) {
    ShortcutLabels labels;
    for (const auto& raw : split(text, '\n')) {
        auto line = trim(raw);
        if (line.empty() || line[0] == '[' || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        if (name == "_k_friendly_name") continue;
        auto fields = split(std::string_view(line).substr(eq + 1), ',');
        if (fields.empty()) continue;
        // Field 0 holds the active shortcuts and field 2 the description. The default in field 1
        // is not read, so a shortcut the user has changed or cleared is not reported under its
        // factory keys.
        auto description = fields.size() >= 3 ? fields[2] : name;
        for (const auto& shortcut : split(fields[0], '\t')) {
            if (trim(shortcut).empty() || trim(shortcut) == "none") continue;
            // Name and description are joined so that a telling word in either one can select the
            // label.
            add(labels, hotkey_from_kde_shortcut(shortcut), name + " " + description);
        }
    }
    return labels;
}

ShortcutLabels read_xfce_keyboard_shortcuts(std::string_view text) {
    ShortcutLabels labels;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return labels;
    // The outer loop takes the top-level groups without checking their names, so command shortcuts
    // and window manager bindings go through the same code.
    for (auto top = doc.child("channel").child("property"); top; top = top.next_sibling("property")) {
        for (auto group = top.child("property"); group; group = group.next_sibling("property")) {
            std::string_view group_name = group.attribute("name").as_string();
            if (group_name != "custom") continue;  // "default" holds the factory values
            for (auto binding = group.child("property"); binding; binding = binding.next_sibling("property")) {
                std::string_view accel = binding.attribute("name").as_string();
                // This entry sits among the bindings but is a setting, not a key.
                if (accel == "override") continue;
                std::string_view value = binding.attribute("value").as_string();
                // The value is a command or a window action; "exo-open --launch TerminalEmulator"
                // gets the terminal label through its text.
                add(labels, hotkey_from_gtk_accelerator(accel), value);
            }
        }
    }
    return labels;
}

ShortcutLabels read_openbox_rc(std::string_view text) {
    ShortcutLabels labels;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return labels;
    // pugixml returns null nodes for absent elements, and reading those gives empty strings, so a
    // file without a keyboard section ends in an empty map.
    auto keyboard = doc.child("openbox_config").child("keyboard");
    for (auto bind = keyboard.child("keybind"); bind; bind = bind.next_sibling("keybind")) {
        auto action = bind.child("action");
        std::string function = action.attribute("name").as_string();
        // "Execute" says nothing about the function, so the command is appended: "Execute
        // lxterminal" can then match "terminal". Only the first action of a binding is considered.
        if (function == "Execute") {
            std::string command = action.child_value("command");
            if (command.empty()) command = action.child_value("execute");
            function += " " + command;
        } else if (function == "GoToDesktop" || function == "SendToDesktop") {
            function = "workspace";
        }
        // A key may list several chords separated by spaces (a chain): only a single chord counts.
        std::string key = bind.attribute("key").as_string();
        if (key.find(' ') != std::string::npos) continue;
        add(labels, hotkey_from_openbox_key(key), function);
    }
    return labels;
}

}  // namespace qvx::infrastructure::os_hotkey_env
