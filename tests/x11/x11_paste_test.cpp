// Capture and paste into real programs under a private Xvfb + openbox, with the
// X11 clipboard, XTest keys and EWMH desktop: a GTK text field, xterm (served
// through PRIMARY and Shift+Insert) and lxterminal (Ctrl+Shift+C/V). Each paste
// loop runs 50 trials and checks every one: the answer arrived (never the old
// clipboard, never nothing), the user's clipboard is back byte-identical, and
// no key is left down.
#include <gtest/gtest.h>

// Before the X11 headers, whose macros (None, Bool) would clash with the settings record.
#include "commands/clipboard/clipboard_commands.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/desktop/desktop_foreground_app.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/desktop_x11.hpp"
#include "platform/linux/key_sender_x11.hpp"
#include "x11_session.hpp"

namespace qvx::x11_test {
namespace {

namespace fs = std::filesystem;
using infrastructure::clipboard::ClipboardBackup;
using infrastructure::clipboard::PasteOutcome;
using infrastructure::clipboard::PasteStyle;
using infrastructure::clipboard::TargetWindow;

constexpr int kTrials = 50;

// Opened in binary and copied through stream-buffer iterators, so NULs, spaces and line ends all
// survive the byte comparisons. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds 3024 bytes that begin like a PNG: the 8-byte signature, 16 bytes of an IHDR chunk, then
// 3000 filler bytes. The explicit length of 16 is needed because the literal holds NULs and would
// otherwise end at the first one. The filler depends on the seed (seed 1 starts with 17, 48, 79),
// so a picture left over from another trial does not compare equal.
std::string png_bytes(unsigned seed) {
    std::string out = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x04", 16);
    for (unsigned i = 0; i < 3000; ++i) out += static_cast<char>((i * 31 + seed * 17) & 0xFF);
    return out;
}

// One X session serves the whole suite, while each test gets a new fixture object with its own
// service, notice counters and copy counter. What a test changes on the display itself, such as a
// held key or the keyboard group, therefore outlives it and has to be undone by that test.
class X11PasteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new X11Session();
        // A connection apart from those of the service: the tests read the key state and press
        // keys through it, so what they see does not come from the backend under test.
        probe_ = XOpenDisplay(session_->display().c_str());
    }
    // The probe is closed while its server still runs. Xlib treats a lost server as a fatal I/O
    // error and ends the process, so deleting the session first could take the test program down.
    static void TearDownTestSuite() {
        if (probe_) XCloseDisplay(probe_);
        delete session_;
    }

    // A failed ASSERT here makes gtest skip the test body, so the tests may use probe_ and the
    // three backends without checking them again.
    void SetUp() override {
        ASSERT_TRUE(probe_);
        const char* display = session_->display().c_str();
        platform::linux_x11::X11ClipboardOptions options;
        // The display is named explicitly for all three backends, so they work on the private
        // server whatever DISPLAY the test process was started with.
        options.display_name = display;
        service->clipboard = platform::linux_x11::make_x11_clipboard(options);
        service->keys = platform::linux_x11::make_x11_key_sender(display);
        service->desktop = platform::linux_x11::make_x11_desktop(display);
        ASSERT_TRUE(service->clipboard && service->keys && service->desktop);
        // Each hook only counts its calls; the tests that expect a refused paste check that
        // exactly one notice came.
        service->paste_keys_held_hook = [this] { ++keys_held_notices; };
        service->paste_window_changed_hook = [this] { ++window_changed_notices; };
    }

    // Keycodes the server reports down now (none after a clean trial).
    static std::vector<int> keys_down() {
        // XQueryKeymap fills 256 bits, one for each keycode, lowest bit first: keycode 37 is bit 5
        // of byte 4.
        char keys[32];
        XQueryKeymap(probe_, keys);
        std::vector<int> down;
        for (int code = 0; code < 256; ++code)
            if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
        return down;
    }

