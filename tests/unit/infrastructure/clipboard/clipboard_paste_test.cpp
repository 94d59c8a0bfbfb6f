// The clipboard layer on the fake clipboard and a scripted program in front:
// the own-text hash, history exclusion, backup and compare-and-restore, the
// modifier wait, the wait for the target's fetch, the target window check, the
// terminal chords and the selection capture.
#include <gtest/gtest.h>

#include <thread>

#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/clipboard/own_injection.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "support/manual_clock.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_key_sender.hpp"

namespace qvx::infrastructure::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardContent;
using platform::KeyChord;
using platform::Selection;

// Fills only the text; html and png stay unset, so a clipboard loaded through this helper offers
// plain text and nothing else.
ClipboardContent text_content(std::string text) {
    ClipboardContent c;
    c.text = std::move(text);
    return c;
}

// The clipboard, the key sender and the service all run on one manual clock, so the tests measure
// waits as exact differences of its time and need no real sleeping. Each test gets new objects,
// and window 1, a plain editor, is in front when it starts.
class ClipboardLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record of the last own injection is reached without a service object, so it outlives
        // a fixture. Without this reset a test could see the phase or hash that an earlier one
        // left behind.
        reset_own_injection_for_tests();
        service->clipboard = clipboard;
        service->keys = keys;
        service->desktop = desktop;
        service->clock = clock;
        service->paste_keys_held_hook = [this] { ++keys_held_notices; };
        service->paste_window_changed_hook = [this] { ++window_changed_notices; };
        put_window(1, "gedit", "Gedit");
        // Tests that pass TargetWindow{1, ...} rely on this: the paste goes out only while the
        // target is still the active window.
        desktop->set_active(1);
    }

    void put_window(platform::WindowId id, std::string instance, std::string wm_class) {
        platform::DesktopWindow w;
        w.id = id;
        w.pid = 100 + static_cast<int>(id);
        w.wm_instance = std::move(instance);
        w.wm_class = std::move(wm_class);
        w.title = "t";
        w.mapped = true;
        desktop->put_window(w);
    }

    // Gives nullopt both for a selection without content and for content without text, such as a
    // bare image. Tests that must tell the two apart ask the fake for its content directly.
    std::optional<std::string> clipboard_text(Selection s = Selection::Clipboard) {
        auto c = clipboard->content(s);
        return c ? c->text : std::nullopt;
    }

    std::vector<KeyChord> chords() {
        std::vector<KeyChord> out;
        for (const auto& s : keys->sent()) out.push_back(s.chord);
        return out;
    }

    // Must stay declared before the clipboard and the key sender: members are initialised in the
    // order of declaration, and both initialisers below copy this pointer.
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(clock);
    // The sender also holds the clipboard because a chord has effects there: a copy chord puts the
    // scripted selection on it, and a paste chord makes the target fetch from it after the set
    // delay.
    std::shared_ptr<platform::fake::FakeKeySender> keys =
        std::make_shared<platform::fake::FakeKeySender>(clock, clipboard);
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
    std::shared_ptr<ClipboardService> service = std::make_shared<ClipboardService>();
    int keys_held_notices = 0;
    int window_changed_notices = 0;
};

TEST(OwnTextHash, LineEndsDoNotMatterButTheTextDoes) {
    EXPECT_EQ(own_text_hash("one\r\ntwo\r\n"), own_text_hash("one\ntwo\n"));
    EXPECT_TRUE(clipboard_texts_equal("one\r\ntwo", "one\ntwo"));
    EXPECT_EQ(own_text_hash("same"), own_text_hash("same"));
    EXPECT_NE(own_text_hash("one\rtwo"), own_text_hash("one\ntwo")) << "a lone CR is not a line end pair";
    EXPECT_NE(own_text_hash("a"), own_text_hash("b"));
    // The byte 0xFF never occurs in valid UTF-8; a text made of it alone must still hash apart
    // from the empty text.
    EXPECT_NE(own_text_hash(""), own_text_hash(std::string(1, '\xFF')));
}

