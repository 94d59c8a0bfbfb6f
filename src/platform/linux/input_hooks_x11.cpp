#include "platform/linux/input_hooks_x11.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x_error_router.hpp"

namespace qvx::platform::linux_x11 {

namespace {

struct KeyInfo {
    std::string name;
    ModifierMask modifier = 0;  // for a modifier key: its bit
};

// The key-table name (or modifier) of a keysym of the first shift level.
KeyInfo classify_keysym(KeySym sym) {
    if (sym >= XK_a && sym <= XK_z) return {std::string(1, static_cast<char>('a' + (sym - XK_a))), 0};
    if (sym >= XK_A && sym <= XK_Z) return {std::string(1, static_cast<char>('a' + (sym - XK_A))), 0};
    if (sym >= XK_0 && sym <= XK_9) return {std::string(1, static_cast<char>('0' + (sym - XK_0))), 0};
    if (sym >= XK_F1 && sym <= XK_F12) return {"f" + std::to_string(sym - XK_F1 + 1), 0};
    switch (sym) {
        case XK_space: return {"space", 0};
        case XK_Return:
        case XK_KP_Enter: return {"enter", 0};
        case XK_Escape: return {"esc", 0};
        case XK_Tab:
        case XK_ISO_Left_Tab: return {"tab", 0};
        case XK_BackSpace: return {"backspace", 0};
        case XK_Delete: return {"delete", 0};
        case XK_Insert: return {"insert", 0};
        case XK_Home: return {"home", 0};
        case XK_End: return {"end", 0};
        case XK_Prior: return {"page_up", 0};
        case XK_Next: return {"page_down", 0};
        case XK_Up: return {"up", 0};
        case XK_Down: return {"down", 0};
        case XK_Left: return {"left", 0};
        case XK_Right: return {"right", 0};
        case XK_minus: return {"-", 0};
        case XK_equal: return {"=", 0};
        case XK_bracketleft: return {"[", 0};
        case XK_bracketright: return {"]", 0};
        case XK_backslash: return {"\\", 0};
        case XK_semicolon: return {";", 0};
        case XK_apostrophe: return {"'", 0};
        case XK_grave: return {"`", 0};
        case XK_comma: return {",", 0};
        case XK_period: return {".", 0};
        case XK_slash: return {"/", 0};
        case XK_Control_L:
        case XK_Control_R: return {"ctrl", kModCtrl};
        case XK_Shift_L:
        case XK_Shift_R: return {"shift", kModShift};
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift: return {"alt", kModAlt};
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R: return {"cmd", kModCmd};
        default: return {};
    }
}

class X11InputHooks final : public InputHooks {
public:
    ~X11InputHooks() override { stop(); }

    Result<void> start(CaptureForm form, InputHandlers handlers) override {
        stop();
        Display* display = XOpenDisplay(nullptr);
        if (!display) return fail("cannot open the X display");
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event, &error)) {
            XCloseDisplay(display);
            return fail("the X server has no XInput extension");
        }
        int major = 2, minor = 2;  // 2.1 and later deliver raw events during grabs
        if (XIQueryVersion(display, &major, &minor) != Success) {
            XCloseDisplay(display);
            return fail("the X server's XInput is older than 2.2");
        }
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            XCloseDisplay(display);
            return fail("cannot create the wake-up descriptor");
        }
        // The grabs live on a connection of their own: the X server hands a client's
        // raw events to it through its active grab, which a key grab cannot take, so
        // the listening connection must never be the one that grabs.
        Display* grabber = XOpenDisplay(nullptr);
        if (!grabber) {
            XCloseDisplay(display);
            close(wake);
            return fail("cannot open the X display");
        }
        display_ = display;
        grab_display_ = grabber;
        wake_fd_ = wake;
        form_ = form;
        handlers_ = std::move(handlers);
        stopping_ = false;
        register_x_error_sink(grab_display_, [this](const XErrorEvent& e) {
            if (e.request_code == X_GrabKey && e.error_code == BadAccess) grab_refused_ = true;
        });
        register_x_error_sink(display_, [](const XErrorEvent&) {});

