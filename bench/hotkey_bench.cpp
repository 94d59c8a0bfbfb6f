// The hotkey road's own cost on an X server of its own (Xvfb):
//  1. latency from an X key press (sent with XTest) to the trigger callback, p50 and
//     p95 over 1,000 presses, in the listening and the grabbing mode, beside the
//     same press's arrival at a bare XInput2 raw-event listener (the X server's share);
//  2. the CPU and the wake-ups of the idle input thread over 60 s
//     (QVX_BENCH_IDLE_SECONDS), beside a thread that polls every 10 ms.
// Before the X headers: their macros (None, Always, ...) clash with the records.
#include "bench_support.hpp"
#include "infrastructure/hotkeys/hotkey_service.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input_hooks_x11.hpp"
#include "support/private_x_server.hpp"

namespace {

using qvx::bench::percentile;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace hk = qvx::infrastructure::hotkeys;

// Each reading is a second later than the one before: the rate limit never drops a press.
class SteppingClock final : public qvx::Clock {
public:
    SystemTime now() const override { return std::chrono::system_clock::now(); }
    // Every reading moves time on by one second, 1 s, 2 s, 3 s and so on. ticks_ is mutable
    // because the method is const, and atomic so that readings on two threads still differ.
    MonoTime monotonic_now() const override { return MonoTime{} + std::chrono::seconds(++ticks_); }
    // Returns at once and leaves ticks_ alone, so only reading the clock advances it.
    void sleep_for(Duration) override {}

private:
    mutable std::atomic<long> ticks_{0};
};

// One moment per press, handed from the thread that saw it to the sender.
class Arrival {
public:
    // Takes the moment under the lock and overwrites the one before, so only the latest arrival is
    // kept.
    void mark() {
        std::lock_guard lock(mutex_);
        at_ = Clock::now();
        cv_.notify_all();
    }
    // The predicate is tested before sleeping, so an arrival marked before the call is not lost. A
    // moment earlier than `after` belongs to a previous press and is passed over. After 5 s
    // without a match the result is empty.
    std::optional<Clock::time_point> wait(Clock::time_point after) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 5s, [&] { return at_ && *at_ >= after; })) return std::nullopt;
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> at_;
};

// A bare XInput2 raw-key listener: when the X server delivers the press at all.
void raw_listener(const std::string& display_name, int keycode, Arrival& arrival, std::atomic<bool>& stop,
                  std::atomic<bool>& ready) {
    Display* d = XOpenDisplay(display_name.c_str());
    int op = 0, ev = 0, er = 0;
    XQueryExtension(d, "XInputExtension", &op, &ev, &er);
    // From XInput 2.1 on, raw events also reach root window listeners while another client holds a
    // grab, so a version at least that high has to be announced here.
    int major = 2, minor = 2;
    XIQueryVersion(d, &major, &minor);
    // One bit per event type: XI_RawKeyPress is 13, so XISetMask sets bit 5 of byte 1.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    // Master devices only: with XIAllDevices the slave device behind the master would report the
    // same press as well.
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // The round trip makes sure the server has handled the selection before `ready` is set;
    // otherwise the first press could be sent too early to be seen.
    XSync(d, False);
    ready = true;
    while (!stop) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        // XPending comes first because Xlib may already hold events in its own queue, which poll
        // on the socket would not show. The 100 ms limit bounds how long a set `stop` goes
        // unnoticed.
        if (!XPending(d) && poll(&fd, 1, 100) <= 0) continue;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // The payload of a generic event must be fetched with XGetEventData and given back
            // with XFreeEventData. The detail field holds the keycode, which filters out the
            // Control and Alt presses.
            if (e.type == GenericEvent && e.xcookie.extension == op && XGetEventData(d, &e.xcookie)) {
                auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
                if (raw->detail == keycode) arrival.mark();
                XFreeEventData(d, &e.xcookie);
            }
        }
    }
    XCloseDisplay(d);
}

struct ThreadCost {
    double cpu_ms = 0;
    long wakeups = 0;
};

// CPU time and voluntary context switches of this process's thread with that name.
ThreadCost thread_cost(const std::string& name) {
    ThreadCost cost;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return cost;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (comm_name != name) continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name may itself hold spaces or brackets, so the split starts after the last
        // ')'. Skipping ") " makes f[0] the state, f[11] the user time and f[12] the system time.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // At 100 ticks a second one tick is 10 ms, so 3 user and 2 system ticks give 50 ms.
        const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        if (f.size() > 12) cost.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * tick_ms;
        std::ifstream status(base + "/status");
        // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line; the prefix is 24
        // characters long.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) cost.wakeups = std::stol(line.substr(24));
    }
    closedir(dir);
    return cost;
}

