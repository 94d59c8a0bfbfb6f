// The X11 input hooks on an X server of their own, with xdotool as the
// keyboard and an X window of the test as the program in front: what is
// reported, what the grabbing form swallows and replays, NumLock, a chord
// another client holds, and the re-grab after a keymap change.
#include <gtest/gtest.h>

// Before the X headers: their macros (None, Bool, ...) clash with the records.
#include "infrastructure/hotkeys/hotkey_service.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input_hooks_x11.hpp"
#include "support/private_x_server.hpp"

namespace qvx::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;

// One X server serves the whole suite. Keyboard state such as NumLock therefore carries over from
// one test to the next, and a test that toggles it has to toggle it back.
testing::PrivateXServer* g_server = nullptr;
std::string g_display;

// Polls pred on the calling thread, at least once even with a zero timeout. The predicates take
// the fixture's mutex themselves, so the caller must not hold it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Returns the shell's status, 0 on success. That only says the events were sent; the hooks report
// them later, which is why the tests follow up with wait_until.
int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + g_display + " xdotool " + args + " >/dev/null 2>&1").c_str());
}

// A focused window of the test: which key presses reach the program in front.
class FrontWindow {
public:
    FrontWindow() {
        display_ = XOpenDisplay(g_display.c_str());
        if (!display_) throw std::runtime_error("cannot open " + g_display);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        // StructureNotifyMask is what delivers MapNotify; without it the loop below would wait
        // forever.
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent e;
        do XNextEvent(display_, &e);
        while (e.type != MapNotify);
        // X refuses the focus to a window that is not viewable yet, hence the wait for MapNotify
        // first. The XSync after it has the server handle the request before a test sends keys.
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~FrontWindow() { XCloseDisplay(display_); }
    // The keysym names of the key presses that arrived so far.
    std::vector<std::string> presses() {
        // The round trip brings in the events the server has already sent, so the loop can drain
        // them without blocking.
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type != KeyPress) continue;
            // Index 0 is the unshifted keysym: ctrl+shift+alt+k is recorded as "k", not "K".
            KeySym sym = XLookupKeysym(&e.xkey, 0);
            const char* name = XKeysymToString(sym);
            presses_.push_back(name ? name : "?");
        }
        return presses_;
    }
    // Presses are never forgotten, so a false answer covers the window's whole life. It means
    // "swallowed" only once a key sent later has arrived.
    bool got(const std::string& name) {
        auto p = presses();
        return std::find(p.begin(), p.end(), name) != p.end();
    }

private:
    Display* display_;
    Window window_;
    std::vector<std::string> presses_;
};

// One reported event. held is the mask the hooks passed along; buttons carry no simulated mark of
// their own and are stored with false.
struct Seen {
    std::string what;  // "press j", "release j", "button middle"
    ModifierMask held;
    bool simulated;
};

class InputHooksX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_server = new testing::PrivateXServer();
        g_display = g_server->display();
        ASSERT_FALSE(g_display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", g_display.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
    }
    // The handlers capture the fixture, so the hooks must stop before its members are destroyed.
    void TearDown() override { hooks->stop(); }

    // Connects the hooks to the log and to the lists below. A test fills grab and consume before
    // calling this, because the refresh at the end already asks for the grab set.
    void start(CaptureForm form) {
        InputHandlers handlers;
        handlers.key_press = [this](const KeyInput& key) {
            std::lock_guard lock(mutex);
            seen.push_back({"press " + key.name, key.held, key.simulated});
            // True asks the hooks to swallow the press. Name and mask must both match: {"j",
            // ctrl+alt} does not cover j with ctrl alone.
            return std::find(consume.begin(), consume.end(), GrabChord{key.name, key.held}) != consume.end();
        };
        handlers.key_release = [this](const KeyInput& key) {
            std::lock_guard lock(mutex);
            seen.push_back({"release " + key.name, key.held, key.simulated});
            return false;
        };
        handlers.button_press = [this](const ButtonInput& button) {
            // Indexed by the enum's value, so the names must stay in the order of the button enum.
            static const char* names[] = {"left", "middle", "right", "x1", "x2"};
            std::lock_guard lock(mutex);
            seen.push_back({std::string("button ") + names[static_cast<int>(button.button)], button.held, false});
        };
        handlers.grab_set = [this] {
            std::lock_guard lock(mutex);
            return grab;
        };
        handlers.grabs_refused = [this](const std::vector<GrabChord>& taken) {
            std::lock_guard lock(mutex);
            ++regrabs;
            // Each report replaces the last one, so an empty list means that no grab is refused
            // any more.
            refused = taken;
        };
        ASSERT_TRUE(hooks->start(form, std::move(handlers)));
        hooks->refresh_grabs();
    }
    bool saw(const std::string& what, ModifierMask held) {
        std::lock_guard lock(mutex);
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.what == what && s.held == held; });
    }
    // Returns a copy of the oldest match since the last clear(), so the result stays valid after
    // the lock is released.
    std::optional<Seen> first(const std::string& what) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.what == what) return s;
        return std::nullopt;
    }
    std::string dump() {
        std::lock_guard lock(mutex);
        std::string out;
        // A simulated enter press with nothing held prints as "press enter/0s".
        for (const auto& s : seen) out += s.what + "/" + std::to_string(s.held) + (s.simulated ? "s" : "") + " ";
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        seen.clear();
    }

    // Created per test, after SetUpTestSuite has put the private server into DISPLAY; no display
    // name is passed here.
    std::shared_ptr<InputHooks> hooks = make_x11_input_hooks();
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<GrabChord> grab;
    std::vector<GrabChord> consume;
    std::vector<GrabChord> refused;
    int regrabs = 0;
};

