// The clipboard monitor on the fake clipboard: what reaches the preview and the
// history, and what stays out (own writes, selection grabs, content marked secret,
// secret-looking texts, repeats, the welcome seed).
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::clipboard {
namespace {

using platform::ClipboardContent;
using platform::Selection;

ClipboardContent text_content(std::string text, bool secret = false) {
    ClipboardContent c;
    c.text = std::move(text);
    c.exclude_from_history = secret;
    return c;
}

std::string png_of(std::uint32_t w, std::uint32_t h) {
    std::string pixels(static_cast<std::size_t>(w) * h * 4, '\x7f');
    return *documents::encode_png_rgba(pixels, w, h);
}

class ClipboardMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        service->clipboard = clipboard;
        {
            auto& grab = auto_copy_grab();
            std::lock_guard lock(grab.lock);
            grab.state = AutoCopyGrabState{};
        }
    }

    void start(bool thread = false) {
        ClipboardMonitorContext context;
        context.service = service;
        context.settings = settings;
        context.history = history;
        context.emit = [this](const std::string& event) {
            std::lock_guard lock(events_lock);
            events.push_back(event);
            events_cv.notify_all();
        };
        monitor.start(std::move(context), thread);
    }

    void copy(ClipboardContent content) {
        clipboard->foreign_write(Selection::Clipboard, std::move(content));
        monitor.handle_change();
    }

    std::vector<domain::HistoryEntry> entries() {
        auto guard = history->lock();
        return {(*guard)->entries().begin(), (*guard)->entries().end()};
    }
    std::size_t count(const std::string& event) {
        std::lock_guard lock(events_lock);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    nlohmann::ordered_json preview() { return clipboard_snapshot_to_json(*monitor.last_snapshot()); }

    std::shared_ptr<platform::fake::FakeClipboard> clipboard =
        std::make_shared<platform::fake::FakeClipboard>(shared_default_clock());
    std::shared_ptr<ClipboardService> service = std::make_shared<ClipboardService>();
    std::shared_ptr<Guarded<config::SettingsSchema>> settings =
        std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ");
    std::shared_ptr<catalogs::HistorySlot> history = std::make_shared<catalogs::HistorySlot>(catalogs::kHistoryLockPrefix);
    std::mutex events_lock;
    std::condition_variable events_cv;
    std::vector<std::string> events;
    ClipboardMonitor monitor;
};

TEST_F(ClipboardMonitorTest, AnEmptyClipboardIsSeededWithTheWelcomeTextWhichIsNeverRecorded) {
    start();
    EXPECT_EQ(preview(), (nlohmann::ordered_json{{"content_type", "text"}, {"preview", std::string(WELCOME_TEXT)},
                                                {"char_count", 73}}));
    EXPECT_EQ(clipboard->content(Selection::Clipboard)->text, std::string(WELCOME_TEXT));
    EXPECT_FALSE(monitor.handle_change()) << "the seed is no change";
    EXPECT_TRUE(entries().empty());
}

TEST_F(ClipboardMonitorTest, AnotherProgramsCopyIsRecordedOnceAndOwnWritesNever) {
    start();
    copy(text_content("from another program"));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].output_full, "from another program");
    EXPECT_EQ(entries()[0].action_name, "Clipboard");
    EXPECT_EQ(entries()[0].entry_type, domain::HistoryEntryType::Clipboard);
    EXPECT_EQ(count("clipboard-changed"), 1u);
    EXPECT_EQ(count("history-changed"), 1u);
    EXPECT_FALSE(monitor.handle_change()) << "one change is handled once";
    EXPECT_EQ(count("clipboard-changed"), 1u);

    // Two own writes seen as one pass, then another program's copy: only that copy is recorded.
    ASSERT_TRUE(write_clipboard_text(*service, "own one", false));
    ASSERT_TRUE(write_clipboard_text(*service, "own two", false));
    monitor.handle_change();
    EXPECT_EQ(preview()["preview"], "own two") << "the preview follows own writes";
    copy(text_content("second copy"));
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[0].output_full, "second copy");
    EXPECT_EQ(service->internal_writes->load(), 0u);

    // Two own writes handled one by one leave nothing counted for the next copy.
    ASSERT_TRUE(write_clipboard_text(*service, "own three", false));
    monitor.handle_change();
    ASSERT_TRUE(write_clipboard_text(*service, "own four", false));
    monitor.handle_change();
    copy(text_content("third copy"));
    EXPECT_EQ(entries()[0].output_full, "third copy");
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(ClipboardMonitorTest, ContentMarkedSecretByItsOwnerIsNeitherShownNorRecordedNorLogged) {
    qvx::testing::LogCapture logs;
    start();
    copy(text_content("hunter2-password", true));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(preview(), (nlohmann::ordered_json{{"content_type", "empty"}}));
    EXPECT_EQ(count("clipboard-changed"), 1u);
    EXPECT_FALSE(logs.contains("hunter2")) << logs.text();
    // An owner that has not yet said what it offers when first asked is asked again once its
    // content is read: its secret stays out all the same.
    clipboard->leave_next_hint_asks_unanswered(1);
    copy(text_content("settling-owner-secret", true));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(preview(), (nlohmann::ordered_json{{"content_type", "empty"}}));
    EXPECT_FALSE(logs.contains("settling-owner")) << logs.text();
    // Our own writes that ask for exclusion are ours: shown, not recorded.
    ASSERT_TRUE(write_clipboard_text(*service, "our result", true));
    monitor.handle_change();
    EXPECT_EQ(preview()["preview"], "our result");
    EXPECT_TRUE(entries().empty());
}

