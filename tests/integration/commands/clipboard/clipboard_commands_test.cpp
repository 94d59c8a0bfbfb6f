// The clipboard, window and shell commands on the whole program over the fakes,
// with the clipboard monitor running: what each command leaves on the clipboard,
// what reaches the preview and the history, and the commands' failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "commands/clipboard/clipboard_commands.hpp"
#include "commands/desktop/desktop_shell_commands.hpp"
#include "core/base64.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_desktop_shell.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "support/program_test.hpp"

namespace qvx::commands::clipboard {
namespace {

using json = nlohmann::ordered_json;
using platform::Selection;
namespace fs = std::filesystem;

// Waits for a condition of another thread's making (the monitor's), up to 30 s.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right if the system time is changed. The condition is
    // tested before the time, so it runs at least once, and one that turns true during the last
    // sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ClipboardCommands : public qvx::testing::ProgramTest {
protected:
    // The key sender is given the same clipboard and clock as the fakes beside it, so a pasted
    // chord can read what the program has just put there. Both pointers must be set before
    // complete_platform runs, since it hands on whatever they hold then.
    void SetUp() override {
        ProgramTest::SetUp();
        auto clock = shared_default_clock();
        clipboard = std::make_shared<platform::fake::FakeClipboard>(clock);
        keys = std::make_shared<platform::fake::FakeKeySender>(clock, clipboard);
    }
    // The folder override outlives a single test object, so it is dropped here after each test,
    // including one that stopped early, and not at the end of the test that sets it.
    void TearDown() override {
        desktop::set_resource_folder_for_tests(std::nullopt);
        ProgramTest::TearDown();
    }
    void complete_platform(platform::Platform& platform) override {
        platform.clipboard = clipboard;
        platform.keys = keys;
        platform.desktop = desktop;
        platform.shell = shell;
    }

    // A command's failure text and its result both arrive in the reply's value, and null means it
    // succeeded with nothing to return. A missing reply is a non-fatal failure that yields a
    // default Reply, so the callers can read value without a check.
    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    json preview() { return call("get_clipboard_preview").value; }
    // Gives nullopt both for an empty clipboard and for content without text. Tests that must tell
    // the two apart ask the fake for its content directly.
    std::optional<std::string> clipboard_text() {
        auto content = clipboard->content(Selection::Clipboard);
        return content ? content->text : std::nullopt;
    }
    // Keeps the order get_history answers in, which the tests expect to be newest first.
    std::vector<std::string> clipboard_history() {
        std::vector<std::string> out;
        for (const auto& entry : call("get_history").value)
            if (entry.value("entry_type", "") == "clipboard") out.push_back(entry.value("output_full", ""));
        return out;
    }
    // Counts over everything emitted so far, so the expected numbers are running totals and not
    // the events since the last step.
    std::size_t events(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : windows->emitted()) n += e.event == name;
        return n;
    }
    // Writes as another program would, past the commands, so only the monitor can bring the text
    // into the history.
    void foreign_copy(const std::string& text) {
        platform::ClipboardContent content;
        content.text = text;
        clipboard->foreign_write(Selection::Clipboard, content);
    }

    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::shared_ptr<platform::fake::FakeKeySender> keys;
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
    std::shared_ptr<platform::fake::FakeDesktopShell> shell = std::make_shared<platform::fake::FakeDesktopShell>();
};

