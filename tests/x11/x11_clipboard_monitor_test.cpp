// The clipboard monitor on the X11 clipboard under a private Xvfb, with xclip and a
// second X connection as the other programs: their copies reach the preview and
// the history once, ours and an action's grab never do, a copy marked secret by
// its owner is neither shown, recorded nor logged, and an idle monitor never wakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "support/log_capture.hpp"
#include "x11_session.hpp"

namespace qvx::x11_test {
namespace {

using platform::Selection;

class X11ClipboardMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::linux_x11::X11ClipboardOptions options;
        options.display_name = session.display().c_str();
        service->clipboard = platform::linux_x11::make_x11_clipboard(options);
        other = platform::linux_x11::make_x11_clipboard(options);
        ASSERT_TRUE(service->clipboard && other);
        infrastructure::clipboard::ClipboardMonitorContext context;
        context.service = service;
        context.settings = settings;
        context.history = history;
        context.emit = [this](const std::string& event) {
            std::lock_guard lock(mutex);
            ++events[event];
            cv.notify_all();
        };
        monitor.start(std::move(context));
    }
    void TearDown() override { monitor.stop(); }

    // Waits until the monitor has sent `n` "clipboard-changed" events in all.
    bool changes_reach(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return events["clipboard-changed"] >= n; });
    }
    // Waits until the preview shows this (xclip takes the clipboard some time after it starts).
    bool preview_reaches(const std::string& text) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return preview_text() == text; });
    }
    // Waits until the monitor has recorded `n` entries in all.
    bool history_reach(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return events["history-changed"] >= n; });
    }
    int count(const std::string& event) {
        std::lock_guard lock(mutex);
        return events[event];
    }
    std::vector<std::string> recorded() {
        std::vector<std::string> out;
        auto guard = history->lock();
        for (const auto& e : (*guard)->entries()) out.push_back(e.output_full);
        return out;
    }
    std::string preview_text() {
        auto snapshot = monitor.last_snapshot();
        return snapshot ? snapshot->kind + ":" + snapshot->preview : "";
    }
    void xclip_copy(const std::string& text) {
        const auto file = session.dir() / "copy.txt";
        std::ofstream(file, std::ios::binary) << text;
        session.spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()}, "xclip.log");
    }

    X11Session session;
    std::shared_ptr<infrastructure::clipboard::ClipboardService> service = std::make_shared<infrastructure::clipboard::ClipboardService>();
    std::shared_ptr<platform::Clipboard> other;
    std::shared_ptr<Guarded<config::SettingsSchema>> settings =
        std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ");
    std::shared_ptr<infrastructure::catalogs::HistorySlot> history =
        std::make_shared<infrastructure::catalogs::HistorySlot>(infrastructure::catalogs::kHistoryLockPrefix);
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> events;
    infrastructure::clipboard::ClipboardMonitor monitor;
};

TEST_F(X11ClipboardMonitorTest, OtherProgramsCopiesAreRecordedOursAndSecretsNever) {
    qvx::testing::LogCapture logs;
    // The empty clipboard was seeded with the welcome text, which is not recorded.
    EXPECT_EQ(preview_text(), "text:" + std::string(infrastructure::clipboard::WELCOME_TEXT));

    xclip_copy("copied with xclip");
    ASSERT_TRUE(preview_reaches("text:copied with xclip"));
    EXPECT_EQ(preview_text(), "text:copied with xclip");
    ASSERT_TRUE(history_reach(1));
    EXPECT_EQ(recorded(), std::vector<std::string>{"copied with xclip"});

    ASSERT_TRUE(infrastructure::clipboard::write_clipboard_text(*service, "our own result", false));
    ASSERT_TRUE(changes_reach(2));
    EXPECT_EQ(preview_text(), "text:our own result");

    {
        auto& grab = infrastructure::clipboard::auto_copy_grab();
        std::lock_guard lock(grab.lock);
        grab.state = infrastructure::clipboard::AutoCopyGrabState{};
        grab.state.in_progress = true;
    }
    xclip_copy("grabbed selection");
    ASSERT_TRUE(preview_reaches("text:grabbed selection"));

    // The grab stays on until the next change is handled: the preview shows before the monitor
    // looks at the grab, and a secret is left out before any grab counts.
    platform::ClipboardContent secret;
    secret.text = "correct-horse-battery-staple";
    secret.exclude_from_history = true;
    ASSERT_TRUE(other->write(Selection::Clipboard, secret));
    ASSERT_TRUE(changes_reach(4));
    EXPECT_EQ(preview_text(), "empty:");
    {
        auto& grab = infrastructure::clipboard::auto_copy_grab();
        std::lock_guard lock(grab.lock);
        grab.state = infrastructure::clipboard::AutoCopyGrabState{};
    }

    xclip_copy("last copy");
    ASSERT_TRUE(preview_reaches("text:last copy"));
    ASSERT_TRUE(history_reach(2));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"last copy", "copied with xclip"})) << logs.text();
    EXPECT_EQ(count("clipboard-changed"), 5) << "one event per change";
    EXPECT_EQ(count("history-changed"), 2) << logs.text();
    EXPECT_FALSE(logs.contains("correct-horse")) << logs.text();

    // Idle: nothing wakes the monitor (no polling).
    const auto before = monitor.wakeups();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(monitor.wakeups(), before);
}

}  // namespace
}  // namespace qvx::x11_test