        root_ = DefaultRootWindow(display_);
        find_simulated_devices();
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display_, True, &detectable);
        XkbSetDetectableAutoRepeat(grab_display_, True, &detectable);
        int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
        XkbQueryExtension(display_, &xkb_opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);

        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XISetMask(mask_bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
        XISelectEvents(display_, root_, &mask, 1);
        build_keymap();
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        down_.reset();
        for (int kc = 0; kc < 256; ++kc)
            if (keys[kc / 8] & (1 << (kc % 8))) down_.set(kc);
        XSync(display_, False);
        XSync(grab_display_, False);

        try {
            active_ = true;
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            active_ = false;
            close_display();
            return fail(form == CaptureForm::Grab ? "failed to spawn hotkey grab thread"
                                                  : "failed to spawn hotkey listener thread");
        }
        return ok();
    }

    void stop() override {
        if (!thread_.joinable()) return;
        active_ = false;
        stopping_ = true;
        wake();
        thread_.join();
        close_display();
        std::lock_guard lock(request_lock_);
        applied_ = requested_;
        request_done_.notify_all();
    }

    std::vector<GrabChord> refresh_grabs() override {
        std::unique_lock lock(request_lock_);
        if (!active_.load()) return {};
        const auto ticket = ++requested_;
        if (std::this_thread::get_id() == input_thread_.load()) return taken_;
        lock.unlock();
        wake();
        lock.lock();
        request_done_.wait_for(lock, std::chrono::seconds(2), [&] { return applied_ >= ticket || stopping_; });
        return taken_;
    }

