#include "platform/linux/key_sender_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_errors.hpp"

namespace qvx::platform::linux_x11 {
namespace {

// Some programs read a key only when its press and release are not in the same
// instant; a brief hold between them is what a real key gives.
constexpr auto kKeyHold = std::chrono::milliseconds(8);

const KeySym kModifierSyms[] = {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L,
                                XK_Alt_R,   XK_Meta_L,  XK_Meta_R,    XK_Super_L,   XK_Super_R};

class X11KeySender final : public KeySender {
public:
    explicit X11KeySender(Display* display) : dpy_(display) {}
    ~X11KeySender() override { close_display(dpy_); }

    Result<void> send(KeyChord chord) override {
        std::lock_guard lock(mutex_);
        std::vector<KeySym> mods;
        KeySym key = 0;
        switch (chord) {
            case KeyChord::CtrlC: mods = {XK_Control_L}, key = XK_c; break;
            case KeyChord::CtrlV: mods = {XK_Control_L}, key = XK_v; break;
            case KeyChord::CtrlShiftC: mods = {XK_Control_L, XK_Shift_L}, key = XK_c; break;
            case KeyChord::CtrlShiftV: mods = {XK_Control_L, XK_Shift_L}, key = XK_v; break;
            case KeyChord::ShiftInsert: mods = {XK_Shift_L}, key = XK_Insert; break;
            case KeyChord::Enter: key = XK_Return; break;
        }
        std::vector<KeyCode> mod_codes;
        for (KeySym m : mods) {
            const KeyCode code = keycode_for(m);
            if (!code) return fail(std::string("no key for ") + key_chord_name(chord));
            mod_codes.push_back(code);
        }
        const KeyCode key_code = keycode_for(key);
        if (!key_code) return fail(std::string("no key for ") + key_chord_name(chord));
        take_x_error(dpy_);
        for (KeyCode m : mod_codes) XTestFakeKeyEvent(dpy_, m, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, key_code, True, CurrentTime);
        XFlush(dpy_);
        std::this_thread::sleep_for(kKeyHold);
        XTestFakeKeyEvent(dpy_, key_code, False, CurrentTime);
        for (auto it = mod_codes.rbegin(); it != mod_codes.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        XSync(dpy_, False);
        if (const int error = take_x_error(dpy_))
            return fail(std::string("X error ") + std::to_string(error) + " sending " + key_chord_name(chord));
        return ok();
    }

    void release_modifiers() override {
        std::lock_guard lock(mutex_);
        for (KeyCode code : held_modifiers()) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        XSync(dpy_, False);
        take_x_error(dpy_);
    }

    bool modifiers_held() override {
        std::lock_guard lock(mutex_);
        return !held_modifiers().empty();
    }

private:
    // The modifier keys that are down now (XQueryKeymap: the keys' physical state).
    std::vector<KeyCode> held_modifiers() {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        std::vector<KeyCode> held;
        for (KeySym sym : kModifierSyms) {
            const KeyCode code = XKeysymToKeycode(dpy_, sym);
            if (code && (keys[code / 8] & (1 << (code % 8))) &&
                std::find(held.begin(), held.end(), code) == held.end())
                held.push_back(code);
        }
        return held;
    }

    // The key that gives sym in the active group (at any level), else the one
    // that gives it in the first group: with a Russian group active, Ctrl+C is
    // the key that gives c in the Latin group, as a user would press it.
    // The keyboard map is fetched fresh: a layout switched since (setxkbmap, the
    // desktop's layout settings) must not send the old layout's keys.
    KeyCode keycode_for(KeySym sym) {
        XkbStateRec state;
        XkbGetState(dpy_, XkbUseCoreKbd, &state);
        XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        KeyCode found = 0;
        if (xkb) {
            for (int group : {static_cast<int>(state.group), 0})
                for (int level = 0; level < 2 && !found; ++level)
                    for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code)
                        if (group < XkbKeyNumGroups(xkb, code) && level < XkbKeyGroupWidth(xkb, code, group) &&
                            XkbKeySymEntry(xkb, code, level, group) == sym)
                            found = static_cast<KeyCode>(code);
            XkbFreeKeyboard(xkb, 0, True);
        }
        take_x_error(dpy_);
        return found ? found : XKeysymToKeycode(dpy_, sym);
    }

    std::mutex mutex_;
    Display* dpy_;
};

}  // namespace

std::shared_ptr<KeySender> make_x11_key_sender(const char* display_name) {
    Display* display = open_display(display_name);
    if (!display) return nullptr;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        close_display(display);
        return nullptr;
    }
    return std::make_shared<X11KeySender>(display);
}

}  // namespace qvx::platform::linux_x11
