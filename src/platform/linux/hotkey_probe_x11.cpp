/*
 * Answers two questions about hotkeys under X11: whether another client already holds a chord, and
 * which character a key or a Ctrl+Alt chord would type. The first is settled by trying to grab the
 * chord on the root window and letting go at once, over a display connection opened for that call.
 * The second uses an xkbcommon keymap built on first need from the server's own settings and then
 * kept, under a mutex. Both start from the same key names, which keysym_of turns into X keysyms.
 */
#include "platform/linux/hotkey_probe_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "platform/linux/x11_errors.hpp"

namespace qvx::platform::linux_x11 {

namespace {

// Letters, digits and function keys are computed from the first keysym of their run, so "c"
// becomes XK_a + 2. Only lowercase letters are known; an unknown name gives NoSymbol, which
// callers treat as a key that does not exist.
KeySym keysym_of(const std::string& key) {
    if (key.size() == 1) {
        char c = key[0];
        if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
        if (c >= '0' && c <= '9') return XK_0 + (c - '0');
        switch (c) {
            case '-': return XK_minus;
            case '=': return XK_equal;
            case '[': return XK_bracketleft;
            case ']': return XK_bracketright;
            case '\\': return XK_backslash;
            case ';': return XK_semicolon;
            case '\'': return XK_apostrophe;
            case '`': return XK_grave;
            case ',': return XK_comma;
            case '.': return XK_period;
            case '/': return XK_slash;
            default: return NoSymbol;
        }
    }
    // A plain "f" has already returned as a letter above. "f12" reads 12 and gives XK_F1 + 11,
    // while "f25" is out of range and falls through to NoSymbol.
    if (key.size() >= 2 && key[0] == 'f' && key[1] >= '1' && key[1] <= '9') {
        int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    static const std::array<std::pair<const char*, KeySym>, 16> named{{
        {"space", XK_space}, {"enter", XK_Return}, {"esc", XK_Escape}, {"tab", XK_Tab},
        {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"insert", XK_Insert}, {"home", XK_Home},
        {"end", XK_End}, {"page_up", XK_Prior}, {"page_down", XK_Next}, {"up", XK_Up},
        {"down", XK_Down}, {"left", XK_Left}, {"right", XK_Right}, {"print_screen", XK_Print},
    }};
    if (key == "pause") return XK_Pause;
    for (const auto& [name, sym] : named)
        if (key == name) return sym;
    return NoSymbol;
}

// The length xkbcommon returns includes the closing NUL, hence n - 1: for U+00E9 it returns 3 and
// the string holds 2 bytes. Zero or a negative result means there is no text, so the string is
// empty.
std::string utf8_of(std::uint32_t cp) {
    char buffer[8] = {};
    int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(cp), buffer, sizeof buffer);
    if (n <= 1) return {};
    return std::string(buffer, static_cast<std::size_t>(n - 1));
}

// Rules out the control ranges below 0x20 and from 0x7F to 0x9F. A space counts as printable here,
// and typed_character excludes it itself.
bool is_printable(std::uint32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F); }

class X11HotkeyProbe final : public HotkeyProbe {
public:
    explicit X11HotkeyProbe(std::string display_name) : display_name_(std::move(display_name)) {}
    // Either pointer is still null if no character was ever asked for or the keymap failed to
    // build.
    ~X11HotkeyProbe() override {
        if (keymap_) xkb_keymap_unref(keymap_);
        if (context_) xkb_context_unref(context_);
    }