private:
    void wake() {
        if (wake_fd_ < 0) return;
        std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }

    void close_display() {
        for (Display** d : {&display_, &grab_display_}) {
            if (!*d) continue;
            unregister_x_error_sink(*d);
            XCloseDisplay(*d);
            *d = nullptr;
        }
        if (wake_fd_ >= 0) {
            close(wake_fd_);
            wake_fd_ = -1;
        }
        grabs_.clear();
        grabbed_keycodes_.reset();
    }

    void find_simulated_devices() {
        simulated_ids_.clear();
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
        for (int i = 0; i < count; ++i)
            if (devices[i].name && std::strstr(devices[i].name, "XTEST")) simulated_ids_.push_back(devices[i].deviceid);
        if (devices) XIFreeDeviceInfo(devices);
    }

    unsigned modifier_mask_of(KeySym sym) {
        KeyCode code = XKeysymToKeycode(display_, sym);
        if (!code) return 0;
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(display_);
        for (int mod = 0; mod < 8; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == code) mask |= 1u << mod;
        XFreeModifiermap(map);
        return mask;
    }

    // Names every keycode (the active group first, then the others) and finds the
    // modifier masks the grabs need.
    void build_keymap() {
        for (auto& k : keymap_) k = {};
        int min = 0, max = 0;
        XDisplayKeycodes(display_, &min, &max);
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        std::array<int, 5> groups{state.group, 0, 1, 2, 3};
        for (int kc = min; kc <= max && kc < 256; ++kc) {
            // A key is named by its first shift level; a modifier may sit on a higher
            // level only (the server's extra Alt and Meta keys).
            for (int level = 0; level < 4 && keymap_[kc].name.empty(); ++level) {
                for (int group : groups) {
                    KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), group, level);
                    if (sym == NoSymbol) continue;
                    auto info = classify_keysym(sym);
                    if (info.name.empty() || (level > 0 && !info.modifier)) continue;
                    keymap_[kc] = std::move(info);
                    break;
                }
            }
        }
        group_ = state.group;
        alt_mask_ = modifier_mask_of(XK_Alt_L);
        if (!alt_mask_) alt_mask_ = Mod1Mask;
        cmd_mask_ = modifier_mask_of(XK_Super_L);
        if (!cmd_mask_) cmd_mask_ = Mod4Mask;
        const unsigned num = modifier_mask_of(XK_Num_Lock);
        const unsigned scroll = modifier_mask_of(XK_Scroll_Lock);
        lock_variants_.clear();
        std::vector<unsigned> locks{LockMask};
        if (num) locks.push_back(num);
        if (scroll && scroll != num) locks.push_back(scroll);
        for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
            unsigned variant = 0;
            for (std::size_t i = 0; i < locks.size(); ++i)
                if (subset & (1u << i)) variant |= locks[i];
            lock_variants_.push_back(variant);
        }
    }

    // Our modifier bits beside the core masks that carry them.
    std::array<std::pair<ModifierMask, unsigned>, 4> modifier_masks() const {
        return {{{kModCtrl, ControlMask}, {kModShift, ShiftMask}, {kModAlt, alt_mask_}, {kModCmd, cmd_mask_}}};
    }

    unsigned core_mask(ModifierMask m) const {
        unsigned mask = 0;
        for (const auto& [ours, core] : modifier_masks())
            if (m & ours) mask |= core;
        return mask;
    }

    ModifierMask mask_from_core(unsigned state) const {
        ModifierMask m = 0;
        for (const auto& [ours, core] : modifier_masks())
            if (state & core) m |= ours;
        return m;
    }

    ModifierMask held_modifiers(int except) const {
        ModifierMask m = 0;
        for (int kc = 0; kc < 256; ++kc)
            if (kc != except && down_.test(kc)) m |= keymap_[kc].modifier;
        return m;
    }

    void ungrab_all() {
        for (const auto& [code, mods] : grabs_) XUngrabKey(grab_display_, code, mods, root_);
        grabs_.clear();
        grabbed_keycodes_.reset();
    }

    // Takes the grab set again; a chord another client holds is left wholly ungrabbed.
    std::vector<GrabChord> apply_grabs() {
        std::vector<GrabChord> wanted;
        // The listening form grabs too when its handler asks (a key that must not reach
        // the program in front, such as the Enter a waiting paste listens for).
        if (handlers_.grab_set) wanted = handlers_.grab_set();
        applied_set_ = wanted;
        ungrab_all();
        std::vector<GrabChord> taken;
        for (const auto& chord : wanted) {
            std::vector<std::pair<int, unsigned>> mine;
            const unsigned mods = core_mask(chord.modifiers);
            grab_refused_ = false;
            for (int kc = 0; kc < 256; ++kc) {
                if (keymap_[kc].modifier || keymap_[kc].name != chord.key) continue;
                for (unsigned variant : lock_variants_) {
                    XGrabKey(grab_display_, kc, mods | variant, root_, False, GrabModeAsync, GrabModeSync);
                    mine.emplace_back(kc, mods | variant);
                }
            }
            XSync(grab_display_, False);  // a refused grab is reported only after the round trip
            if (grab_refused_) {
                taken.push_back(chord);
                for (const auto& [code, m] : mine) XUngrabKey(grab_display_, code, m, root_);
                continue;
            }
            for (const auto& g : mine) {
                grabs_.push_back(g);
                grabbed_keycodes_.set(g.first);
            }
        }
        XSync(grab_display_, False);
        grab_refused_ = false;
        return taken;
    }

    void serve_requests() {
        std::uint64_t target;
        {
            std::lock_guard lock(request_lock_);
            if (applied_ >= requested_) return;
            target = requested_;
        }
        auto taken = apply_grabs();
        std::lock_guard lock(request_lock_);
        taken_ = std::move(taken);
        applied_ = target;
        request_done_.notify_all();
    }

    // After the backend changed the grabs by itself: tells the handler what is refused.
    void regrab_and_report() {
        auto taken = apply_grabs();
        {
            std::lock_guard lock(request_lock_);
            taken_ = taken;
        }
        if (handlers_.grabs_refused) handlers_.grabs_refused(taken);
    }

    void after_press() {
        if (!handlers_.grab_set) return;
        if (handlers_.grab_set() != applied_set_) regrab_and_report();
    }

    bool is_simulated(int source) const {
        return std::find(simulated_ids_.begin(), simulated_ids_.end(), source) != simulated_ids_.end();
    }

    KeyInput key_input(int kc, ModifierMask held, bool simulated) const {
        const auto& info = keymap_[kc];
        return KeyInput{info.name, info.modifier != 0, held, simulated};
    }

    // Takes the grabbed press of this keycode off the grabbing connection, if the
    // server handed it there: first among those already read, else after a round
    // trip (the server delivers one input event to every client before it answers).
    std::optional<XKeyEvent> take_grabbed_press(int kc, bool grabbed_key) {
        for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
            if (static_cast<int>(it->keycode) != kc) continue;
            XKeyEvent event = *it;
            unclaimed_.erase(it);
            return event;
        }
        if (!grabbed_key) return std::nullopt;
        XSync(grab_display_, False);
        XEvent core;
        struct Match {
            int keycode;
        } match{kc};
        auto pred = [](Display*, XEvent* e, XPointer arg) -> Bool {
            return e->type == KeyPress && static_cast<int>(e->xkey.keycode) == reinterpret_cast<Match*>(arg)->keycode;
        };
        if (XCheckIfEvent(grab_display_, &core, pred, reinterpret_cast<XPointer>(&match))) return core.xkey;
        return std::nullopt;
    }

    void raw_key_press(const XIRawEvent& raw) {
        const int kc = raw.detail;
        if (kc < 0 || kc >= 256) return;
        const KeyInput key = key_input(kc, held_modifiers(kc), is_simulated(raw.sourceid));
        down_.set(kc);
        // While one of our grabs is active every key press goes to the grabbing
        // connection as well; only a grabbed key's press needs the round trip.
        std::optional<XKeyEvent> grabbed;
        if (form_ == CaptureForm::Grab || grabbed_keycodes_.test(kc))
            grabbed = take_grabbed_press(kc, grabbed_keycodes_.test(kc));
        const bool consumed = handlers_.key_press && handlers_.key_press(key);
        if (grabbed) settle_grabbed_press(consumed, grabbed->time);
        after_press();
    }

    // A grabbed press whose raw event never came: decided on its own.
    void unclaimed_press(const XKeyEvent& event) {
        const int kc = static_cast<int>(event.keycode);
        bool consumed = false;
        if (kc >= 0 && kc < 256 && handlers_.key_press)
            consumed = handlers_.key_press(key_input(kc, mask_from_core(event.state), false));
        settle_grabbed_press(consumed, event.time);
        after_press();
    }

    // The keyboard is frozen at a grabbed press until it is swallowed or replayed. A
    // swallowed press would keep the keyboard grabbed until its key is released, which
    // people (and xdotool) do after the modifiers: every key sent meanwhile, the copy
    // or paste the action simulates among them, would come to the grabbing connection
    // and never reach the window in front. So the grab ends with the swallow.
    void settle_grabbed_press(bool consumed, Time time) {
        if (consumed) {
            XAllowEvents(grab_display_, AsyncKeyboard, time);
            XUngrabKeyboard(grab_display_, time);
        } else {
            XAllowEvents(grab_display_, ReplayKeyboard, time);
        }
        XFlush(grab_display_);
    }

    void raw_key_release(const XIRawEvent& raw) {
        const int kc = raw.detail;
        if (kc < 0 || kc >= 256) return;
        down_.reset(kc);
        // The release of a swallowed press goes to the window in front (the grab ended
        // with the swallow), where a lone release does nothing; the answer only keeps
        // the tracking of the handler right.
        if (handlers_.key_release) (void)handlers_.key_release(key_input(kc, held_modifiers(kc), is_simulated(raw.sourceid)));
    }

    void raw_button_press(const XIRawEvent& raw) {
        MouseButton button;
        switch (raw.detail) {
            case 1: button = MouseButton::Left; break;
            case 2: button = MouseButton::Middle; break;
            case 3: button = MouseButton::Right; break;
            case 8: button = MouseButton::X1; break;
            case 9: button = MouseButton::X2; break;
            default: return;  // the wheel
        }
        if (handlers_.button_press) handlers_.button_press(ButtonInput{button, held_modifiers(-1)});
    }

    void handle(XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
            if (!XGetEventData(display_, &event.xcookie)) return;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            switch (event.xcookie.evtype) {
                case XI_RawKeyPress: raw_key_press(*raw); break;
                case XI_RawKeyRelease: raw_key_release(*raw); break;
                case XI_RawButtonPress: raw_button_press(*raw); break;
                default: break;
            }
            XFreeEventData(display_, &event.xcookie);
            return;
        }
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keymap_changed();
            return;
        }
        if (event.type == xkb_event_) {
            const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&event);
            if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify) {
                keymap_changed();
            } else if (xkb->xkb_type == XkbStateNotify) {
                const auto* st = reinterpret_cast<const XkbStateNotifyEvent*>(&event);
                if (st->group != group_) keymap_changed();
            }
        }
    }

    void keymap_changed() {
        build_keymap();
        find_simulated_devices();
        regrab_and_report();
    }

    // The grabbing connection: grabbed presses wait there until their raw event
    // on the listening connection claims them.
    void drain_grab_connection() {
        while (!stopping_ && XPending(grab_display_)) {
            XEvent event;
            XNextEvent(grab_display_, &event);
            if (event.type == KeyPress) unclaimed_.push_back(event.xkey);
        }
        if (unclaimed_.empty()) return;
        XSync(display_, False);  // their raw events, if the server sent any, are read now
        drain_listen_connection();
        while (!unclaimed_.empty()) {
            XKeyEvent event = unclaimed_.front();
            unclaimed_.erase(unclaimed_.begin());
            // Only a grabbed key's press can hold the keyboard frozen; the others were
            // seen through their raw events.
            if (event.keycode < 256 && grabbed_keycodes_.test(event.keycode)) unclaimed_press(event);
        }
    }

    void drain_listen_connection() {
        while (!stopping_ && XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
            serve_requests();
        }
    }

    void run() {
        input_thread_ = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), form_ == CaptureForm::Grab ? "hotkey-grab" : "hotkey-listener");
        const int xfd = ConnectionNumber(display_);
        const int gfd = ConnectionNumber(grab_display_);
        while (!stopping_) {
            serve_requests();
            drain_listen_connection();
            drain_grab_connection();
            if (stopping_) break;
            if (XPending(display_) || XPending(grab_display_)) continue;
            pollfd fds[3] = {{xfd, POLLIN, 0}, {gfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[2].revents & POLLIN) {
                std::uint64_t count;
                (void)!read(wake_fd_, &count, sizeof count);
            }
        }
        ungrab_all();
        XSync(grab_display_, False);
    }

    Display* display_ = nullptr;       // raw events, keymap and its changes
    Display* grab_display_ = nullptr;  // the key grabs and their frozen presses
    std::vector<XKeyEvent> unclaimed_;
    Window root_ = 0;
    int wake_fd_ = -1;
    int xi_opcode_ = 0;
    int xkb_event_ = -1;
    int group_ = 0;
    std::atomic<CaptureForm> form_{CaptureForm::Listen};
    std::atomic<bool> active_{false};
    std::atomic<std::thread::id> input_thread_{};
    InputHandlers handlers_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> grab_refused_{false};

    std::array<KeyInfo, 256> keymap_;
    std::bitset<256> down_;
    std::vector<int> simulated_ids_;
    unsigned alt_mask_ = Mod1Mask;
    unsigned cmd_mask_ = Mod4Mask;
    std::vector<unsigned> lock_variants_;
    std::vector<std::pair<int, unsigned>> grabs_;
    std::bitset<256> grabbed_keycodes_;
    std::vector<GrabChord> applied_set_;

    std::mutex request_lock_;
    std::condition_variable request_done_;
    std::uint64_t requested_ = 0;
    std::uint64_t applied_ = 0;
    std::vector<GrabChord> taken_;
};

}  // namespace

std::shared_ptr<InputHooks> make_x11_input_hooks() { return std::make_shared<X11InputHooks>(); }

}  // namespace qvx::platform::linux_x11