    // Another program (xclip) holds the user's clipboard: these bytes as this target.
    void user_copies(const std::string& bytes, const std::string& target) {
        // Each copy in a test gets a file of its own, so an xclip started earlier is never left
        // reading a file that is being rewritten for the next one.
        const auto file = session_->dir() / ("user-" + std::to_string(++copies_));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before xclip is started on the file.
        std::ofstream(file, std::ios::binary) << bytes;
        // Read before xclip starts. If it were read afterwards, a quick xclip could already be
        // counted and the wait below would look for a second change.
        const auto before = service->clipboard->change_count();
        // With -quiet xclip stays in the foreground and goes on serving the selection, so the
        // process in the session's list is the one that owns the clipboard.
        session_->spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
                        "xclip-user.log");
        ASSERT_TRUE(service->clipboard->wait_for_change(before, 20s)) << "xclip did not take the clipboard";
        // The change must come from the other program: if the service's own backend were the
        // owner, the backup and restore would not be tested against a foreign clipboard.
        ASSERT_FALSE(service->clipboard->owns(platform::Selection::Clipboard));
    }

    // Asks for the clipboard as a separate X client, in one given target. The shell redirect
    // writes the raw bytes to a file, which suits pictures with NULs, and empties that file first,
    // so the answer of an earlier call cannot be read again.
    std::string clipboard_as(const std::string& target) {
        const auto out = session_->dir() / "xclip.out";
        auto r = session_->run({"sh", "-c", "xclip -selection clipboard -o -t '" + target + "' > " + out.string()}, 20s);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return read_file(out);
    }

    // Even trials: the user had a text; odd trials: an image.
    struct UserClipboard {
        std::string bytes;
        std::string target;
    };
    // The trial number is part of the contents: trial 4 gives "user text 4 — ü" and trial 5 gives
    // png_bytes(5). Restoring the clipboard of an earlier trial therefore counts as not restored.
    // The non-ASCII characters make the text depend on correct UTF-8.
    UserClipboard user_clipboard_for(int trial) {
        if (trial % 2 == 0) return {"user text " + std::to_string(trial) + " — ü", "UTF8_STRING"};
        return {png_bytes(static_cast<unsigned>(trial)), "image/png"};
    }

    TargetWindow target_now() { return infrastructure::clipboard::current_target_window(*service); }

    // An xterm or lxterminal running `cat` into a file, with a word on its first line.
    struct Terminal {
        unsigned long window = 0;
        fs::path output;
    };
    Terminal start_terminal(const std::string& program, const std::string& title) {
        Terminal t;
        t.output = session_->dir() / (title + ".out");
        // The word is printed first so that it stands on the first line. Without -icanon the
        // terminal would hold the input back until a line end, and the pasted answers have none;
        // -echo keeps them off the screen. With exec, cat takes the place of the shell.
        const std::string script = "printf 'capturethis\\n'; stty -icanon -echo; exec cat > '" + t.output.string() + "'";
        if (program == "xterm") {
            session_->spawn({"xterm", "-T", title, "-geometry", "80x10+0+0", "-e", "sh", "-c", script}, title + ".log");
        } else {
            // With --no-remote the window belongs to the process started here rather than to an
            // lxterminal that is already running, so its title, command and log are the ones
            // given.
            session_->spawn({"lxterminal", "--no-remote", "--title=" + title, "--geometry=80x10",
                             "--command=sh -c \"" + script + "\""},
                            title + ".log");
        }
        // The title is anchored at both ends, so only a window with exactly this name matches.
        // When none shows up, the window stays 0, which callers can check for.
        auto window = session_->wait_for_window("^" + title + "$");
        if (window) t.window = *window;
        // The shell opens the output file only when it reaches the exec, after printf and stty.
        // Once the file exists, the word has been written and the terminal mode is set.
        wait_until([&] { return fs::exists(t.output); }, 20s);
        return t;
    }

    // Double-clicks the word on the terminal's first text line (below lxterminal's
    // menu bar and tabs) until the terminal owns PRIMARY with it.
    bool select_first_word(unsigned long window, int y) {
        // Each attempt clicks again and then reads PRIMARY back, because a click may come before
        // the terminal has drawn the word or may miss its line. After 4 s without the exact word
        // it gives up and returns false, so a caller can try another height.
        return wait_until(
            [&] {
                session_->run({"xdotool", "mousemove", "--window", std::to_string(window), "30", std::to_string(y),
                               "click", "--repeat", "2", "--delay", "80", "1"});
                session_->run({"xdotool", "mousemove", "1200", "1000"});
                return session_->run({"xclip", "-selection", "primary", "-o"}).output == "capturethis";
            },
            4s, 200ms);
    }

    // Runs the paste loop into the window; `arrived(trial, answer)` says whether the
    // program shows every answer so far.
    void paste_loop(unsigned long window, PasteStyle expected_style,
                    const std::function<void(int)>& prepare,
                    const std::function<bool(int, const std::string&)>& arrived) {
        // A wrong result is counted and the loop goes on, so one run shows how often each kind of
        // failure happens. The ASSERTs cover the conditions a trial rests on, and a failure there
        // ends the loop.
        int stale_or_empty = 0, stuck = 0, not_restored = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            // The window is brought to the front before anything else, since the target is later
            // taken from whatever window is active.
            ASSERT_TRUE(session_->activate(window));
            prepare(trial);
            const auto user = user_clipboard_for(trial);
            user_copies(user.bytes, user.target);
            // The backup has to be taken after the user's copy and before the paste, which puts
            // the answer on the same clipboard. Its kind must follow the trial: text for even
            // numbers, image for odd ones.
            auto backup = infrastructure::clipboard::backup_clipboard(*service);
            ASSERT_EQ(backup.kind, trial % 2 == 0 ? ClipboardBackup::Kind::Text : ClipboardBackup::Kind::Image);
            // The window and the style are checked before any key is sent. A wrong style would
            // mean a wrong key combination, and the trial would then fail for a reason that is
            // hard to see.
            const auto target = target_now();
            ASSERT_EQ(target.window, window);
            ASSERT_EQ(target.style, expected_style);
            // The number makes each answer unique, and the closing x marks its end: answer1x is
            // not the beginning of answer10x, as answer1 would be of answer10.
            const std::string answer = "answer" + std::to_string(trial) + "x";
            ASSERT_EQ(infrastructure::clipboard::paste_result(service, answer, false, 0, backup, target), PasteOutcome::Pasted);
            // The program handles the paste in its own time, so its contents are polled for up to
            // 10 s. An old clipboard text and an empty paste both end here as a timeout.
            if (!wait_until([&] { return arrived(trial, answer); }, 10s)) ++stale_or_empty;
            // Read in the same target the user copied with, so a picture has to come back as
            // image/png and not merely as some text.
            if (clipboard_as(user.target) != user.bytes) ++not_restored;
            if (!keys_down().empty()) ++stuck;
        }
        EXPECT_EQ(stale_or_empty, 0);
        EXPECT_EQ(not_restored, 0);
        EXPECT_EQ(stuck, 0);
    }

    static X11Session* session_;
    static Display* probe_;
    // Shared ownership, because paste_result takes the pointer itself and the repaste test also
    // hands it to an AppState.
    std::shared_ptr<infrastructure::clipboard::ClipboardService> service = std::make_shared<infrastructure::clipboard::ClipboardService>();
    int keys_held_notices = 0;
    int window_changed_notices = 0;
    int copies_ = 0;
};