TEST_F(ClipboardMonitorTest, SecretsRepeatsAndDisabledHistoryStayOut) {
    start();
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcDEF123_-";
    const std::string key = "my key sk-abcdefghijklmnopqrstuvwx1234 here";
    for (const auto& text : {jwt, "token: " + jwt, key}) copy(text_content(text));
    EXPECT_TRUE(entries().empty());
    copy(text_content("plain text"));
    copy(text_content("plain text"));
    EXPECT_EQ(entries().size(), 1u) << "a repeat within 30 s is one entry";
    copy(text_content("other"));
    copy(text_content("plain text"));
    EXPECT_EQ(entries().size(), 3u) << "a different text in between makes a new entry";

    (*settings->lock())->history.clipboard_history_enabled = false;
    copy(text_content("while off"));
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(preview()["preview"], "while off") << "the preview keeps following";
}

TEST_F(ClipboardMonitorTest, SelectionGrabsOfAnActionAreNotRecorded) {
    start();
    {
        auto& grab = auto_copy_grab();
        std::lock_guard lock(grab.lock);
        grab.state.in_progress = true;
    }
    copy(text_content("copied during the grab"));
    EXPECT_TRUE(entries().empty());
    {
        auto& grab = auto_copy_grab();
        std::lock_guard lock(grab.lock);
        EXPECT_TRUE(grab.state.seen_during_grab);
        grab.state = AutoCopyGrabState{};
    }
    finish_auto_copy_grab(std::string("grabbed words"), default_clock());
    copy(text_content("grabbed words"));
    EXPECT_TRUE(entries().empty()) << "the grabbed text arriving after the grab";
    // X11 may announce one owner's content twice: a repeat right after a left-out change stays out.
    copy(text_content("grabbed words"));
    EXPECT_TRUE(entries().empty());
    copy(text_content("something else"));
    copy(text_content("grabbed words"));
    EXPECT_EQ(entries().size(), 2u) << "the same text copied later by the user";
}

TEST_F(ClipboardMonitorTest, LongTextsPicturesAndFiles) {
    start();
    (*settings->lock())->history.full_text_max_chars = 50'000;
    copy(text_content(std::string(60'000, 'x')));
    auto snap = preview();
    EXPECT_EQ(snap["char_count"], 60'000);
    EXPECT_FALSE(snap.contains("full_text"));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].output_full.size(), 50'000u);
    EXPECT_EQ(entries()[0].output_cut_at, 50'000u);

    ClipboardContent picture;
    picture.png = png_of(10, 10);
    copy(picture);
    snap = preview();
    EXPECT_EQ(snap["content_type"], "image");
    const std::string url = snap["preview"];
    ASSERT_EQ(url.rfind(documents::kPngDataUrlPrefix, 0), 0u);
    auto thumb = documents::decode_image_rgba(*base64_decode(url.substr(documents::kPngDataUrlPrefix.size())));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(400u, 400u));
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(*entries()[0].image_base64, url.substr(documents::kPngDataUrlPrefix.size()));
    EXPECT_EQ(monitor.full_image(entries()[0].id), picture.png) << "the full-size picture is kept";

    picture.png = png_of(1600, 400);
    copy(picture);
    thumb = documents::decode_image_rgba(*base64_decode(std::string(preview()["preview"]).substr(documents::kPngDataUrlPrefix.size())));
    EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(800u, 200u));

    qvx::testing::TempDir dir;
    ClipboardContent files;
    files.files = {(dir.path() / "song.MP3").string()};
    copy(files);
    EXPECT_EQ(preview(), (nlohmann::ordered_json{{"content_type", "audio"}, {"preview", "song.MP3"}}));
    files.files = {dir.path().string(), (dir.path() / "x.bin").string()};
    copy(files);
    EXPECT_EQ(preview(), (nlohmann::ordered_json{{"content_type", "files"},
                                                {"preview", files.files[0] + ", " + files.files[1]}}));
    EXPECT_EQ(entries().size(), 3u) << "audio and file lists are not recorded";
}

TEST_F(ClipboardMonitorTest, TheThreadWakesOnAChangeAndStops) {
    start(true);
    clipboard->foreign_write(Selection::Clipboard, text_content("seen by the thread"));
    {
        std::unique_lock lock(events_lock);
        ASSERT_TRUE(events_cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::count(events.begin(), events.end(), "history-changed") == 1;
        }));
    }
    EXPECT_TRUE(monitor.running());
    monitor.stop();
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(entries().at(0).output_full, "seen by the thread");
}

}  // namespace
}  // namespace qvx::infrastructure::clipboard