TEST_F(InputHooksX11, ListeningReportsKeysAndButtonsAndSwallowsNothing) {
    FrontWindow front;
    consume = {{"j", kModCtrl | kModAlt}};  // the answer cannot hold anything back while listening
    start(CaptureForm::Listen);
    ASSERT_EQ(xdotool("key ctrl+alt+j"), 0);
    ASSERT_TRUE(wait_until([&] { return first("release j").has_value(); })) << dump();
    EXPECT_TRUE(saw("press j", kModCtrl | kModAlt));
    // ctrl goes down first, and its own press does not count itself as held: the mask is 0.
    EXPECT_TRUE(saw("press ctrl", 0));
    EXPECT_TRUE(first("press j")->simulated);  // xdotool sends through XTEST
    EXPECT_TRUE(wait_until([&] { return front.got("j"); }));

    // The toggles around the second chord leave NumLock as it was. The exact mask expected for p
    // then shows that neither the shift nor the lock key is still counted as held.
    xdotool("key ctrl+shift+alt+k");
    xdotool("key Num_Lock");
    xdotool("key ctrl+shift+alt+k");
    xdotool("key Num_Lock");
    xdotool("key ctrl+alt+p");
    ASSERT_TRUE(wait_until([&] { return first("press p").has_value(); })) << dump();
    EXPECT_TRUE(saw("press p", kModCtrl | kModAlt)) << dump();
    xdotool("key super+Return");
    ASSERT_TRUE(wait_until([&] { return saw("press enter", kModCmd); }));
    // X numbers the wheel among the buttons: 1 to 3 are left, middle and right, 8 and 9 become x1
    // and x2, and 4 is a wheel step.
    for (const char* button : {"1", "2", "3", "8", "9", "4"}) xdotool(std::string("click ") + button);
    ASSERT_TRUE(wait_until([&] { return saw("button x2", 0); }));
    std::vector<std::string> buttons;
    // rfind at position 0 is a prefix test: "button left" is kept, "press j" is not.
    for (const auto& s : seen)
        if (s.what.rfind("button", 0) == 0) buttons.push_back(s.what);
    EXPECT_EQ(buttons, (std::vector<std::string>{"button left", "button middle", "button right", "button x1",
                                                 "button x2"}));  // the wheel is no button
}

TEST_F(InputHooksX11, GrabbingSwallowsConsumedChordsAndReplaysTheRest) {
    FrontWindow front;
    // Three cases in one run: j is grabbed and consumed, k is grabbed but not consumed, and l is
    // not grabbed at all.
    grab = {{"j", kModCtrl | kModAlt}, {"k", kModCtrl | kModAlt}};
    consume = {{"j", kModCtrl | kModAlt}};
    start(CaptureForm::Grab);

    // l comes last on purpose: once it has reached the window, a missing j was swallowed and is
    // not just late.
    xdotool("key ctrl+alt+j ctrl+alt+k ctrl+alt+l");
    ASSERT_TRUE(wait_until([&] { return first("release l").has_value(); }));
    EXPECT_TRUE(saw("press j", kModCtrl | kModAlt));
    EXPECT_TRUE(wait_until([&] { return front.got("l"); }));
    EXPECT_TRUE(front.got("k"));   // grabbed, but the handler passed it on
    EXPECT_FALSE(front.got("j"));  // swallowed

    // With NumLock (and CapsLock) on the chord is still taken.
    xdotool("key Num_Lock Caps_Lock");
    // The first round logged "release l" too; without this the next wait would end on the old
    // entry.
    clear();
    xdotool("key ctrl+alt+j ctrl+alt+l");
    ASSERT_TRUE(wait_until([&] { return first("release l").has_value(); }));
    EXPECT_TRUE(saw("press j", kModCtrl | kModAlt));
    EXPECT_FALSE(front.got("j"));
    xdotool("key Num_Lock Caps_Lock");

    // A wait that ends changes the grab set; the next refresh lets the chord go.
    {
        // grab_set takes the same mutex, so the block must end before refresh_grabs is called.
        std::lock_guard lock(mutex);
        grab.clear();
    }
    EXPECT_TRUE(hooks->refresh_grabs().empty());
    // consume still names this chord, but without the grab the answer can no longer hold it back.
    xdotool("key ctrl+alt+j");
    EXPECT_TRUE(wait_until([&] { return front.got("j"); }));
}