X11Session* X11PasteTest::session_ = nullptr;
Display* X11PasteTest::probe_ = nullptr;

TEST_F(X11PasteTest, TheDesktopKnowsTheProgramInFront) {
    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    // The text field runs as a child with its own process id, so comparing with this process's id
    // must not mark it as the program's own window.
    auto provider = infrastructure::desktop::make_desktop_foreground_app(service->desktop, ::getpid());
    auto info = provider->detect_foreground_app();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->app_name, fs::path(text_field_program()).filename().string());
    EXPECT_FALSE(info->is_own_process);
    EXPECT_FALSE(info->is_fullscreen);
    auto names = provider->list_visible_window_apps();
    EXPECT_NE(std::find(names.begin(), names.end(), info->app_name), names.end());

    auto window = service->desktop->window(field.window());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->wm_class, "Qvx_test_text_field");
    EXPECT_TRUE(window->mapped);
    // A window that does not exist is an X error on our connection: an answer of none, not an exit.
    EXPECT_FALSE(service->desktop->window(0x3fffff0));
    EXPECT_TRUE(service->desktop->active_window());
}

TEST_F(X11PasteTest, CaptureFromAGtkTextField) {
    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    // A known text is on the clipboard first, so a capture that merely read the old contents would
    // return "old text" and fail.
    user_copies("old text", "UTF8_STRING");

    ASSERT_TRUE(field.set("hello world"));
    // That the capture reads on the owner change rather than after its 600 ms limit is the
    // unit test's (on a clock of its own); bench/clipboard_bench.cpp gives the time it takes here.
    auto captured = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(*captured, "hello world");

    // The second half needs the known text back on the clipboard. With an empty field there is
    // nothing to select, so the capture must report nothing_copied and leave that text in place.
    user_copies("old text", "UTF8_STRING");
    ASSERT_TRUE(field.set(""));
    auto nothing = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().nothing_copied);
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "old text");

    // A longer selection must come back whole, both as the return value and in the full_text kept
    // in the shared grab record.
    const std::string long_text(450, 'q');
    ASSERT_TRUE(field.set(long_text));
    auto captured_long = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_TRUE(captured_long);
    EXPECT_EQ(*captured_long, long_text);
    auto& grab = infrastructure::clipboard::auto_copy_grab();
    // The grab record is shared state with its own mutex, held here while the expected entry is
    // read.
    std::lock_guard lock(grab.lock);
    ASSERT_TRUE(grab.state.expected);
    EXPECT_EQ(grab.state.expected->first.full_text, long_text);
    EXPECT_TRUE(keys_down().empty());
}

