// The X11 clipboard against xclip as the other program, under a private Xvfb:
// what we own is read back byte-identical in every format, 20 MiB go both ways
// (INCR), an owner that never answers reads as busy, and the change counter
// moves on another program's copy but not on a read.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <random>

#include "infrastructure/clipboard/clipboard.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "x11_session.hpp"

namespace qvx::x11_test {
namespace {

namespace fs = std::filesystem;
using platform::ClipboardContent;
using platform::ClipboardFormat;
using platform::ReadStatus;
using platform::Selection;

// The fixed seed makes the bytes the same on every run, so a failing comparison can be repeated.
// Each byte is the low eight bits of one generator output, so NULs and line breaks turn up too and
// a text-mode copy would show.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Builds the PNG signature, the start of an IHDR chunk and n filler bytes, n + 24 in all. The
// chunk holds NULs, so its length of 16 is given explicitly; without it the string would end at
// the first one. Width and height are both 0x10, the 16 that the image test reads back. The filler
// is no image data, so this serves only code that reads the header.
std::string fake_png(std::size_t n) {
    return "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10", 16) + random_bytes(n, 7);
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// caller starts xclip on it.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One X session serves the whole suite, while each test opens its own clipboard connection. The
// server's selections outlive a test, so a test first sets the owner it needs and doesn't count on
// an empty clipboard.
class X11ClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new X11Session(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override { open_clipboard(platform::linux_x11::X11ClipboardOptions{}.read_timeout); }

    // SetUp calls this with the default timeout, and a test may call it again for a longer one.
    // The service is pointed at the same object, so the direct calls and the service helpers in a
    // test see one clipboard.
    void open_clipboard(std::chrono::milliseconds read_timeout) {
        platform::linux_x11::X11ClipboardOptions options;
        // The options hold only a pointer here; it stays valid because the session owns the string
        // and outlives the call.
        options.display_name = session_->display().c_str();
        options.read_timeout = read_timeout;
        clipboard.reset();
        clipboard = platform::linux_x11::make_x11_clipboard(options);
        ASSERT_TRUE(clipboard);
        service.clipboard = clipboard;
    }

    // xclip's output for the target of the selection, into a file (binary-safe).
    std::string xclip_out(const std::string& target, const std::string& selection = "clipboard") {
        const auto out = session_->dir() / "xclip.out";
        // The target is quoted for the shell, since the semicolon in text/plain;charset=utf-8
        // would otherwise end the command. The redirection replaces the file's content, so each
        // call returns only its own transfer.
        auto r = session_->run({"sh", "-c", "xclip -selection " + selection + " -o -t '" + target + "' > " + out.string()},
                               60s);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return read_file(out);
    }

    // Another program owns the clipboard with this file's bytes as `target`, until it loses it.
    void xclip_in(const fs::path& file, const std::string& target) {
        // Read before xclip starts: a count taken afterwards could already include its copy, and
        // the wait would then run out.
        const auto before = clipboard->change_count();
        // With -quiet xclip stays in the foreground and goes on answering requests, which it must
        // do because X11 keeps the data with the owner and not in the server.
        session_->spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()}, "xclip-in.log");
        ASSERT_TRUE(clipboard->wait_for_change(before, 20s)) << "xclip did not take the clipboard";
    }

    static X11Session* session_;
    std::shared_ptr<platform::Clipboard> clipboard;
    infrastructure::clipboard::ClipboardService service;
};

X11Session* X11ClipboardTest::session_ = nullptr;