void measure_latency(const std::string& display_name, qvx::config::HotkeyMode mode, const char* label) {
    auto state = hk::make_hotkey_state("", std::nullopt, false, 500);
    auto pause = std::make_shared<qvx::infrastructure::hotkeys::TriggerPauseState>(nullptr);
    auto service = std::make_unique<hk::HotkeyService>(state, pause, qvx::platform::linux_x11::make_x11_input_hooks(),
                                                       std::make_shared<SteppingClock>());
    Arrival fired, raw_seen;
    // The callback refers to `fired`, which is declared after `service` and so destroyed before
    // it; the service has to be stopped before this function returns.
    service->set_trigger_callback([&](const std::optional<std::string>&) { fired.mark(); });
    qvx::domain::ActionDefinition action;
    action.id = "bench";
    action.enabled = true;
    action.direct_hotkey = "<ctrl>+<alt>+j";
    service->update_actions({action});
    service->start(mode);

    Display* sender = XOpenDisplay(display_name.c_str());
    const int j = XKeysymToKeycode(sender, XK_j);
    std::atomic<bool> stop{false}, ready{false};
    std::thread listener(raw_listener, display_name, j, std::ref(raw_seen), std::ref(stop), std::ref(ready));
    while (!ready) std::this_thread::sleep_for(1ms);

    // Both modifiers stay down for the whole loop, so each press of j alone completes the chord.
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, XK_Control_L), True, 0);
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, XK_Alt_L), True, 0);
    XSync(sender, False);
    std::vector<double> ours, server;
    for (int i = 0; i < 1000; ++i) {
        const auto t0 = Clock::now();
        XTestFakeKeyEvent(sender, j, True, 0);
        // XFlush sends the press without waiting for a reply from the server.
        XFlush(sender);
        auto a = fired.wait(t0);
        // Waiting for this second does not lengthen its figure, as the listener thread took the
        // time itself.
        auto b = raw_seen.wait(t0);
        // The key must come up before the next round can press it again, and XSync has the server
        // handle that before the next t0.
        XTestFakeKeyEvent(sender, j, False, 0);
        XSync(sender, False);
        // A press that never arrived adds no sample, so the percentiles cover arrivals only and
        // the printed count shows how many there were.
        if (a) ours.push_back(std::chrono::duration<double, std::micro>(*a - t0).count());
        if (b) server.push_back(std::chrono::duration<double, std::micro>(*b - t0).count());
    }
    // main measures two modes on the same server, so modifiers left down here would still be held
    // in the next run.
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, XK_Alt_L), False, 0);
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, XK_Control_L), False, 0);
    XSync(sender, False);
    stop = true;
    listener.join();
    XCloseDisplay(sender);
    service->stop();
    std::printf("%-28s presses fired %4zu/1000  p50 %7.0f us  p95 %7.0f us   | bare raw listener p50 %6.0f us  p95 %6.0f us\n",
                label, ours.size(), percentile(ours, 0.5), percentile(ours, 0.95), percentile(server, 0.5),
                percentile(server, 0.95));
}

void measure_idle(const std::string& display_name, int seconds) {
    (void)display_name;
    auto state = hk::make_hotkey_state("<ctrl>+<shift>+<alt>+v", std::nullopt, false, 500);
    auto pause = std::make_shared<qvx::infrastructure::hotkeys::TriggerPauseState>(nullptr);
    hk::HotkeyService service(state, pause, qvx::platform::linux_x11::make_x11_input_hooks());
    service.start(qvx::config::HotkeyMode::ConsumeGrab);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        // thread_cost finds the thread by this name; Linux allows at most 15 characters.
        pthread_setname_np(pthread_self(), "poll-10ms");
        while (!stop) std::this_thread::sleep_for(10ms);
    });
    // Gives both threads time to start and take their names before the first reading.
    std::this_thread::sleep_for(200ms);
    const auto ours0 = thread_cost("hotkey-grab"), poll0 = thread_cost("poll-10ms");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before `stop` is set, because a finished thread vanishes from /proc/self/task. Over 60
    // s the 10 ms loop can wake up to about 6,000 times.
    const auto ours1 = thread_cost("hotkey-grab"), poll1 = thread_cost("poll-10ms");
    stop = true;
    poller.join();
    service.stop();
    std::printf("idle input thread over %d s: cpu %6.1f ms, wake-ups %5ld   | a 10 ms poll loop: cpu %6.1f ms, "
                "wake-ups %5ld\n",
                seconds, ours1.cpu_ms - ours0.cpu_ms, ours1.wakeups - ours0.wakeups, poll1.cpu_ms - poll0.cpu_ms,
                poll1.wakeups - poll0.wakeups);
}

}  // namespace

int main() {
    // Has to come before any other Xlib call, since several threads use Xlib.
    XInitThreads();
    qvx::testing::PrivateXServer server;
    const std::string display = server.display();
    if (display.empty()) {
        std::fprintf(stderr, "hotkey_bench: Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    std::printf("hotkey_bench on Xvfb %s\n", display.c_str());
    measure_latency(display, qvx::config::HotkeyMode::Passive, "key press -> trigger (passive)");
    measure_latency(display, qvx::config::HotkeyMode::ConsumeGrab, "key press -> trigger (grab)");
    int seconds = 60;
    // Text that is not a number becomes 0 in atoi and is raised to 1 second.
    if (const char* s = std::getenv("QVX_BENCH_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
    measure_idle(display, seconds);
    return 0;
}