// Setting the field also selects its whole text, so a paste replaces everything: in trial 3
// "selected 3" becomes "answer3x". Comparing the complete field therefore also catches an answer
// that was inserted twice or added to the old text.
TEST_F(X11PasteTest, PasteIntoAGtkTextField) {
    TextField field(*session_);
    paste_loop(
        field.window(), PasteStyle::Standard, [&](int trial) { ASSERT_TRUE(field.set("selected " + std::to_string(trial))); },
        [&](int, const std::string& answer) { return field.text() == answer; });
}

TEST_F(X11PasteTest, CaptureAndPasteInXtermGoThroughTheSelection) {
    auto term = start_terminal("xterm", "qvx-xterm");
    ASSERT_NE(term.window, 0u);
    ASSERT_TRUE(session_->activate(term.window));
    // xterm shows no menu bar or tabs here, so a height of 8 pixels already lies on the first text
    // line.
    ASSERT_TRUE(select_first_word(term.window, 8));
    user_copies("user text", "UTF8_STRING");
    // Taken after the user's copy, so the difference below counts only what the capture itself
    // wrote.
    const auto writes_before = service->clipboard->change_count();
    auto captured = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(*captured, "capturethis");
    // No sentinel, no copy key for xterm: the selection itself is put on the clipboard,
    // where the run takes its input from.
    EXPECT_EQ(service->clipboard->change_count(), writes_before + 1);
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(*service), std::optional<std::string>("capturethis"));

    // cat appends, so the file must hold all answers in order: "answer0xanswer1x" after two
    // trials. The check is polled many times in a trial, and the ends_with test adds the answer
    // only the first time. A lost or doubled paste leaves the file different from then on.
    std::string expected;
    paste_loop(term.window, PasteStyle::PrimarySelection, [](int) {},
               [&](int, const std::string& answer) {
                   if (!expected.ends_with(answer)) expected += answer;
                   return read_file(term.output) == expected;
               });
}