TEST_F(X11ClipboardTest, WhatWeOwnReadsBackByteIdenticalInEveryFormat) {
    ClipboardContent content;
    content.text = "Grüße — 日本語 \xF0\x9F\x98\x80\nline two";
    content.html = "<p>Grüße <b>bold</b></p>";
    content.png = fake_png(5000);
    content.files = {"/tmp/a file.txt", "/tmp/ü/b%c.png"};
    ASSERT_TRUE(clipboard->write(Selection::Clipboard, content));
    EXPECT_TRUE(clipboard->owns(Selection::Clipboard));

    EXPECT_EQ(xclip_out("UTF8_STRING"), *content.text);
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), *content.text);
    EXPECT_EQ(xclip_out("text/html"), *content.html);
    EXPECT_EQ(xclip_out("image/png"), *content.png);
    const std::string uris = xclip_out("text/uri-list");
    // The space becomes %20, ü its two UTF-8 bytes %C3%BC, and the percent sign %25, so that a
    // name holding "%c" is not taken for an escape when decoded.
    EXPECT_EQ(uris, "file:///tmp/a%20file.txt\r\nfile:///tmp/%C3%BC/b%25c.png\r\n");
    EXPECT_EQ(platform::linux_x11::parse_file_uri_list(uris), content.files);
    EXPECT_EQ(platform::linux_x11::parse_file_uri_list(xclip_out("x-special/gnome-copied-files")), content.files);
    // STRING is Latin-1, so the Japanese characters and the emoji can't survive in it; the
    // expected value has question marks in their place.
    EXPECT_EQ(xclip_out("STRING"), platform::linux_x11::utf8_to_latin1(*content.text));

    const std::string targets = xclip_out("TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/html", "image/png", "text/uri-list"})
        EXPECT_NE(targets.find(t), std::string::npos) << t;
    EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos) << "no exclusion unless asked";

    content.exclude_from_history = true;
    ASSERT_TRUE(clipboard->write(Selection::Clipboard, content));
    EXPECT_NE(xclip_out("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
    EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");

    // Only the text is set for PRIMARY, and the last check asks CLIPBOARD again to show that its
    // content was not replaced.
    ClipboardContent primary;
    primary.text = "the selection";
    ASSERT_TRUE(clipboard->write(Selection::Primary, primary));
    EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "the selection");
    EXPECT_EQ(xclip_out("UTF8_STRING"), *content.text) << "PRIMARY and CLIPBOARD are apart";
}

TEST_F(X11ClipboardTest, ForeignFormatsReadBackAsTheyWereGiven) {
    const auto dir = session_->dir();
    const std::string text = "from xclip — ü";
    write_file(dir / "text", text);
    xclip_in(dir / "text", "UTF8_STRING");
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(service), text);
    // The read alone doesn't prove where the text came from; this shows that xclip has taken the
    // ownership.
    EXPECT_FALSE(clipboard->owns(Selection::Clipboard));

    write_file(dir / "html", "<i>x</i>");
    xclip_in(dir / "html", "text/html");
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_html(service), "<i>x</i>");
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(service), "") << "no text target offered: the empty text";

    // Browsers give text/html as UTF-16 with a byte-order mark.
    write_file(dir / "html16", std::string("\xFF\xFE<\0b\0>\0\xE9\0<\0/\0b\0>\0=\xD8\0\xDE", 22));
    xclip_in(dir / "html16", "text/html");
    // The 22 bytes are the mark and ten little-endian units. The last two, D83D and DE00, are a
    // surrogate pair that must be joined to U+1F600, which is F0 9F 98 80 in UTF-8.
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_html(service), "<b>é</b>\xF0\x9F\x98\x80");

    // The list has a comment line, which must be dropped, and an escaped space, which must come
    // back as a plain one.
    write_file(dir / "uris", "# comment\r\nfile:///tmp/x%20y\r\nfile:///etc/hosts\r\n");
    xclip_in(dir / "uris", "text/uri-list");
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_file_paths(service), (std::vector<std::string>{"/tmp/x y", "/etc/hosts"}));
}