    // Gives one answer per chord, in the order asked. Only a display that cannot be opened makes
    // the whole result empty; trouble with a single chord is reported as Failed in its place.
    std::optional<std::vector<ChordProbe>> probe(const std::vector<HotkeyChord>& chords) override {
        Display* display = open_display(display_name_.empty() ? nullptr : display_name_.c_str());
        if (!display) {
            log::warn("[hotkey_conflict] source=probe failed: cannot open the X display");
            return std::nullopt;
        }
        Window root = DefaultRootWindow(display);
        // A grab matches the exact modifier state, so Caps Lock or Num Lock being on makes a
        // different combination. Each chord is therefore tried with every mix of the two.
        std::vector<unsigned> variants = lock_variants(display);
        std::vector<ChordProbe> out;
        for (const auto& chord : chords) {
            KeySym sym = keysym_of(chord.key);
            KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            // A key with no keycode on this keyboard cannot be grabbed, so it is reported as Free
            // without asking the server.
            if (!code) {
                out.push_back(ChordProbe::Free);
                continue;
            }
            // Ctrl+Shift gives 4 | 1 = 5. With Num Lock on Mod2 (16) and Caps Lock as 2, the grabs
            // below use 5, 7, 21 and 23.
            unsigned mods = (chord.ctrl ? ControlMask : 0) | (chord.shift ? ShiftMask : 0) |
                            (chord.alt ? Mod1Mask : 0) | (chord.cmd ? Mod4Mask : 0);
            // The result is dropped on purpose: only errors from here on may count for this chord.
            take_x_error(display);
            for (unsigned v : variants) XGrabKey(display, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
            // Xlib queues requests and reports their errors later. Without this round trip the
            // error could be read before the server has handled the grabs.
            XSync(display, False);
            int error = take_x_error(display);
            // All variants are released, even after an error, since some of them may have been
            // granted. Releasing one that was refused does no harm, and another client's grab
            // stays in place.
            for (unsigned v : variants) XUngrabKey(display, code, mods | v, root);
            XSync(display, False);
            take_x_error(display);
            if (error == 0) {
                // BadAccess is the server's answer when another client holds the same combination,
                // so one variant held elsewhere is enough for Taken.
                out.push_back(ChordProbe::Free);
            } else if (error == BadAccess) {
                out.push_back(ChordProbe::Taken);
            } else {
                log::warn("[hotkey_conflict] source=probe failed: XGrabKey {} error {}", chord.key, error);
                out.push_back(ChordProbe::Failed);
            }
        }
        close_display(display);
        return out;
    }

    // Only chords with Ctrl and Alt but without Cmd are considered. The layouts are tried in
    // keymap order, not starting from the active one, and the first that yields a printable
    // character decides.
    std::optional<std::string> ctrl_alt_character(const HotkeyChord& chord) override {
        if (!chord.ctrl || !chord.alt || chord.cmd) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (!load_keymap()) return std::nullopt;
        auto code = xkb_code_of(chord.key);
        if (!code) return std::nullopt;
        xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_);
        // A chord types a character when Ctrl and Alt change what the key gives (a
        // layout whose Alt or Ctrl+Alt selects the third level); a key that gives the
        // same symbol with and without them is only a shortcut.
        const xkb_mod_mask_t shift = chord.shift ? mod_bit(XKB_MOD_NAME_SHIFT) : 0;
        const xkb_mod_mask_t ctrl_alt = mod_bit(XKB_MOD_NAME_CTRL) | mod_bit(XKB_MOD_NAME_ALT);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            // Every lookup gets a fresh state, so no modifier carries over from the one before.
            // The layout is passed as the locked one.
            auto sym_with = [&](xkb_mod_mask_t mods) {
                xkb_state* state = xkb_state_new(keymap_);
                if (!state) return xkb_keysym_t{XKB_KEY_NoSymbol};
                xkb_state_update_mask(state, mods, 0, 0, 0, 0, layout);
                xkb_keysym_t sym = xkb_state_key_get_one_sym(state, *code);
                xkb_state_unref(state);
                return sym;
            };
            xkb_keysym_t plain = sym_with(shift);
            xkb_keysym_t chorded = sym_with(shift | ctrl_alt);
            // If the key gives "q" alone and "@" with Ctrl+Alt, the answer is "@"; if it gives "q"
            // both times, the next layout is tried.
            if (chorded == XKB_KEY_NoSymbol || chorded == plain) continue;
            // Converted from the keysym because asking the state for the character would apply the
            // Control transformation and turn a letter into a control code. Symbols without a
            // character give 0 and are passed over.
            std::uint32_t cp = xkb_keysym_to_utf32(chorded);
            if (cp && is_printable(cp)) return utf8_of(cp);
        }
        return std::nullopt;
    }

    std::optional<std::string> typed_character(const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (!load_keymap()) return std::nullopt;
        auto code = xkb_code_of(key);
        if (!code) return std::nullopt;
        xkb_state* state = xkb_state_new(keymap_);
        if (!state) return std::nullopt;
        // No modifiers, and the layout group that was active when the keymap was loaded.
        xkb_state_update_mask(state, 0, 0, 0, 0, 0, active_group_);
        std::uint32_t cp = xkb_state_key_get_utf32(state, *code);
        xkb_state_unref(state);
        if (!cp || !is_printable(cp) || cp == 0x20) return std::nullopt;
        return utf8_of(cp);
    }

private:
    // Finds which modifier bit Num Lock is bound to, as that depends on the server's setup. The
    // map has eight rows of max_keypermod keycodes: with 4 per row, a match at index 16 is row 4,
    // so the bit is 1 << 4, which is Mod2Mask. Unused slots hold 0, hence the check that num_code
    // is not 0. If nothing matches, Mod2 is assumed.
    std::vector<unsigned> lock_variants(Display* display) {
        unsigned num = 0;
        XModifierKeymap* map = XGetModifierMapping(display);
        KeyCode num_code = XKeysymToKeycode(display, XK_Num_Lock);
        if (map && num_code) {
            for (int m = 0; m < 8; ++m)
                for (int k = 0; k < map->max_keypermod; ++k)
                    if (map->modifiermap[m * map->max_keypermod + k] == num_code) num |= (1u << m);
        }
        if (map) XFreeModifiermap(map);
        if (!num) num = Mod2Mask;
        return {0, LockMask, num, LockMask | num};
    }