TEST_F(X11PasteTest, CaptureAndPasteInLxterminalUseCtrlShift) {
    auto term = start_terminal("lxterminal", "qvx-lxterm");
    ASSERT_NE(term.window, 0u);
    ASSERT_TRUE(session_->activate(term.window));
    bool selected = false;
    // The height of the menu bar and tabs is not known beforehand, so several heights are tried
    // until one hits the word. Each may take the 4 s of select_first_word, about 20 s in the worst
    // case.
    for (int y : {40, 55, 70, 30, 10})
        if (!selected) selected = select_first_word(term.window, y);
    ASSERT_TRUE(selected);
    user_copies("user text", "UTF8_STRING");
    auto captured = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(*captured, "capturethis");
    EXPECT_EQ(read_file(term.output), "") << "no Ctrl+C reached the program in the terminal";

    std::string expected;
    // The loop also needs cat to be alive. The stty call leaves the signal keys on, so a plain
    // Ctrl+C would interrupt cat and no later paste would reach the file.
    paste_loop(term.window, PasteStyle::TerminalCtrlShift, [](int) {},
               [&](int, const std::string& answer) {
                   if (!expected.ends_with(answer)) expected += answer;
                   return read_file(term.output) == expected;
               });
}

// The front end's "Repaste Last Result": the command pastes the last result into the program in front
// and then gives the user's clipboard back, a text and a picture alike; with no result it does nothing.
TEST_F(X11PasteTest, RepasteLastResultPastesAndGivesTheUserClipboardBack) {
    auto app = std::make_shared<state::AppHandle>();
    auto app_state = std::make_shared<state::AppState>();
    // The command gets the same service object the fixture uses, so the clipboard checks and the
    // command work on one state.
    app_state->clipboard = service;
    app->managed.manage(app_state);
    commands::CommandTable table;
    commands::clipboard::register_clipboard_commands(table);
    // Looks the command up in the table and calls its handler directly with an empty argument
    // object. The respond callback discards its input because the test judges the handler's return
    // value.
    auto repaste = [&] {
        platform::CommandInvocation invocation;
        invocation.command = "repaste_last_result";
        invocation.args = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object());
        invocation.window_label = "main";
        invocation.respond = [](bool, const nlohmann::ordered_json&) {};
        commands::CommandContext ctx(app, invocation);
        return table.find("repaste_last_result")->handler(ctx);
    };

    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    ASSERT_TRUE(field.set("untouched"));
    user_copies("user text — ü", "UTF8_STRING");
    // Without a remembered result the handler succeeds with the value false, which is not an
    // error, and neither the field nor the clipboard may change.
    auto none = repaste();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, false) << "no result yet";
    EXPECT_EQ(field.text(), "untouched");
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "user text — ü");

    // The result is put into the history store directly, so no rewrite has to run before the
    // repaste.
    domain::HistoryEntry result;
    result.action_id = "default_rewrite";
    result.output_full = "the last result — ä";
    (*state::lock_history_store(*app_state))->remember_repaste_target(result);
    // Trial 0 gives a text and trial 1 a picture. The field is set anew each time, since otherwise
    // the second round would already show the expected text before anything was pasted.
    for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE(trial == 0 ? "a text on the clipboard" : "a picture on the clipboard");
        ASSERT_TRUE(field.set("replace me"));
        const auto user = user_clipboard_for(trial);
        user_copies(user.bytes, user.target);
        auto pasted = repaste();
        ASSERT_TRUE(pasted);
        EXPECT_EQ(*pasted, true);
        EXPECT_TRUE(wait_until([&] { return field.text() == "the last result — ä"; }, 10s)) << field.text().value_or("?");
        EXPECT_EQ(clipboard_as(user.target), user.bytes) << "the user's clipboard is back after the repaste";
        EXPECT_TRUE(keys_down().empty());
    }
}