// The lambda runs while start() has the program going. An ASSERT in it leaves only the lambda, so
// the exit code is still checked afterwards.
TEST_F(ClipboardCommands, TextWritesAndClearsAreOwnWritesTheHistoryLeavesOut) {
    windows->set_while_running([&] {
        // Before anything is copied, the welcome text is already on the clipboard. The count of 73
        // belongs to that text and must change along with it.
        EXPECT_EQ(preview(), (json{{"content_type", "text"},
                                   {"preview", std::string(infrastructure::clipboard::WELCOME_TEXT)},
                                   {"char_count", 73}}));
        foreign_copy("copied by the user");
        ASSERT_TRUE(eventually([&] { return clipboard_history().size() == 1; }));
        // The history entry and the event are awaited separately, since both come from the
        // monitor's side and neither is taken to imply the other. The comparison is exact, so a
        // surplus event would also fail, after the full wait.
        ASSERT_TRUE(eventually([&] { return events("clipboard-changed") == 1; }));

        EXPECT_EQ(call("write_clipboard", json{{"text", "from the page"}}).value, nullptr);
        EXPECT_EQ(clipboard_text(), "from the page");
        // Waiting until the preview shows this write keeps the clear from replacing it first, so
        // that both can count towards the total of 3 below.
        ASSERT_TRUE(eventually([&] { return preview().value("preview", "") == "from the page"; }));
        // This clear puts the welcome text back, while full_clear_clipboard further down leaves no
        // content at all.
        EXPECT_EQ(call("clear_clipboard").value, nullptr);
        EXPECT_EQ(clipboard_text(), std::string(infrastructure::clipboard::WELCOME_TEXT));
        // The three are the user's copy, the page's write and the clear: own writes are announced
        // as changes although the history leaves them out.
        ASSERT_TRUE(eventually([&] { return events("clipboard-changed") == 3; }));
        EXPECT_EQ(call("full_clear_clipboard").value, nullptr);
        EXPECT_EQ(clipboard->content(Selection::Clipboard), std::nullopt);
        ASSERT_TRUE(eventually([&] { return preview() == json{{"content_type", "empty"}}; }));

        foreign_copy("second user copy");
        ASSERT_TRUE(eventually([&] { return clipboard_history().size() == 2; }));
        EXPECT_EQ(clipboard_history(), (std::vector<std::string>{"second user copy", "copied by the user"}));
        // Two user copies were recorded, hence two events; the write and both clears between them
        // raised none.
        EXPECT_EQ(events("history-changed"), 2u);

        // paste_text borrows the clipboard and puts the user's copy back.
        EXPECT_EQ(call("paste_text", json{{"text", "typed"}}).value, nullptr);
        // Fatal because the next line indexes the first chord.
        ASSERT_EQ(keys->sent().size(), 1u);
        EXPECT_EQ(keys->sent()[0].chord, platform::KeyChord::CtrlV);
        // The last fetch shows what the paste delivered. The clipboard itself can't show it, as
        // the user's copy is back by the time the command replies.
        EXPECT_EQ(clipboard->fetched(Selection::Clipboard).back(), "typed");
        EXPECT_EQ(clipboard_text(), "second user copy");
        // Having nothing to repaste is answered with false, not a failure text, and the unchanged
        // chord count shows no key was sent.
        EXPECT_EQ(call("repaste_last_result").value, false) << "no result to repaste";
        EXPECT_EQ(keys->sent().size(), 1u);
        EXPECT_EQ(clipboard_history().size(), 2u) << "the program's own writes never enter the history";

        // Another program's copy is cleared too (taken over, then given up), and nothing is recorded for it.
        foreign_copy("third user copy");
        ASSERT_TRUE(eventually([&] { return clipboard_history().size() == 3; }));
        EXPECT_EQ(call("full_clear_clipboard").value, nullptr);
        EXPECT_EQ(clipboard->content(Selection::Clipboard), std::nullopt);
        ASSERT_TRUE(eventually([&] { return preview() == json{{"content_type", "empty"}}; }));
        foreign_copy("fourth user copy");
        ASSERT_TRUE(eventually([&] { return clipboard_history().size() == 4; }))
            << "the clears left no own write counted for the user's next copy";
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(ClipboardCommands, FileAndImageWritesCheckTheirInput) {
    const fs::path file = home.path() / "notes.txt";
    qvx::testing::write_file(file, "x");
    const std::string missing = (home.path() / "gone.txt").string();
    // The pixel buffer is 4 x 4 pixels of four RGBA bytes, 64 bytes in all.
    const std::string png = *infrastructure::documents::encode_png_rgba(std::string(4 * 4 * 4, '\x10'), 4, 4);
    windows->set_while_running([&] {
        EXPECT_EQ(call("write_clipboard_files", json{{"paths", json::array()}}).value, "No files provided");
        // One missing path refuses the whole list, even though the file before it exists, and the
        // text names the missing one.
        EXPECT_EQ(call("write_clipboard_files", json{{"paths", {file.string(), missing}}}).value,
                  "File not found: " + missing);
        EXPECT_EQ(clipboard->content(Selection::Clipboard)->text, std::string(infrastructure::clipboard::WELCOME_TEXT))
            << "a refused list leaves the clipboard";
        EXPECT_EQ(call("write_clipboard_files", json{{"paths", {file.string()}}}).value, nullptr);
        EXPECT_EQ(clipboard->content(Selection::Clipboard)->files, std::vector<std::string>{file.string()});

        // The last two rows sit on either side of the limit of 50 x 1024 x 1024 = 52,428,800
        // bytes. 69,905,068 characters stand for three quarters as many bytes, 52,428,801, one too
        // many. One character fewer comes to 52,428,800 rounded down, which passes, and is then
        // refused because its length is no multiple of four. Valid base64 that holds no image gets
        // a text of its own.
        const std::vector<std::pair<std::string, std::string>> refused{
            {"not base64!", "Invalid image data"},
            {"aGVsbG8", "Invalid image data"},  // unpadded
            {"data:image/png;base64," + base64_encode(png), "Invalid image data"},
            {base64_encode("hello"), "Failed to decode image for clipboard write"},
            {std::string(69'905'068, 'A'), "Image too large (50.0 MB, max 50 MB)"},
            {std::string(69'905'067, 'A'), "Invalid image data"},  // passes the size check
        };
        for (const auto& [base64, text] : refused)
            EXPECT_EQ(call("write_clipboard_image", json{{"imageBase64", base64}}).value, text) << text;
        EXPECT_EQ(call("write_clipboard_image", json{{"imageBase64", base64_encode(png)}, {"entryId", "none"}}).value,
                  nullptr);
        // The image must arrive byte for byte as it was sent.
        EXPECT_EQ(clipboard->content(Selection::Clipboard)->png, png);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(ClipboardCommands, WindowAndShellCommands) {
    auto put = [&](platform::WindowId id, std::int64_t pid, std::string exe, std::string title) {
        platform::DesktopWindow w;
        w.id = id;
        w.pid = pid;
        w.executable = std::move(exe);
        w.title = std::move(title);
        w.mapped = true;
        desktop->put_window(w);
    };
    // Window 4 differs from window 1 only in the case of its program name, so the two are listed
    // once, in the spelling met first.
    put(1, 101, "Code", "editor");
    put(2, 102, "firefox-esr", "web");
    put(3, 103, "xterm", "");  // untitled: not listed
    put(4, 104, "code", "second editor");
    qvx::testing::TempDir resources_root;
    const auto resources = resources_root.path() / "Programs #2 & more";  // a path an address must encode
    std::filesystem::create_directories(resources);
    desktop::set_resource_folder_for_tests(resources);
    windows->set_while_running([&] {
        EXPECT_EQ(call("get_running_window_apps").value, (json{"Code", "firefox-esr"}));
        // The file is looked for at each call, so the same command succeeds once the page has been
        // written.
        EXPECT_EQ(call("open_licenses_page").value, "License file not found");
        qvx::testing::write_file(resources / "third-party-licenses.html", "<html></html>");
        EXPECT_EQ(call("open_licenses_page").value, nullptr);
        for (const char* command : {"set_appimage_desktop_integration", "set_gnome_hotkey_bridge"})
            EXPECT_EQ(call(command, json{{"enabled", true}}).value, "Not available on this platform.") << command;
        EXPECT_EQ(call("hand_focus_back_after_step_aside").value, nullptr);
        EXPECT_EQ(call("overlay_escape").value, nullptr);
    });
    EXPECT_EQ(start(), 0);
    // Just one call: the refused attempt never reached the shell.
    ASSERT_EQ(shell->calls().size(), 1u);
    // Left as it is, the # would start a fragment and cut the path short. The temporary root is
    // put in unencoded, so this expects a root without characters that need encoding.
    EXPECT_EQ(shell->calls()[0].target,
              "file://" + resources_root.path().string() + "/Programs%20%232%20%26%20more/third-party-licenses.html");
}

// Calls the function directly, without a program. The path is cut to Code.exe, and "code" then
// counts as its duplicate, since case and the .exe ending don't matter. " Notepad.exe" matches the
// exclusion "notepad" despite its space, the blank exclusion drops nothing, and the result is
// sorted.
TEST(RunningWindowApps, PathsAreCutDuplicatesAndExcludedProgramsDropped) {
    EXPECT_EQ(desktop::running_window_apps({"C:\\Program Files\\Code\\Code.exe", "code", " Notepad.exe", "zed", "Alacritty"},
                                  {"notepad", " "}),
              (std::vector<std::string>{"Alacritty", "Code.exe", "zed"}));
}

}  // namespace
}  // namespace qvx::commands::clipboard