// Exclusion needs both conditions: a non-zero auto-clear and a mode that leaves the result on the
// clipboard. Paste with 10 is therefore not excluded, since that mode puts the backup back, while
// PasteClipboard with 10 is.
TEST_F(ClipboardLayerTest, HistoryExclusionOnlyWhereTheResultIsLeftWithAnAutoClear) {
    struct Case {
        domain::HotkeyExecutionMode mode;
        std::uint32_t auto_clear;
        bool excluded;
    };
    const Case cases[] = {
        {domain::HotkeyExecutionMode::Paste, 0, false},
        {domain::HotkeyExecutionMode::Paste, 10, false},
        {domain::HotkeyExecutionMode::PasteClipboard, 0, false},
        {domain::HotkeyExecutionMode::PasteClipboard, 10, true},
        {domain::HotkeyExecutionMode::Clipboard, 0, false},
        {domain::HotkeyExecutionMode::Clipboard, 10, true},
    };
    for (const auto& c : cases) {
        // The write log keeps growing over the loop, so each case needs its own text to be found
        // by. The mode number followed by 0 or 10 makes the six texts distinct.
        const std::string result = "result " + std::to_string(static_cast<int>(c.mode)) + std::to_string(c.auto_clear);
        std::optional<ClipboardBackup> backup;
        // Only Paste restores something afterwards, so it alone gets a backup; the other modes
        // pass none.
        if (c.mode == domain::HotkeyExecutionMode::Paste) backup = ClipboardBackup{};
        paste_and_enter(service, result, c.mode, false, c.auto_clear, backup, TargetWindow{1, PasteStyle::Standard});
        // Stays empty if the result was never written, so the assertion below fails instead of
        // taking a missing write for "not excluded". With several matching writes the last one
        // counts.
        std::optional<bool> excluded;
        for (const auto& w : clipboard->write_log(Selection::Clipboard))
            if (w.text == result) excluded = w.exclude_from_history;
        ASSERT_TRUE(excluded) << result;
        EXPECT_EQ(*excluded, c.excluded) << result;
    }
    service->auto_clear_generation->fetch_add(1);  // the scheduled clears do nothing
}

TEST_F(ClipboardLayerTest, ModifiersHeldPastTheLimitSendNoPasteAndLeaveTheResult) {
    clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    auto backup = backup_clipboard(*service);
    // The keys come up only after 2500 ms, later than the service is willing to wait, so the
    // release cannot rescue this paste.
    keys->hold_modifiers_until(clock->monotonic_now() + 2500ms);
    const auto start = clock->monotonic_now();
    EXPECT_EQ(paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard}),
              PasteOutcome::KeysHeld);
    EXPECT_TRUE(chords().empty());
    EXPECT_EQ(clipboard_text(), "answer") << "the result stays, the backup is not restored";
    EXPECT_EQ(keys_held_notices, 1);
    const auto waited = clock->monotonic_now() - start;
    // The lower bound shows that the service really waited for the release; the upper one shows
    // that it gave up by its own limit, before the keys came up at 2500 ms.
    EXPECT_GE(waited, 2000ms);
    EXPECT_LT(waited, 2500ms);
}

TEST_F(ClipboardLayerTest, RestoreWaitsUntilASlowTargetFetchedTheResult) {
    clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    auto backup = backup_clipboard(*service);
    keys->set_fetch_delay(700ms);  // longer than the fixed pause alone would wait
    EXPECT_EQ(paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard}),
              PasteOutcome::Pasted);
    EXPECT_EQ(chords(), std::vector<KeyChord>{KeyChord::CtrlV});
    // The log records what the target received. A restore before the 700 ms were over would have
    // handed it "user text" in place of the answer.
    EXPECT_EQ(clipboard->fetched(Selection::Clipboard), (std::vector<std::optional<std::string>>{"answer"}));
    EXPECT_EQ(clipboard_text(), "user text");
    EXPECT_EQ(last_own_injection().phase, OwnInjectionPhase::Finished);
}