    // A modifier the keymap does not know adds no bit, so the masks can be combined without
    // further checks.
    xkb_mod_mask_t mod_bit(const char* name) const {
        xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_, name);
        return index == XKB_MOD_INVALID ? 0 : (1u << index);
    }

    // The X keycode of the key on the server's core keymap (the US-named key), which
    // is also the xkbcommon keycode.
    std::optional<xkb_keycode_t> xkb_code_of(const std::string& key) {
        auto it = codes_.find(key);
        if (it != codes_.end()) return it->second;
        return std::nullopt;
    }

    // Reads the server's configured rules, model, layouts, variants and options,
    // builds an xkbcommon keymap of them, and notes each key's code.
    bool load_keymap() {
        // Callers must hold mutex_. Success is kept for the life of the object; after a failure
        // keymap_ stays null and the next call tries again.
        if (keymap_) return true;
        Display* display = open_display(display_name_.empty() ? nullptr : display_name_.c_str());
        if (!display) return false;
        xkb_rule_names names{};
        std::vector<std::string> parts;
        // The atom is looked up without being created. If it does not exist, all names stay empty
        // and xkbcommon uses its defaults.
        Atom atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
        if (atom != None) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, XA_STRING, &type, &format,
                                   &count, &after, &data) == Success &&
                data && format == 8) {
                // The property holds NUL-terminated strings in a fixed order. "evdev", "pc105",
                // "us" and two empty ones split into five parts; the empty ones are kept because
                // the position says which setting a part is.
                std::size_t start = 0;
                for (std::size_t i = 0; i < count; ++i)
                    if (data[i] == 0) {
                        parts.emplace_back(reinterpret_cast<char*>(data) + start, i - start);
                        start = i + 1;
                    }
                // Takes a last string that has no closing NUL.
                if (start < count) parts.emplace_back(reinterpret_cast<char*>(data) + start, count - start);
            }
            if (data) XFree(data);
        }
        // Pads missing parts and cuts extra ones, so that the indexes 0 to 4 below exist.
        parts.resize(5);
        auto pick = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // names only borrows pointers into these strings, so rules_ must not change before the
        // keymap is compiled.
        rules_ = parts;
        names.rules = pick(rules_[0]);
        names.model = pick(rules_[1]);
        names.layout = pick(rules_[2]);
        names.variant = pick(rules_[3]);
        names.options = pick(rules_[4]);
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) active_group_ = state.group;
        // Keycodes of the key-table names, from the server's map.
        for (const auto& key : all_key_names()) {
            KeySym sym = keysym_of(key);
            if (sym == NoSymbol) continue;
            KeyCode code = XKeysymToKeycode(display, sym);
            // A key the server lacks gets no entry, and xkb_code_of then answers with nothing.
            if (code) codes_[key] = code;
        }
        close_display(display);
        if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!context_) return false;
        keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap_) log::warn("[hotkey_conflict] source=xkb failed: cannot compile the keymap");
        return keymap_ != nullptr;
    }

    // Must stay in step with keysym_of. A name known there but absent here can still be probed,
    // but it never gets a code, so no character is found for it.
    static std::vector<std::string> all_key_names() {
        std::vector<std::string> out;
        for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
        for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
        for (const char* k : {"-", "=", "[", "]", "\\", ";", "'", "`", ",", ".", "/", "space", "enter", "esc", "tab",
                              "backspace", "delete", "insert", "home", "end", "page_up", "page_down", "up", "down",
                              "left", "right", "print_screen", "pause"})
            out.emplace_back(k);
        for (int n = 1; n <= 24; ++n) out.push_back("f" + std::to_string(n));
        return out;
    }

    // Empty means the default display.
    std::string display_name_;
    // Guards the keymap fields below. probe does not take it, because it uses only the display
    // name and its own connection.
    std::mutex mutex_;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::vector<std::string> rules_;
    std::map<std::string, xkb_keycode_t> codes_;
    xkb_layout_index_t active_group_ = 0;
};

}  // namespace

std::shared_ptr<HotkeyProbe> make_x11_hotkey_probe(std::string display_name) {
    return std::make_shared<X11HotkeyProbe>(std::move(display_name));
}

}  // namespace qvx::platform::linux_x11
