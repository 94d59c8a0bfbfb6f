// The clipboard monitor's idle cost under a private Xvfb: process CPU time over
// 30 s with the monitor waiting on the X11 clipboard's change notices, printed
// beside the same 30 s with a once-a-second sequence poll (what a polling monitor
// does), and the monitor's wake-ups in its idle window.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "x11_session.hpp"

using namespace qvx;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdle = 30s;

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main() {
    x11_test::X11Session session;
    platform::linux_x11::X11ClipboardOptions options;
    options.display_name = session.display().c_str();
    auto service = std::make_shared<infrastructure::clipboard::ClipboardService>();
    service->clipboard = platform::linux_x11::make_x11_clipboard(options);
    if (!service->clipboard) {
        std::fprintf(stderr, "clipboard_monitor_bench: no X display\n");
        return 1;
    }

    infrastructure::clipboard::ClipboardMonitor monitor;
    infrastructure::clipboard::ClipboardMonitorContext context;
    context.service = service;
    monitor.start(context);
    std::this_thread::sleep_for(1s);  // let the start-up settle
    const auto wakeups_before = monitor.wakeups();
    double start = cpu_ms();
    std::this_thread::sleep_for(kIdle);
    const double waiting = cpu_ms() - start;
    const auto wakeups = monitor.wakeups() - wakeups_before;
    monitor.stop();

    std::atomic<bool> stop{false};
    std::uint64_t seen = service->clipboard->change_count();
    start = cpu_ms();
    std::thread poller([&] {
        while (!stop) {
            if (service->clipboard->change_count() != seen) seen = service->clipboard->change_count();
            (void)service->clipboard->owns(platform::Selection::Clipboard);
            std::this_thread::sleep_for(1s);
        }
    });
    std::this_thread::sleep_for(kIdle);
    stop = true;
    poller.join();
    const double polling = cpu_ms() - start;

    std::printf("clipboard monitor idle over %lld s: %.1f ms CPU, %llu wake-ups (once-a-second poll: %.1f ms CPU)\n",
                static_cast<long long>(kIdle.count()), waiting, static_cast<unsigned long long>(wakeups), polling);
    return 0;
}