TEST_F(ClipboardLayerTest, RestoreWaitsAtLeastThePauseAndAtMostTheBackstop) {
    // The two delays press on opposite bounds. A fetch after 10 ms is over early, so the fixed
    // pause must still be kept; one after 5000 ms must not hold the restore back past the
    // backstop.
    for (auto fetch_delay : {10ms, 5000ms}) {
        clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
        auto backup = backup_clipboard(*service);
        keys->set_fetch_delay(fetch_delay);
        const auto before = clock->monotonic_now();
        paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard});
        const auto took = clock->monotonic_now() - before;
        EXPECT_GE(took, kPauseBeforePaste + kPauseBeforeRestore) << fetch_delay.count();
        // The extra 50 ms leave room for a wait made in steps, which can end a little after its
        // limit.
        EXPECT_LE(took, kPauseBeforePaste + kFetchBackstop + 50ms) << fetch_delay.count();
        // Running into the backstop ends only the waiting; the backup is restored all the same.
        EXPECT_EQ(clipboard_text(), "user text");
    }
}

TEST_F(ClipboardLayerTest, ACopyByTheUserDuringThePasteWinsOverTheBackup) {
    clipboard->foreign_write(Selection::Clipboard, text_content("before"));
    auto backup = backup_clipboard(*service);
    keys->set_fetch_delay(50ms);
    // Lands 220 ms after this point on the manual clock, when the answer has been written and
    // fetched but not yet replaced. The restore compares first, finds a text that is not its own,
    // and leaves it.
    clipboard->schedule_foreign_write(Selection::Clipboard, text_content("copied meanwhile"),
                                      clock->monotonic_now() + 100ms + 120ms);
    paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard});
    EXPECT_EQ(clipboard_text(), "copied meanwhile");
}

TEST_F(ClipboardLayerTest, ImageAndHtmlBackupsComeBackAsTheyWere) {
    ClipboardContent rich;
    rich.text = "plain";
    rich.html = "<b>plain</b>";
    clipboard->foreign_write(Selection::Clipboard, rich);
    auto backup = backup_clipboard(*service);
    // Content with both text and html counts as a text backup, and the html has to travel along
    // with it.
    ASSERT_EQ(backup.kind, ClipboardBackup::Kind::Text);
    paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard});
    EXPECT_EQ(clipboard->content(Selection::Clipboard)->html, "<b>plain</b>");
    EXPECT_EQ(clipboard_text(), "plain");

    // The start of a PNG: the 8-byte signature, then the chunk length 13, "IHDR", width 2 and
    // height 1, four bytes each. The length 16 must be given because the string holds zero bytes;
    // without it the constructor would stop at the first one and add nothing.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x01", 16) + "rest";
    ClipboardContent image;
    image.png = png;
    clipboard->foreign_write(Selection::Clipboard, image);
    backup = backup_clipboard(*service);
    ASSERT_EQ(backup.kind, ClipboardBackup::Kind::Image);
    // The width is read from the header bytes alone, as "rest" is no image data that could be
    // decoded.
    EXPECT_EQ(backup.image->width, 2u);
    paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard});
    // Compared byte for byte, so a backup that re-encoded the image would fail here.
    EXPECT_EQ(clipboard->content(Selection::Clipboard)->png, png);
    EXPECT_FALSE(clipboard->content(Selection::Clipboard)->text);
}

TEST_F(ClipboardLayerTest, AnotherWindowInFrontGetsNoPasteAndTheResultStays) {
    clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    auto backup = backup_clipboard(*service);
    put_window(2, "firefox-esr", "firefox-esr");
    // Has to be taken before the switch below, while window 1 is still in front; taken after it,
    // the target would be window 2 and the paste would go through.
    const TargetWindow at_start = current_target_window(*service);
    desktop->set_active(2);
    EXPECT_EQ(paste_result(service, "answer", false, 0, backup, at_start), PasteOutcome::WindowChanged);
    EXPECT_TRUE(chords().empty());
    EXPECT_EQ(clipboard_text(), "answer");
    EXPECT_EQ(window_changed_notices, 1);
}