TEST_F(X11PasteTest, CtrlHeldPastTheLimitSendsNoPaste) {
    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    ASSERT_TRUE(field.set("keep me"));
    user_copies("user text", "UTF8_STRING");
    auto backup = infrastructure::clipboard::backup_clipboard(*service);
    // XTest presses keycodes, not symbols, so Control is first looked up in the server's current
    // keyboard map.
    const KeyCode ctrl = XKeysymToKeycode(probe_, XK_Control_L);
    XTestFakeKeyEvent(probe_, ctrl, True, CurrentTime);
    // The sync makes sure the server has handled the press before the paste looks at the keys.
    XSync(probe_, False);
    // Held for as long as the paste waits: only its own limit ends the wait.
    const auto outcome = infrastructure::clipboard::paste_result(service, "answer", false, 0, backup, target_now());
    // Released before the checks, so a failing check cannot leave Control down for later tests on
    // the same display.
    XTestFakeKeyEvent(probe_, ctrl, False, CurrentTime);
    XSync(probe_, False);
    EXPECT_EQ(outcome, PasteOutcome::KeysHeld);
    EXPECT_EQ(keys_held_notices, 1);
    EXPECT_EQ(field.text(), "keep me");
    // Unlike after a successful paste, the backup is not put back: the user can still paste the
    // answer by hand.
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "answer") << "the result stays on the clipboard";
    EXPECT_TRUE(keys_down().empty());
}

TEST_F(X11PasteTest, NoPasteIntoAWindowThatCameToTheFrontDuringTheRun) {
    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    ASSERT_TRUE(field.set("selected"));
    // The target is recorded while the text field is in front. The xterm activated next makes the
    // active window differ from it, as when the user switches windows during a run.
    const auto at_start = target_now();
    auto term = start_terminal("xterm", "qvx-other");
    ASSERT_TRUE(session_->activate(term.window));
    user_copies("user text", "UTF8_STRING");
    auto backup = infrastructure::clipboard::backup_clipboard(*service);
    EXPECT_EQ(infrastructure::clipboard::paste_result(service, "answer", false, 0, backup, at_start), PasteOutcome::WindowChanged);
    EXPECT_EQ(window_changed_notices, 1);
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "answer");
    // Both programs are checked: the answer must reach neither the window the run began in nor the
    // one now in front.
    EXPECT_EQ(field.text(), "selected");
    EXPECT_EQ(read_file(term.output), "");
}

TEST_F(X11PasteTest, CaptureAndPasteWithTheRussianGroupActive) {
    // Two layouts give two keyboard groups, us as 0 and ru as 1. With group 1 locked the letter
    // keys produce Cyrillic, so copy and paste must work without relying on the Latin group being
    // active.
    ASSERT_EQ(session_->run({"setxkbmap", "-layout", "us,ru"}).exit_code, 0);
    ASSERT_TRUE(XkbLockGroup(probe_, XkbUseCoreKbd, 1));
    XSync(probe_, False);
    // Asks the server for the effective group each time, so it shows both that the switch has
    // taken effect and that the paste left it alone.
    auto group = [] {
        XkbStateRec state;
        XkbGetState(probe_, XkbUseCoreKbd, &state);
        return static_cast<int>(state.group);
    };
    ASSERT_TRUE(wait_until([&] { return group() == 1; }, 30s));

    TextField field(*session_);
    ASSERT_TRUE(session_->activate(field.window()));
    ASSERT_TRUE(field.set("layout text"));
    user_copies("user text", "UTF8_STRING");
    // Taken before the capture, which may itself change the clipboard, so the paste has the user's
    // text to give back.
    auto backup = infrastructure::clipboard::backup_clipboard(*service);
    auto captured = infrastructure::clipboard::auto_copy_selection(*service, true, target_now());
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(*captured, "layout text");
    EXPECT_EQ(infrastructure::clipboard::paste_result(service, "ответ answer", false, 0, backup, target_now()),
              PasteOutcome::Pasted);
    EXPECT_TRUE(wait_until([&] { return field.text() == "ответ answer"; }, 10s)) << field.text().value_or("?");
    EXPECT_EQ(clipboard_as("UTF8_STRING"), "user text");
    EXPECT_EQ(group(), 1) << "the keyboard group is left as it was";
    EXPECT_TRUE(keys_down().empty());

    // The display is shared by the suite, so the first group and the single us layout are put back
    // for whichever test comes next.
    XkbLockGroup(probe_, XkbUseCoreKbd, 0);
    session_->run({"setxkbmap", "-layout", "us"});
}

}  // namespace
}  // namespace qvx::x11_test