TEST_F(InputHooksX11, AChordAnotherClientHoldsIsReportedAndAKeymapChangeRegrabs) {
    Display* other = XOpenDisplay(g_display.c_str());
    ASSERT_NE(other, nullptr);
    KeyCode t = XKeysymToKeycode(other, XK_t);
    // X grants a key and modifier combination to one client at a time, so the hooks' own grab of
    // ctrl+alt+t fails. The XSync makes sure this one is in place first.
    XGrabKey(other, t, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    grab = {{"t", kModCtrl | kModAlt}, {"j", kModCtrl | kModAlt}};
    start(CaptureForm::Grab);
    EXPECT_EQ(hooks->refresh_grabs(), (std::vector<GrabChord>{{"t", kModCtrl | kModAlt}}));

    // The other client lets go and changes the keyboard map: the hooks grab again by themselves.
    XUngrabKey(other, t, ControlMask | Mod1Mask, DefaultRootWindow(other));
    int min = 0, max = 0;
    XDisplayKeycodes(other, &min, &max);
    KeySym f20 = XK_F20;
    // Giving the highest keycode a new keysym is enough for the server to send MappingNotify to
    // its clients, and leaves t and j where they are.
    XChangeKeyboardMapping(other, max, 1, &f20, 1);
    XSync(other, False);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        // refused starts out empty, so the counter is needed to tell a report without refusals
        // from no report at all.
        return regrabs > 0 && refused.empty();
    }));
    XCloseDisplay(other);
}


TEST_F(InputHooksX11, TheHotkeyServiceOnTheRealHooksFiresAndSwallowsAChangedBinding) {
    FrontWindow front;
    namespace hk = infrastructure::hotkeys;
    auto state = hk::make_hotkey_state("<ctrl>+<shift>+<alt>+v", std::nullopt, false, 500);
    auto pause = std::make_shared<infrastructure::hotkeys::TriggerPauseState>(nullptr);
    hk::HotkeyService service(state, pause, hooks);
    // The callback can run on another thread than the test, so the list has a lock of its own.
    std::mutex fired_lock;
    std::vector<std::string> fired;
    service.set_trigger_callback([&](const std::optional<std::string>& id) {
        std::lock_guard lock(fired_lock);
        // A trigger without an action id is logged as "main".
        fired.push_back(id.value_or("main"));
    });
    auto fired_count = [&] {
        std::lock_guard lock(fired_lock);
        return fired.size();
    };
    config::SettingsSchema settings;
    domain::ActionDefinition rewrite;
    rewrite.id = "rewrite";
    rewrite.enabled = true;
    rewrite.direct_hotkey = "<ctrl>+<shift>+<alt>+k";
    service.update_actions({rewrite});
    service.apply_hotkey_settings(settings);
    service.start(config::HotkeyMode::ConsumeGrab);
    xdotool("key ctrl+shift+alt+k");
    ASSERT_TRUE(wait_until([&] { return fired_count() == 1; }));
    settings.pause_hotkey = "<ctrl>+<alt>+p";
    // The service is already running, so the new pause chord has to be grabbed without a restart.
    service.apply_hotkey_settings(settings);
    const auto first_fire = std::chrono::steady_clock::now();
    // The predicate is the delay itself, so the result is of no interest. The clock starts after
    // the first fire was seen, which makes the real gap slightly longer than 400 ms.
    wait_until([&] { return std::chrono::steady_clock::now() - first_fire > 400ms; });  // past the rate limit
    xdotool("key ctrl+alt+p");  // the modifiers of the swallowed chord were seen going up
    // Had shift from ctrl+shift+alt+k stayed counted as held, this press would be ctrl+shift+alt+p
    // and the count would stay at 1.
    ASSERT_TRUE(wait_until([&] { return fired_count() == 2; }));
    xdotool("key ctrl+alt+l");
    EXPECT_TRUE(wait_until([&] { return front.got("l"); }));
    EXPECT_FALSE(front.got("k"));
    EXPECT_FALSE(front.got("p"));
    service.stop();
}

}  // namespace
}  // namespace qvx::platform::linux_x11