TEST(PasteStyle, TerminalsByWmClass) {
    struct Case {
        const char* instance;
        const char* wm_class;
        PasteStyle style;
    };
    // Three groups: terminals that paste with Ctrl+Shift+V, terminals served through the primary
    // selection, and the standard style for all else, including a window with an empty class.
    const Case cases[] = {
        {"gnome-terminal-server", "Gnome-terminal", PasteStyle::TerminalCtrlShift},
        {"konsole", "konsole", PasteStyle::TerminalCtrlShift},
        {"xfce4-terminal", "Xfce4-terminal", PasteStyle::TerminalCtrlShift},
        {"tilix", "Tilix", PasteStyle::TerminalCtrlShift},
        {"terminator", "Terminator", PasteStyle::TerminalCtrlShift},
        {"kitty", "kitty", PasteStyle::TerminalCtrlShift},
        {"Alacritty", "Alacritty", PasteStyle::TerminalCtrlShift},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteStyle::TerminalCtrlShift},
        {"lxterminal", "Lxterminal", PasteStyle::TerminalCtrlShift},
        {"mate-terminal", "Mate-terminal", PasteStyle::TerminalCtrlShift},
        {"qterminal", "qterminal", PasteStyle::TerminalCtrlShift},
        {"xterm", "XTerm", PasteStyle::PrimarySelection},
        {"urxvt", "URxvt", PasteStyle::PrimarySelection},
        {"gedit", "Gedit", PasteStyle::Standard},
        {"", "", PasteStyle::Standard},
    };
    for (const auto& c : cases) EXPECT_EQ(paste_style_for_wm_class(c.instance, c.wm_class), c.style) << c.instance;
}

// In a terminal Ctrl+C interrupts the running program, so the capture must use the shifted chord
// there.
TEST_F(ClipboardLayerTest, TerminalsGetTheirOwnChordsAndNeverABareCtrlC) {
    put_window(3, "lxterminal", "Lxterminal");
    desktop->set_active(3);
    keys->set_selection("ls -l");
    clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    auto backup = backup_clipboard(*service);
    auto captured = auto_copy_selection(*service, true);
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(*captured, "ls -l");
    // No target is passed, so the style comes from the window in front, here the lxterminal window
    // 3.
    paste_result(service, "answer", false, 0, backup);
    EXPECT_EQ(chords(), (std::vector<KeyChord>{KeyChord::CtrlShiftC, KeyChord::CtrlShiftV}));
    // The backup was taken before the capture, so the user's own text comes back and not the
    // captured "ls -l".
    EXPECT_EQ(clipboard_text(), "user text");
}

TEST_F(ClipboardLayerTest, XtermIsReadFromTheSelectionAndPastedWithShiftInsert) {
    put_window(4, "xterm", "XTerm");
    desktop->set_active(4);
    clipboard->foreign_write(Selection::Clipboard, text_content("user text"));
    clipboard->foreign_write(Selection::Primary, text_content("selected in xterm"));
    auto backup = backup_clipboard(*service);
    auto captured = auto_copy_selection(*service, true);
    ASSERT_TRUE(captured);
    EXPECT_EQ(*captured, "selected in xterm");
    EXPECT_TRUE(chords().empty()) << "no key goes to the terminal for the copy";
    EXPECT_EQ(paste_result(service, "answer", false, 0, backup), PasteOutcome::Pasted);
    EXPECT_EQ(chords(), std::vector<KeyChord>{KeyChord::ShiftInsert});
    // Shift+Insert makes xterm insert the primary selection, so the answer has to be there when
    // the target fetches it, and both selections must be given back afterwards.
    EXPECT_EQ(clipboard->fetched(Selection::Primary), (std::vector<std::optional<std::string>>{"answer"}));
    EXPECT_EQ(clipboard_text(), "user text");
    EXPECT_EQ(clipboard_text(Selection::Primary), "selected in xterm");

    // The next paste finds the selection held by the program (it gave it back) and
    // gives it back again, as many times as the user dictates.
    for (const char* answer : {"second answer", "third answer"}) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(paste_result(service, answer, false, 0, backup_clipboard(*service)), PasteOutcome::Pasted);
        // The fetch log still holds the answers of the earlier pastes, so only its last entry
        // belongs to this round.
        EXPECT_EQ(clipboard->fetched(Selection::Primary).back(), std::optional<std::string>(answer));
        EXPECT_EQ(clipboard_text(), "user text");
        EXPECT_EQ(clipboard_text(Selection::Primary), "selected in xterm");
    }
}

