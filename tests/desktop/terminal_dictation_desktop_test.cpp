// Dictation into xterm, the terminal a paste reaches through PRIMARY and Shift+Insert: in the
// exclusive hotkey mode no byte of the chord reaches the terminal, however soon each next
// dictation starts, and the PRIMARY selection another program holds is the same afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dictation_harness.hpp"

namespace qvx::desktop_test {
namespace {

// Drives dictations into a terminal and judges them by the bytes that terminal received.
// open_raw_terminal() sets out_ and terminal_, so it has to run before a test reads typed() or
// activates the window. Each round then says something, presses the hotkey and polls typed() for
// the transcript of that call number. The byte file grows over the whole test, and the number in
// each transcript keeps a search from matching an earlier round.
class TerminalDictationDesktopTest : public DictationRoadTest {
protected:
    // A terminal in raw mode whose every input byte lands in a file.
    void open_raw_terminal() {
        out_ = harness_.home() / "xterm.out";
        // Raw mode passes each byte on unchanged and at once; a cooked terminal would turn a
        // carriage return into a newline and hold input back until a line ends.
        harness_.spawn({"xterm", "-T", "raw-term", "-geometry", "80x10+0+0", "-e", "sh", "-c",
                        "stty raw -echo; exec cat > '" + out_.string() + "'"},
                       "term.log");
        terminal_ = harness_.wait_for_window("^raw-term$");
        ASSERT_TRUE(terminal_) << harness_.diagnostics();
        // The shell opens the redirection only after stty has returned, so once the file exists
        // the terminal is already raw.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out_); }, 20s));
    }
    // Reads the whole file afresh on each call, so it can be polled; a file that cannot be opened
    // gives an empty string.
    std::string typed() const {
        std::ifstream in(out_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The input with bytes outside printable ASCII shown as <hex>, for the failure messages.
    std::string shown() const {
        std::string text;
        // Unsigned, so that byte 0x8d prints as <8d> and is not sign-extended to <ffffff8d>.
        for (unsigned char c : typed()) {
            if (c >= 0x20 && c < 0x7f) {
                text += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%02x>", c);
                text += hex;
            }
        }
        return text;
    }
    // The shell's exit code is that of xclip; a failed read gives an empty string, which a polling
    // caller simply tries again.
    std::string primary() {
        const std::filesystem::path file = harness_.home() / "primary.out";
        auto r = harness_.run_tool(
            {"sh", "-c", "xclip -selection primary -o -t UTF8_STRING > " + file.string() + " 2>/dev/null"}, 10s);
        if (r.exit_code != 0) return {};
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void use_exclusive_mode() {
        patch({{"hotkey_mode", "consume_native"}});
        // The log line, not the patch call, shows that the hotkey service runs in the new mode.
        ASSERT_TRUE(wait_until(
            [&] { return harness_.log_text().find("HotkeyService started (consume_native mode)") != std::string::npos; },
            20s))
            << harness_.diagnostics();
    }

    std::filesystem::path out_;
    std::optional<std::string> terminal_;
};

TEST_F(TerminalDictationDesktopTest, ExclusiveModeThreeDictationsEachStartedAsThePreviousLandsKeepTheChordOut) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(use_exclusive_mode());
    ASSERT_NO_FATAL_FAILURE(open_raw_terminal());
    ASSERT_TRUE(harness_.activate_window(*terminal_));
    // The first recording starts here and later ones at the end of the previous round, so each
    // round begins with a recording under way.
    ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("dictation " + std::to_string(n));
        ASSERT_TRUE(say("dictation number " + std::to_string(n)));
        press_dictation_hotkey();
        const std::string words = SpeechAnswerServer::transcript(n);
        // Polling every 5 ms starts the next dictation almost as soon as the text lands.
        ASSERT_TRUE(wait_until([&] { return typed().find(words) != std::string::npos; }, 60s, 5ms))
            << "the terminal got '" << shown() << "'\n" << harness_.diagnostics();
        if (n < 3) {
            ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();
        }
    }
    const std::string text = typed();
    const auto first = text.find(SpeechAnswerServer::transcript(1));
    const auto second = text.find(SpeechAnswerServer::transcript(2));
    const auto third = text.find(SpeechAnswerServer::transcript(3));
    // npos is the largest value, so rising order together with a third position that is not npos
    // proves that all three were found.
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << shown();
    // Ctrl+Alt+Shift+M reaches a terminal as U+008D (and its bare Ctrl+M as a carriage return).
    EXPECT_EQ(text.find("\xc2\x8d"), std::string::npos) << shown();
    EXPECT_EQ(text.find('\r'), std::string::npos) << shown();
    EXPECT_EQ(stt.calls(), 3);
}

TEST_F(TerminalDictationDesktopTest, ThePrimarySelectionAnotherProgramHoldsIsTheSameAfterDictationsIntoXterm) {
    SpeechAnswerServer stt;
    ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
    ASSERT_NO_FATAL_FAILURE(open_raw_terminal());
    const std::string selected = "the user's selected words — ü";
    const std::filesystem::path file = harness_.home() / "primary.in";
    // The temporary stream closes at the end of this statement, so xclip reads a complete file.
    std::ofstream(file, std::ios::binary) << selected;
    // With -quiet xclip stays in the foreground and goes on serving the selection.
    harness_.spawn({"xclip", "-quiet", "-selection", "primary", "-t", "UTF8_STRING", "-i", file.string()},
                   "xclip-primary.log");
    ASSERT_TRUE(wait_until([&] { return primary() == selected; }, 20s)) << "xclip did not take PRIMARY";

    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("dictation " + std::to_string(n));
        ASSERT_TRUE(harness_.activate_window(*terminal_));
        ASSERT_TRUE(start_dictation()) << harness_.diagnostics();
        ASSERT_TRUE(say("dictation number " + std::to_string(n)));
        press_dictation_hotkey();
        const std::string words = SpeechAnswerServer::transcript(n);
        ASSERT_TRUE(wait_until([&] { return typed().find(words) != std::string::npos; }, 60s))
            << "the terminal got '" << shown() << "'\n" << harness_.diagnostics();
        // Polled, because the text can reach the terminal before the selection is back.
        EXPECT_TRUE(wait_until([&] { return primary() == selected; }, 20s))
            << "PRIMARY holds '" << primary() << "'\n" << harness_.diagnostics();
    }
}

}  // namespace
}  // namespace qvx::desktop_test
