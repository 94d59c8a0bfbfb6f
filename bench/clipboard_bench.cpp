// Capture and paste overhead against a real GTK text field under a private Xvfb
// + openbox, over 100 trials each: the time from the call to the return of the
// selection capture and of the paste with restore, p50 and p95, printed beside
// the fixed waits they replace (600 ms after the copy chord; 100 + 200 ms around
// the paste chord).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/desktop_x11.hpp"
#include "platform/linux/key_sender_x11.hpp"
#include "x11_session.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

using qvx::bench::percentile;

constexpr int kTrials = 100;

}  // namespace

// Each trial puts text in the field, times the capture of it, then times the paste of an answer
// over it. Setting up and checking stay outside both timed spans.
int main() {
    x11_test::X11Session session;
    const char* display = session.display().c_str();
    auto service = std::make_shared<infrastructure::clipboard::ClipboardService>();
    platform::linux_x11::X11ClipboardOptions options;
    options.display_name = display;
    service->clipboard = platform::linux_x11::make_x11_clipboard(options);
    service->keys = platform::linux_x11::make_x11_key_sender(display);
    service->desktop = platform::linux_x11::make_x11_desktop(display);
    if (!service->clipboard || !service->keys || !service->desktop) {
        std::fprintf(stderr, "clipboard_bench: no X display\n");
        return 1;
    }
    x11_test::TextField field(session);
    // Key chords reach the window that has the focus, so without this the copy and paste would act
    // on something else.
    if (!session.activate(field.window())) {
        std::fprintf(stderr, "clipboard_bench: the text field did not come to the front\n");
        return 1;
    }
    // Taken once the field is in front and passed to every capture and paste, so all trials aim at
    // the same window.
    const auto target = infrastructure::clipboard::current_target_window(*service);

    std::vector<double> capture, paste;
    // One trial can add up to three: a wrong capture, a paste outcome other than Pasted, and a
    // wrong final text.
    int failures = 0;
    for (int i = 0; i < kTrials; ++i) {
        // The number makes each trial's text unique, so a leftover from the previous trial cannot
        // pass as a correct capture.
        const std::string selected = "selected text " + std::to_string(i);
        field.set(selected);
        (void)infrastructure::clipboard::write_clipboard_text(*service, "user clipboard " + std::to_string(i), false);
        // Taken after the user's text is written and before the capture touches the clipboard; the
        // paste receives it as the content to restore.
        auto backup = infrastructure::clipboard::backup_clipboard(*service);

        auto start = std::chrono::steady_clock::now();
        auto captured = infrastructure::clipboard::auto_copy_selection(*service, false, target);
        capture.push_back(Ms(std::chrono::steady_clock::now() - start).count());
        // Compared after the time is stored, so a failed trial still counts in the percentiles.
        if (!captured || *captured != selected) ++failures;

        const std::string answer = "answer " + std::to_string(i);
        start = std::chrono::steady_clock::now();
        const auto outcome = infrastructure::clipboard::paste_result(service, answer, false, 0, backup, target);
        paste.push_back(Ms(std::chrono::steady_clock::now() - start).count());
        if (outcome != infrastructure::clipboard::PasteOutcome::Pasted) ++failures;
        // The field may take in the text after the paste call has returned, so it gets up to 5 s
        // here, outside the timing. The next line then decides whether it arrived.
        x11_test::wait_until([&] { return field.text() == answer; }, 5s);
        if (field.text() != answer) ++failures;
    }

    // Both fixed waits are read from the program's own constants, so the printed comparison
    // follows any change to them.
    const double fixed_capture = infrastructure::clipboard::kCopyWaitLimit.count();
    const double fixed_paste = static_cast<double>((infrastructure::clipboard::kPauseBeforePaste + infrastructure::clipboard::kPauseBeforeRestore).count());
    std::printf("clipboard_bench: %d trials against a GTK text field, %d failed\n", kTrials, failures);
    std::printf("  capture (copy chord to selection read): p50 %7.1f ms  p95 %7.1f ms   fixed wait %5.0f ms\n",
                percentile(capture, 0.50), percentile(capture, 0.95), fixed_capture);
    std::printf("  paste (write, chord, fetch, restore):   p50 %7.1f ms  p95 %7.1f ms   fixed waits %5.0f ms\n",
                percentile(paste, 0.50), percentile(paste, 0.95), fixed_paste);
    // Any failed check makes the exit status 1, but only after the figures have been printed.
    return failures == 0 ? 0 : 1;
}