TEST_F(ClipboardLayerTest, CaptureWithNothingSelectedGivesTheOldTextBack) {
    clipboard->foreign_write(Selection::Clipboard, text_content("old text"));
    // With nothing selected the copy chord changes nothing: the sentinel stays on the clipboard,
    // and the capture can only report failure once its wait limit is over.
    keys->set_selection(std::nullopt);
    const auto start = clock->monotonic_now();
    auto captured = auto_copy_selection(*service, true);
    ASSERT_FALSE(captured);
    EXPECT_TRUE(captured.error().nothing_copied);
    EXPECT_FALSE(captured.error().clipboard_untouched);
    EXPECT_FALSE(captured.error().modifiers_held);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(captured.error().message.rfind("No text selected.\n", 0), 0u);
    EXPECT_EQ(clipboard_text(), "old text");
    EXPECT_EQ(chords(), std::vector<KeyChord>{KeyChord::CtrlC});
    EXPECT_LE(clock->monotonic_now() - start, kCopyWaitLimit + 100ms) << "600 ms is the upper bound";
}

TEST_F(ClipboardLayerTest, CaptureReadsAsSoonAsTheCopyArrives) {
    keys->set_selection("selected", 40ms);
    const auto start = clock->monotonic_now();
    auto captured = auto_copy_selection(*service, true);
    ASSERT_TRUE(captured);
    EXPECT_EQ(*captured, "selected");
    // The copy arrives after 40 ms, so ending below 100 ms shows that the capture polls and does
    // not sit out the whole wait limit.
    EXPECT_LT(clock->monotonic_now() - start, 100ms);
    EXPECT_EQ(peek_own_text_hash(*service), own_text_hash("selected")) << "the selection counts as our own text";
}

TEST_F(ClipboardLayerTest, CaptureFailuresByCase) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool modifiers_held, nothing_copied, untouched;
    };
    const std::string sentinel = AUTO_COPY_SENTINEL;
    // The arrange steps run inside the loop, so the 3 s hold counts from its own case. A selection
    // equal to the sentinel cannot be told from a copy that never came, hence nothing_copied. Five
    // failing reads use up every try, so that capture stops before it writes.
    const Case cases[] = {
        {"blank selection", [&] { keys->set_selection(" \n\t "); }, false, true, false},
        {"selection equal to the sentinel", [&] { keys->set_selection(sentinel); }, false, true, false},
        {"busy before the sentinel", [&] { clipboard->fail_next_reads(5); }, false, false, true},
        {"modifiers held", [&] { keys->hold_modifiers_until(clock->monotonic_now() + 3s); }, true, false, true},
    };
    for (const auto& c : cases) {
        clipboard->foreign_write(Selection::Clipboard, text_content("old"));
        // Clears the selection left by the previous case; it must run before arrange, which may
        // set a new one.
        keys->set_selection(std::nullopt);
        c.arrange();
        // Counted after the foreign write above, so any difference later comes from the capture
        // itself.
        const auto writes = clipboard->writes();
        auto captured = auto_copy_selection(*service, true);
        ASSERT_FALSE(captured) << c.what;
        EXPECT_EQ(captured.error().modifiers_held, c.modifiers_held) << c.what;
        EXPECT_EQ(captured.error().nothing_copied, c.nothing_copied) << c.what;
        EXPECT_EQ(captured.error().clipboard_untouched, c.untouched) << c.what;
        // Stricter than comparing the text: writing the sentinel and then restoring would also end
        // with "old", but would raise the count.
        if (c.untouched) EXPECT_EQ(clipboard->writes(), writes) << c.what;
        EXPECT_EQ(clipboard_text(), "old") << c.what;
    }
}