TEST_F(X11ClipboardTest, TwentyMebibytesGoBothWaysInPieces) {
    // The transfer is what is tested here, not how fast a loaded machine answers: a long wait for each
    // answer only keeps a broken transfer from hanging.
    open_clipboard(10s);
    const std::string png = fake_png(20u << 20);
    ClipboardContent content;
    content.png = png;
    ASSERT_TRUE(clipboard->write(Selection::Clipboard, content));
    // Taken after the write and before xclip asks, so the wait below can only be met by a request
    // served in between.
    const auto served = clipboard->requests_served(Selection::Clipboard);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a mismatch.
    EXPECT_TRUE(xclip_out("image/png") == png) << "xclip got what we own";
    EXPECT_TRUE(clipboard->wait_for_request(Selection::Clipboard, served, 30s)) << "the transfer counts as served";

    // The same seed gives the same bytes as before, so eight of them are changed, past the 24-byte
    // header and without altering the size. Reading back our own earlier image would therefore
    // fail the comparison.
    const std::string other = fake_png(20u << 20).replace(100, 8, "otherpng");
    write_file(session_->dir() / "big.png", other);
    xclip_in(session_->dir() / "big.png", "image/png");
    auto image = infrastructure::clipboard::read_clipboard_image(service);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->png == other) << "we read what xclip owns, " << image->png.size() << " bytes";
    EXPECT_EQ(image->width, 16u);
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersReadsAsBusy) {
    // A bare Xlib connection stands for the other program: it takes the selection, but no loop
    // here reads its events, so requests for the data stay unanswered.
    Display* silent = XOpenDisplay(session_->display().c_str());
    ASSERT_TRUE(silent);
    Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    const auto before = clipboard->change_count();
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
    // Xlib buffers requests, so without this the ownership request might not leave the process.
    XSync(silent, False);  // owns the clipboard and never reads an event again
    ASSERT_TRUE(clipboard->wait_for_change(before, 10s));

    EXPECT_EQ(clipboard->read(Selection::Clipboard, ClipboardFormat::Text).status, ReadStatus::Busy);
    // No value means the text could not be had, unlike the empty string for an owner that offers
    // no text. The next helper folds both into the empty string.
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(service), std::nullopt) << "busy after every try";
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text_or_empty(service), "");
    // Closing the connection destroys the window and with it the ownership, so the silent owner
    // doesn't stay for later tests.
    XCloseDisplay(silent);
}

TEST_F(X11ClipboardTest, TheCounterMovesOnAForeignCopyAndNotOnARead) {
    write_file(session_->dir() / "one", "one");
    xclip_in(session_->dir() / "one", "UTF8_STRING");
    const auto before = clipboard->change_count();
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(service), "one");
    EXPECT_EQ(infrastructure::clipboard::read_clipboard_text(service), "one");
    // The wait leaves time for a late notification; comparing the counts at once could pass before
    // it arrived.
    EXPECT_FALSE(clipboard->wait_for_change(before, 300ms)) << "reads are no changes";
    EXPECT_EQ(clipboard->change_count(), before);

    write_file(session_->dir() / "two", "two");
    xclip_in(session_->dir() / "two", "UTF8_STRING");
    // Only growth is required, not a step of exactly one.
    EXPECT_GT(clipboard->change_count(), before);
}

// These are plain string conversions, so no fixture and no X server are needed.
TEST(FileUriList, EncodesAndDecodesPaths) {
    using platform::linux_x11::file_uri_list;
    using platform::linux_x11::parse_file_uri_list;
    // Each path holds something a URI can't carry as it is: a space and a fragment sign, a
    // non-ASCII letter, and a percent sign that looks like the start of an escape.
    const std::vector<std::string> paths{"/a b/c#d", "/ü", "/x%y"};
    EXPECT_EQ(parse_file_uri_list(file_uri_list(paths)), paths);
    // The leading "copy" is the action line of the GNOME format and no path. An empty host and
    // localhost both mean this machine; a file on another host and an http address have no local
    // path and are left out.
    EXPECT_EQ(parse_file_uri_list("copy\nfile:///one\nfile://localhost/two\nfile://elsewhere/three\nhttp://x/y\n"),
              (std::vector<std::string>{"/one", "/two"}));
    EXPECT_EQ(platform::linux_x11::latin1_to_utf8("\xFC"), "ü");
    // A character outside Latin-1 gives one question mark, not one for each of its three UTF-8
    // bytes.
    EXPECT_EQ(platform::linux_x11::utf8_to_latin1("ü日"), "\xFC?");
}

}  // namespace
}  // namespace qvx::x11_test