TEST_F(ClipboardLayerTest, CapturedSnapshotsKeepTheFullTextOnlyInTheirRange) {
    // Both lengths exceed the 400-character preview. At 450 the full text is kept beside it; at
    // 60000 it is too long to keep, and only the preview and the count remain.
    for (std::size_t length : {450u, 60000u}) {
        keys->set_selection(std::string(length, 'x'));
        auto captured = auto_copy_selection(*service, false);
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->size(), length);
        auto& grab = auto_copy_grab();
        // The grab state is shared, so it is read under its lock. The guard ends with each round,
        // which frees the lock for the next capture.
        std::lock_guard lock(grab.lock);
        ASSERT_TRUE(grab.state.expected);
        const auto& snapshot = grab.state.expected->first;
        EXPECT_EQ(snapshot.preview.size(), 400u);
        EXPECT_EQ(snapshot.char_count, length);
        EXPECT_EQ(snapshot.full_text.has_value(), length == 450u);
        EXPECT_FALSE(grab.state.in_progress);
    }
    // Exactly 400 characters fit into the preview, so a separate full text would add nothing.
    EXPECT_EQ(make_text_snapshot(std::string(400, 'y')).full_text, std::nullopt);
    // Characters are counted, not bytes: both accented letters take two bytes in UTF-8, so 5 bytes
    // give 3.
    EXPECT_EQ(make_text_snapshot("\xC3\xA9t\xC3\xA9").char_count, 3u);
}

TEST_F(ClipboardLayerTest, BusyOwnerReadsAbsentAfterFiveTries) {
    clipboard->foreign_write(Selection::Clipboard, text_content("x"));
    clipboard->fail_next_reads(5);
    EXPECT_EQ(read_clipboard_text(*service), std::nullopt);
    // Five tries have four pauses between them; there is none after the last one.
    EXPECT_EQ(clock->sleeps().size(), 4u);
    // One failure fewer leaves the fifth try to succeed.
    clipboard->fail_next_reads(4);
    EXPECT_EQ(read_clipboard_text(*service), "x");
}

TEST_F(ClipboardLayerTest, EmptyBackupClearsOnlyOurOwnResult) {
    auto backup = backup_clipboard(*service);
    ASSERT_EQ(backup.kind, ClipboardBackup::Kind::Empty);
    paste_result(service, "answer", false, 0, backup, TargetWindow{1, PasteStyle::Standard});
    // Restoring an empty backup means clearing: the answer must not stay behind on a clipboard
    // that had been empty.
    EXPECT_FALSE(clipboard->content(Selection::Clipboard));

    ASSERT_TRUE(write_clipboard_text(*service, "ours", false));
    clipboard->foreign_write(Selection::Clipboard, text_content("theirs"));
    // The clipboard no longer holds "ours" at this point, so the restore has nothing of its own to
    // clear and must leave the foreign text alone.
    restore_clipboard(*service, ClipboardBackup{});
    EXPECT_EQ(clipboard_text(), "theirs");
}

TEST_F(ClipboardLayerTest, FailedWritesRestoreTheBackupAndKeepTheCounterStraight) {
    int failures = 0;
    // Captures the local counter by reference, so the hook is only valid while this test body
    // runs.
    service->result_write_failure_hook = [&](bool is_copy) {
        EXPECT_FALSE(is_copy);
        ++failures;
    };
    clipboard->fail_next_writes(2);
    EXPECT_EQ(paste_result(service, "answer", false, 0, ClipboardBackup{}), PasteOutcome::WriteFailed);
    EXPECT_EQ(failures, 1);
    // The failure path has to undo its count as well; a leftover would still be there for the
    // writes that follow.
    EXPECT_EQ(service->internal_writes->load(), 0u);
    EXPECT_TRUE(chords().empty());
}

}  // namespace
}  // namespace qvx::infrastructure::clipboard
