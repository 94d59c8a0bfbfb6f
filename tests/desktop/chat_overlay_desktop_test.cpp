// The chat overlay of the real program under Xvfb: the chat hotkey opens a chat at the
// cursor with the focus, a typed message gets the provider's answer, an attached .docx
// sends its text, and the conversation is there after a restart; an action shown as a
// chat puts its result in a result chat beside the cursor that Escape closes from another
// program; the result pop-up's "continue as chat" makes it a conversation; and pictures
// of the chat page in two looks at two scales, checked for cut-off texts and raw keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "road_fixture.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Page names handed to in_page to pick the overlay a script runs in. kChat also starts the file
// names of the pictures.
constexpr const char* kChat = "chat-overlay";
constexpr const char* kResultPage = "result-overlay";
// Plain words on purpose: the text goes unescaped into the document XML and is later searched for
// in dumped JSON, so it must hold nothing that XML or JSON would escape.
constexpr const char* kDocText = "Quarterly figures went up by eleven percent";

// ---- a .docx written as a stored (uncompressed) ZIP ----

std::uint32_t crc32_of(const std::string& data) {
    // The register starts as all ones and is inverted at the end, as ZIP's CRC-32 requires. Empty
    // data therefore gives ~0xFFFFFFFF = 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    // Reading the bytes as unsigned char keeps a byte above 0x7F from being sign-extended into the
    // upper bits of the register.
    for (unsigned char c : data) {
        crc ^= c;
        // One bit per round, lowest first. 0u - (crc & 1u) is a mask without a branch: 0 when the
        // low bit is clear, 0xFFFFFFFF when it is set, so the polynomial is mixed in just for a
        // set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the low 16 bits, low byte first as ZIP wants it, whatever the host's byte order; higher
// bits are dropped. 0x4b50 becomes the bytes 50 4b, which read "PK".
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so the four bytes come out little-endian as well: 0x04034b50 is written
// as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds the archive in two buffers in one pass: body collects a local header, name and data per
// entry, while directory collects the matching central records. The result is body, directory and
// end record in that order, which the stored offsets rely on. Sizes are written in 32 bits and
// name lengths and the entry count in 16, so this suits small archives.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body, directory;
    for (const auto& [name, data] : entries) {
        // Taken before the entry is appended, so it is the position of the entry's local header
        // from the start of the archive. The first entry gets 0, the second the full length of the
        // first one's header, name and data.
        const auto offset = static_cast<std::uint32_t>(body.size());
        const std::uint32_t crc = crc32_of(data);
        std::string local;
        put32(local, 0x04034b50);
        // Version 20, no flags, method 0 (stored), time 0, date 0x21. A ZIP date packs day, month
        // and years since 1980, so 0x21 = 1 * 32 + 1 is 1 January 1980; a plain 0 would mean month
        // 0 and day 0.
        put16(local, 20), put16(local, 0), put16(local, 0), put16(local, 0), put16(local, 0x21);
        // Stored data is not compressed, so the compressed and uncompressed sizes are the same
        // number.
        put32(local, crc), put32(local, data.size()), put32(local, data.size());
        put16(local, name.size()), put16(local, 0);
        body += local + name + data;
        // The central record repeats the checksum, sizes and name length of the local header, and
        // the two must agree. It adds the version that made the entry, comment length, disk
        // number, attributes and the offset of the local header.
        put32(directory, 0x02014b50);
        put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc), put32(directory, data.size()), put32(directory, data.size());
        put16(directory, name.size()), put16(directory, 0), put16(directory, 0), put16(directory, 0), put16(directory, 0);
        put32(directory, 0), put32(directory, offset);
        directory += name;
    }
    std::string end;
    put32(end, 0x06054b50);
    // Two disk numbers, then the entry count twice: on this disk and in total, equal for an
    // archive in one piece.
    put16(end, 0), put16(end, 0), put16(end, entries.size()), put16(end, entries.size());
    // The directory starts right after the entries, so its offset is body.size(). The closing 0 is
    // the length of the archive comment.
    put32(end, directory.size()), put32(end, body.size()), put16(end, 0);
    return body + directory + end;
}

// Writes a package of two parts: the content types and a document with one paragraph. The text is
// put into the XML as it stands, so callers must pass text without & or <.
void write_docx(const fs::path& path, const std::string& text) {
    const std::string types =
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
        R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
    const std::string document =
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
        "<w:body><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:body></w:document>";
    std::ofstream(path, std::ios::binary) << stored_zip({{"[Content_Types].xml", types}, {"word/document.xml", document}});
}

// ---- checks of a page ----

// Visible texts and labels that are locale keys rather than their texts.
const std::string kChatRawKeysScript = raw_keys_script("chat|label|overlay|error|tooltip|placeholder");

// Parts of the chat that spill sideways or out of the window.
constexpr const char* kChatOverflowScript = R"JS(
const out = [];
for (const e of document.querySelectorAll('#chat-overlay, .head, .composer, .main, .settings'))
  if (e.scrollWidth > e.clientWidth + 1) out.push((e.id || e.className) + ' ' + e.scrollWidth + '>' + e.clientWidth);
const box = document.getElementById('chat-overlay');
if (box && box.getBoundingClientRect().bottom > window.innerHeight + 1) out.push('box taller than the window');
const composer = document.querySelector('.composer');
if (composer && composer.getBoundingClientRect().bottom > window.innerHeight + 1) out.push('composer cut off');
return out;)JS";

// Options for a program whose file dialog is answered with docx. Null settings leave the home
// without a settings file.
HarnessOptions chat_options(const fs::path& docx, json settings) {
    HarnessOptions options{.session_bus = true, .keyring = true};
    options.extra_env = {"QVX_AUTOMATION_FILE_DIALOG=" + docx.string(), "QVX_WEB_ACCELERATION=always"};
    // The callback runs after this function has returned, so it holds its own copies of the path
    // and the settings; references would dangle.
    options.prepare_home = [docx, settings](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        if (!settings.is_null()) std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
        write_docx(docx, kDocText);
    };
    return options;
}

// The process id in the name keeps test processes running side by side off each other's file. The
// static makes the path the same for the tests of one process.
fs::path docx_path() {
    static const fs::path path = fs::temp_directory_path() / ("qvx-chat-" + std::to_string(::getpid()) + "-report.docx");
    return path;
}

// Drives the chat page by script through in_page and the window around it through X11 tools, so a
// test can check both what the page shows and where the window stands, what covers it and who has
// the keyboard.
class ChatDesktopTest : public ActionRoadTest {
protected:
    ChatDesktopTest() : ActionRoadTest(chat_options(docx_path(), json{{"setup_wizard_dismissed", true}})) {}

    // A failed ASSERT leaves just the function it stands in, so HasFatalFailure is asked after
    // each step that may fail. The chat page is awaited before a chat is opened, so the tests' own
    // waits do not include its loading.
    void SetUp() override {
        ActionRoadTest::SetUp();
        if (HasFatalFailure()) return;
        wait_for_overlay_prewarm();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([&] { return in_page(kChat, "return !!document.querySelector('#chat-overlay');") == true; },
                               kStartupTimeout))
            << "the chat page did not load\n" << harness_.diagnostics();
    }

    // The rendered texts of one role's messages in page order, trimmed. Rendering removes Markdown
    // marks: a message written with asterisks around a word reads back without them. A result that
    // is not an array gives an empty list, which lets a polling caller try again.
    std::vector<std::string> message_texts(const std::string& role) {
        json texts = in_page(kChat, "return Array.from(document.querySelectorAll('[data-testid=\"chat-message\"][data-role=\"" +
                                        role + "\"]')).map((e) => e.querySelector('.markdown, .plain').textContent.trim());");
        return texts.is_array() ? texts.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    // Compares whole texts, not parts of them, and looks at the full list, so an earlier answer
    // counts too.
    bool answer_shown(const std::string& text) {
        auto texts = message_texts("assistant");
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The client windows in the window manager's stacking order, bottom first, as decimal ids.
    std::vector<std::string> stacking_order() {
        // xprop prints the ids in hexadecimal, while the harness and field_id() use decimal
        // strings. stoul reads past the 0x and stops at the comma, so "0x1a00003, ..." becomes
        // "27262979"; the search then resumes behind that prefix.
        const std::string out = harness_.run_tool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).output;
        std::vector<std::string> ids;
        for (std::size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
            ids.push_back(std::to_string(std::stoul(out.substr(at), nullptr, 16)));
        return ids;
    }
    // Also false while the window has no such state yet, so a caller that wants to see the state
    // dropped must first know that the chat has been shown.
    bool kept_above(const std::string& window) {
        const std::string out = harness_.run_tool({"xprop", "-id", window, "_NET_WM_STATE"}).output;
        return out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }
    // Finds the connection by its display name; an empty string means there is none called
    // "Loopback".
    std::string connection_id() {
        auto list = harness_.invoke("get_connections");
        for (const auto& c : list.value)
            if (c["display_name"] == "Loopback") return c["connection_id"];
        return {};
    }
};

// One conversation is carried through the whole test: a typed message, a message with an
// attachment, then the saved history. The later counts (two requests, four messages) depend on
// nothing else being sent.
TEST_F(ChatDesktopTest, TheChatHotkeyOpensAChatThatTalksAttachesAndIsKeptAcrossARestartOnceTheSwitchIsOn) {
    AnswerServer server;
    set_up_action(server.endpoint());
    // At scale 1 the 800 x 600 chat fits beside the pointer without being moved.
    patch({{"chat_hotkey", "<ctrl>+<alt>+<shift>+j"}, {"chat_llm_connection_id", connection_id()},
           {"chat_overlay_scale", 1.0}});

    // The pointer decides where the chat opens. At 800 x 600 the window ends at 1060 and 740, so
    // it can stay exactly there; the checks below allow 3 pixels of difference.
    pointer_to(260, 140);
    harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+j"});
    const std::string chat = the_overlay();
    ASSERT_FALSE(chat.empty());
    auto g = harness_.window_geometry(chat).value_or(WindowGeometry{});
    EXPECT_NEAR(g.x, 260, 3);
    EXPECT_NEAR(g.y, 140, 3);
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == chat; }, 20s)) << "the chat has the focus";
    // The tool's output ends in a line break, which is cut off before the title is compared.
    std::string title = harness_.run_tool({"xdotool", "getwindowname", chat}).output;
    while (!title.empty() && (title.back() == '\n' || title.back() == ' ')) title.pop_back();
    EXPECT_EQ(title, "Chat");

    // Typed into the focused chat, sent with Enter.
    ASSERT_TRUE(wait_until([&] { return in_page(kChat, "return document.activeElement && document.activeElement.dataset.testid;") == "chat-input"; }, 20s));
    // xdotool types into whatever has the keyboard, which is why both the window and its input box
    // were awaited first.
    harness_.run_tool({"xdotool", "type", "--delay", "30", "hello chat"});
    harness_.run_tool({"xdotool", "key", "Return"});
    // The server numbers its answers, so "Corrected text #1" can come just from the first call.
    ASSERT_TRUE(wait_until([&] { return answer_shown(AnswerServer::answer(1)); }, 60s)) << harness_.diagnostics();
    EXPECT_EQ(message_texts("user"), std::vector<std::string>{"hello chat"});

    // The attach button's dialog answers with the .docx; its text goes with the next message. A real
    // dialog leaves the keyboard to a window behind when it closes: here a text field has it meanwhile,
    // and the typing after the attach still lands in the chat.
    open_field();
    // The field must really hold the keyboard before the attach. Otherwise the check that the chat
    // gets it back would pass without anything having happened.
    ASSERT_TRUE(wait_until([&] { return harness_.active_window() == field_id(); }, 20s));
    // Kept to compare at the end: if the typing went to the wrong window, it would show up here.
    const auto field_before = field_->text();
    // A click made by script sends no X11 input, so it does not itself move the keyboard back to
    // the chat.
    in_page(kChat, "document.querySelector('[data-testid=\"chat-attach\"]').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return in_page(kChat, "return document.querySelectorAll('[data-testid=\"chat-attachment\"]').length;") == 1; }, 30s))
        << harness_.diagnostics();
    // Two levels of focus are checked: the chat must be the active window, and inside its page the
    // input box must be the active element. Typing needs both.
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == chat; }, 20s)) << "the chat has the keyboard back";
    EXPECT_TRUE(wait_until([&] { return in_page(kChat, "return document.activeElement && document.activeElement.dataset.testid;") == "chat-input"; }, 20s));
    harness_.run_tool({"xdotool", "type", "--delay", "30", "summarise"});
    harness_.run_tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(wait_until([&] { return answer_shown(AnswerServer::answer(2)); }, 60s)) << harness_.diagnostics();
    auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The server appends bodies in order of arrival, so index 1 is the request with the
    // attachment.
    auto last = json::parse(bodies[1]);
    const auto& messages = last["messages"];
    ASSERT_GE(messages.size(), 3u);
    // Counted from the end, so a system message in front does not matter: user, assistant, user
    // puts "hello chat" at 3 - 3 = 0, and with a system message first it is at 4 - 3 = 1.
    EXPECT_EQ(messages[messages.size() - 3]["content"], "hello chat") << "the earlier conversation goes along";
    // Dumped to text so the search works whether the content is a plain string or a list of parts.
    const std::string sent = messages.back()["content"].dump();
    EXPECT_NE(sent.find("summarise"), std::string::npos);
    EXPECT_NE(sent.find(kDocText), std::string::npos) << sent;
    EXPECT_EQ(field_->text(), field_before) << "the typing reached the window behind";
    // No message text in the log.
    EXPECT_EQ(harness_.log_text().find(kDocText), std::string::npos);
    EXPECT_EQ(harness_.log_text().find("hello chat"), std::string::npos);

    // "Keep Chat History" in the chat's settings panel: the conversations so far are written at once,
    // and a restart of the program with the settings and files as left reads them back.
    const fs::path data = harness_.home() / ".quorvalentix";
    // Checked before the switch is touched, so the file found later must come from turning it on.
    EXPECT_FALSE(fs::exists(data / "chat_history.json")) << "kept before the switch was on";
    in_page(kChat, "document.querySelector('[data-testid=\"chat-settings\"]').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return in_page(kChat, "return !!document.querySelector('#chat-persist-history');") == true; }, 20s))
        << harness_.diagnostics();
    in_page(kChat, "document.querySelector('#chat-persist-history').click(); return true;");
    // A missing file reads as an empty string, so the wait below can poll before the files exist.
    const auto read_file = [](const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    std::string stored, settings_file;
    // Both files are read in the same round and left in the outer variables, so what the second
    // program gets is the very pair that met the condition.
    ASSERT_TRUE(wait_until(
        [&] {
            stored = read_file(data / "chat_history.json");
            settings_file = read_file(data / "settings.json");
            // Parsing without exceptions turns a missing or half-written file into a value that is
            // not an object. is_object() is asked before value(), which would throw on it, and the
            // wait goes on.
            const json settings = json::parse(settings_file, nullptr, false);
            return stored.find(kDocText) != std::string::npos && settings.is_object() &&
                   settings.value("chat_persist_history", false);
        },
        20s))
        << settings_file << "\n" << harness_.diagnostics();
    // The restart is played by a second harness whose home is filled with the two files just read.
    // The strings are captured by value for the later callback.
    DesktopHarness again(HarnessOptions{.session_bus = true, .keyring = false, .prepare_home = [stored, settings_file](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json") << settings_file;
        std::ofstream(home / ".quorvalentix" / "chat_history.json") << stored;
    }});
    again.start();
    auto listed = again.invoke("get_chat_conversations");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["title"], "hello chat");
    // Two questions and two answers; the title is the text of the first question.
    EXPECT_EQ(listed.value[0]["message_count"], 4);
    again.stop();
}

// Called from a program that has the keyboard, the chat comes up over it, not behind it, and
// stays there once it is no longer kept above every window.
TEST_F(ChatDesktopTest, TheChatHotkeyOverAProgramThatHasTheKeyboardOpensTheChatOnTopOfIt) {
    AnswerServer server;
    set_up_action(server.endpoint());
    patch({{"chat_hotkey", "<ctrl>+<alt>+<shift>+j"}, {"chat_llm_connection_id", connection_id()},
           {"chat_overlay_scale", 1.0}});
    open_field();
    ASSERT_TRUE(activate_field());
    auto field = harness_.window_geometry(field_id()).value_or(WindowGeometry{});
    // The pointer lies inside the field's window, so the chat opens overlapping it and the
    // stacking order decides which one is seen.
    pointer_to(field.x + 40, field.y + 30);
    harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+j"});
    const std::string chat = the_overlay();
    ASSERT_FALSE(chat.empty());
    // Both conditions are needed: a window that has not been raised yet also reads as not kept
    // above, so the log line proves that the showing has already taken place.
    ASSERT_TRUE(wait_until([&] {
        return harness_.log_text().find("Chat overlay shown at cursor") != std::string::npos && !kept_above(chat);
    }, 30s)) << harness_.diagnostics();
    const auto order = stacking_order();
    const auto chat_at = std::find(order.begin(), order.end(), chat);
    const auto field_at = std::find(order.begin(), order.end(), field_id());
    // Both windows must be found first. A missing chat would stand at end(), past the field, and
    // the comparison below would pass wrongly.
    ASSERT_NE(chat_at, order.end());
    ASSERT_NE(field_at, order.end());
    // The list runs from bottom to top, so a larger index is nearer the viewer: with main window,
    // field, chat the positions are 2 > 1.
    EXPECT_GT(chat_at - order.begin(), field_at - order.begin()) << "the chat opened behind the program it was called from";
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == chat; }, 20s)) << "the chat has the keyboard";
}

TEST_F(ChatDesktopTest, AChatActionShowsAResultChatThatEscapeClosesFromAnotherProgram) {
    AnswerServer server;
    // A duration of 120 seconds makes this a timed chat, yet is far longer than the 20 second wait
    // after Escape, so a chat that closes there was closed by the key.
    set_up_action(server.endpoint(), "overlay", "immediate",
                  {{"overlay_display_type", "chat"}, {"overlay_duration_secs", 120}});
    open_field();
    ASSERT_TRUE(field_->set("make this a chat"));
    ASSERT_TRUE(activate_field());
    auto field = harness_.window_geometry(field_id()).value_or(WindowGeometry{});
    // The cursor is over the field, the place where a chat opened plainly at the cursor would
    // cover the user's text.
    pointer_to(field.x + 40, field.y + 30);
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return answer_shown(AnswerServer::answer(1)); }, 60s)) << harness_.diagnostics();
    const std::string chat = the_overlay();
    auto g = harness_.window_geometry(chat).value_or(WindowGeometry{});
    // Two rectangles are apart when one lies wholly to one side of the other. Touching edges count
    // as apart: a field from 100 with width 400 and a chat at 500 give 500 >= 500.
    const bool apart = g.x >= field.x + field.width || g.x + g.width <= field.x || g.y >= field.y + field.height ||
                       g.y + g.height <= field.y;
    EXPECT_TRUE(apart) << "the result chat covers the program the user works in: chat " << g.x << "," << g.y << " "
                       << g.width << "x" << g.height << " field " << field.x << "," << field.y << " " << field.width
                       << "x" << field.height;
    EXPECT_EQ(message_texts("user"), std::vector<std::string>{"make this a chat"});
    EXPECT_EQ(in_page(kChat, "return !!document.querySelector('[data-testid=\"chat-countdown\"]');"), true);

    // From the text field, Escape closes the timed result chat.
    ASSERT_TRUE(activate_field());
    // The field is active, so the key has to close the chat without the chat having the keyboard.
    harness_.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 20s)) << harness_.diagnostics();
    EXPECT_EQ(harness_.active_window(), field_id());
}

TEST_F(ChatDesktopTest, ContinueAsChatTurnsTheResultPopUpIntoAConversation) {
    AnswerServer server;
    set_up_action(server.endpoint());
    patch({{"chat_llm_connection_id", connection_id()}});
    pointer_to(300, 200);
    // The command puts the text into the pop-up directly, with no hotkey or action run. Its
    // Markdown marks tell the rendered message from the raw title further down.
    auto shown = harness_.invoke("show_result_overlay", {{"text", "A **result** to discuss"}, {"position", "cursor"}, {"durationSecs", 0}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    ASSERT_TRUE(wait_until([&] { return in_page(kResultPage, "return !!document.querySelector('[data-testid=\"result-to-chat\"]');") == true; }, 20s));
    in_page(kResultPage, "document.querySelector('[data-testid=\"result-to-chat\"]').click(); return true;");
    // The message is compared as rendered, without asterisks, while the conversation's title below
    // keeps the text as it was given.
    ASSERT_TRUE(wait_until([&] { return answer_shown("A result to discuss"); }, 30s)) << harness_.diagnostics();
    const std::string chat = the_overlay();
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == chat; }, 20s));
    auto listed = harness_.invoke("get_chat_conversations");
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["title"], "A **result** to discuss");
}

TEST_F(ChatDesktopTest, ThePanelsChatButtonAndOpenInChatOpenTheChatAtItsSizeAndAResultChatGrowsToItsConversation) {
    AnswerServer server;
    set_up_action(server.endpoint());
    patch({{"chat_llm_connection_id", connection_id()}, {"chat_overlay_scale", 1.0}});
    PageDriver page(harness_);
    pointer_to(260, 140);
    ASSERT_TRUE(page.click_when_ready("#open-chat")) << page.text("body");
    const std::string chat = the_overlay();
    ASSERT_FALSE(chat.empty());
    auto g = harness_.window_geometry(chat).value_or(WindowGeometry{});
    EXPECT_NEAR(g.x, 260, 3);
    EXPECT_NEAR(g.y, 140, 3);
    EXPECT_EQ(g.width, 800);
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == chat; }, 20s)) << "the chat has the focus";
    // Hidden and awaited until no overlay is left, so the next the_overlay() cannot pick up this
    // window.
    ASSERT_TRUE(harness_.invoke("hide_chat_overlay").ok);
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 20s));

    // "Open in Chat" from a pop-up with a short answer to a long question opens the chat window at
    // its own size (800 x 600 at scale 1), not at the size of the pop-up.
    std::string question;
    // Sixty lines against a two-word answer: a window sized to the answer and one sized to the
    // conversation come out clearly different.
    for (int i = 1; i <= 60; ++i) question += "Line " + std::to_string(i) + " of the question\n";
    pointer_to(300, 100);
    auto converted = harness_.invoke("convert_popup_to_chat",
                                     {{"resultText", "Short answer"}, {"inputText", question}, {"connectionId", connection_id()}});
    ASSERT_TRUE(converted.ok) << converted.value.dump();
    ASSERT_TRUE(wait_until([&] { return answer_shown("Short answer"); }, 30s)) << harness_.diagnostics();
    const std::string opened = the_overlay();
    ASSERT_FALSE(opened.empty());
    // Declared outside the wait so the failure message can tell the last size seen.
    WindowGeometry size;
    EXPECT_TRUE(wait_until(
        [&] {
            // A window without geometry counts as 0 x 0, which fails the condition and keeps the
            // wait going. Together with the check after it, heights from 597 to 603 are accepted.
            size = harness_.window_geometry(opened).value_or(WindowGeometry{});
            return size.width == 800 && size.height >= 597;
        },
        30s))
        << "the chat opened at " << size.width << "x" << size.height << "\n" << harness_.diagnostics();
    EXPECT_LE(size.height, 603);
    ASSERT_TRUE(harness_.invoke("hide_chat_overlay").ok);
    ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 20s));

    // The same conversation as a result chat sized to the short answer: the conversation is taller,
    // so the window grows, up to 600 pixels at scale 1.
    auto listed = harness_.invoke("get_chat_conversations");
    ASSERT_TRUE(listed.ok && !listed.value.empty()) << listed.value.dump();
    // The sizing text is just the short answer while the conversation holds the sixty lines, so
    // the window has to grow to reach the height awaited below.
    ASSERT_TRUE(harness_.invoke("show_chat_overlay", {{"conversationId", listed.value[0]["id"]},
                                                      {"resultChatMode", true},
                                                      {"sizingText", "Short answer"}})
                    .ok);
    ASSERT_TRUE(wait_until([&] { return answer_shown("Short answer"); }, 30s)) << harness_.diagnostics();
    const std::string result_chat = the_overlay();
    ASSERT_FALSE(result_chat.empty());
    WindowGeometry grown;
    EXPECT_TRUE(wait_until(
        [&] {
            grown = harness_.window_geometry(result_chat).value_or(WindowGeometry{});
            return grown.height >= 597;
        },
        30s))
        << "the result chat stayed " << grown.width << "x" << grown.height << "\n" << harness_.diagnostics();
    EXPECT_LE(grown.height, 603);
}

// The regex helper from an action's editor: the chat opens on a conversation with the built-in regex
// prompt and sends the greeting; "Apply to action" under the answer fills the editor's two fields.
TEST_F(ChatDesktopTest, TheRegexHelperChatFillsThePatternOfTheActionEditorThatOpenedIt) {
    // The reply ignores the call number and has the form the page takes apart: a labelled code
    // block for the pattern and one for the replacement. With these, "10-20" would become "20-10".
    AnswerServer server(0ms, [](int) {
        return std::string("**Pattern:**\n```\n(\\d+)-(\\d+)\n```\n**Replacement:**\n```\n$2-$1\n```\n"
                           "**What it does:** swaps the two numbers.");
    });
    set_up_action(server.endpoint());
    patch({{"chat_llm_connection_id", connection_id()}});
    // A script that fails, for instance while the page is changing, gives null. That equals none
    // of the expected values, so the waits below simply try again.
    auto main_page = [&](const std::string& script) {
        try {
            return harness_.execute(script);
        } catch (const std::exception&) {
            return json();
        }
    };
    // Waits for the element and clicks it in the same script. The clicks below must keep their
    // order, since each leads to the view that holds the next control.
    auto click_when_there = [&](const std::string& id) {
        return wait_until([&] {
            return main_page("var e = document.getElementById('" + id + "'); if (!e) return false; e.click(); return true;") == true;
        }, 20s);
    };
    ASSERT_TRUE(click_when_there("open-settings"));
    ASSERT_TRUE(click_when_there("nav-actions"));
    ASSERT_TRUE(click_when_there("actions-category-transform"));
    ASSERT_TRUE(click_when_there("action-edit-default_remove_empty_lines"));
    ASSERT_TRUE(click_when_there("card-tab-content"));
    ASSERT_TRUE(click_when_there("card-regex-helper")) << harness_.diagnostics();

    ASSERT_FALSE(the_overlay().empty());
    // The button comes with the answer, so exactly one shows that the single reply has arrived and
    // was recognised as a pattern.
    ASSERT_TRUE(wait_until([&] { return in_page(kChat, "return document.querySelectorAll('[data-testid=\"chat-apply\"]').length;") == 1; }, 60s))
        << harness_.diagnostics();
    // Nothing was typed: the chat sent this greeting itself when the helper opened it.
    EXPECT_EQ(message_texts("user"), std::vector<std::string>{"Hi! I need help creating a regex pattern for a text transformation."});
    auto sent = json::parse(server.bodies().at(0));
    ASSERT_EQ(sent["messages"][0]["role"], "system");
    // The prompt must name the same label that the scripted reply uses.
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("**Replacement:**"), std::string::npos)
        << "the conversation carries the regex prompt";

    in_page(kChat, "document.querySelector('[data-testid=\"chat-apply\"]').click(); return true;");
    EXPECT_TRUE(wait_until([&] {
        // Both fields are joined into one string, so the wait ends when the two are right at the
        // same moment.
        return main_page("return document.getElementById('card-pattern').value + ' | ' + document.getElementById('card-replacement').value;") ==
               "(\\d+)-(\\d+) | $2-$1";
    }, 20s)) << main_page("return document.getElementById('card-pattern').value;");
    // The script returns null when the page has no error element, and nullptr compares equal to
    // that JSON null.
    EXPECT_EQ(in_page(kChat, "var e = document.querySelector('[data-testid=\"chat-error\"]'); return e ? e.textContent : null;"), nullptr);
}

// Takes four pictures, two looks at two scales, of one conversation made beforehand, so the
// pictures differ in look and size and not in content.
TEST_F(ChatDesktopTest, PicturesOfTheChatPageInTwoLooksAtTwoScales) {
    AnswerServer server(0ms, [](int) { return std::string("## Answer\n\nA **bold** word, `code` and a [link](https://example.com)."); });
    set_up_action(server.endpoint());
    patch({{"chat_llm_connection_id", connection_id()}});
    auto presets = harness_.invoke("get_theme_presets");
    ASSERT_TRUE(presets.ok);
    const char* env_dir = std::getenv("QVX_SCREENSHOT_DIR");
    // An empty variable counts as unset; the pictures then go to a folder under the current
    // directory.
    const fs::path dir = env_dir && *env_dir ? fs::path(env_dir) : fs::current_path() / "overlay-screenshots";
    fs::create_directories(dir);
    auto created = harness_.invoke("create_chat_conversation", {{"connectionId", connection_id()}});
    ASSERT_TRUE(created.ok);
    ASSERT_TRUE(harness_.invoke("send_chat_message", {{"conversationId", created.value["id"]}, {"content", "Tell me something"}}).ok);

    for (const std::string preset : {"aurora", "paper"}) {
        const json look = theme_look(presets.value, preset);
        ASSERT_TRUE(look.is_object()) << preset;
        for (double scale : {1.0, 1.5}) {
            SCOPED_TRACE(preset + " at " + std::to_string(scale));
            // Look and scale are set before the chat is shown, so it opens with them already in
            // place.
            patch({{"app", look}, {"chat_overlay_scale", scale}});
            pointer_to(20, 20);
            ASSERT_TRUE(harness_.invoke("show_chat_overlay", {{"conversationId", created.value["id"]}}).ok);
            const std::string window = the_overlay();
            // In front of the main window, with the pointer off it (no tooltip in the picture).
            harness_.activate_window(window);
            pointer_to(1279, 799);
            ASSERT_TRUE(wait_until(
                [&] {
                    // The heading is part of the same message, so the sentence is searched for and
                    // not compared whole. The list is checked for being empty before back() is
                    // used.
                    auto texts = message_texts("assistant");
                    return !texts.empty() && texts.back().find("A bold word, code and a link.") != std::string::npos;
                },
                30s));
            // The result is not checked: this gives the fonts time to load before the page is
            // measured and pictured.
            wait_until([&] { return in_page(kChat, "return document.fonts.status;") == "loaded"; }, 10s);
            EXPECT_EQ(in_page(kChat, kChatRawKeysScript), json::array());
            EXPECT_EQ(in_page(kChat, kChatOverflowScript), json::array());
            // The scale is written from fixed texts because std::to_string(1.5) would give
            // "1.500000". A name reads chat-overlay-paper-1.5.png.
            const fs::path file = dir / (std::string(kChat) + "-" + preset + "-" + (scale == 1.0 ? "1.0" : "1.5") + ".png");
            // The message box has the focus: its blinking caret would keep two pictures from matching.
            in_page(kChat, "document.documentElement.style.caretColor = 'transparent'; return true;");
            EXPECT_TRUE(capture_settled_window_png(harness_.display(), std::stoul(window), file, 30s).settled)
                << "the chat picture did not settle";
            // Each round closes its chat and waits until it is gone, so the next one opens anew
            // and the_overlay() finds the right window.
            ASSERT_TRUE(harness_.invoke("hide_chat_overlay").ok);
            ASSERT_TRUE(wait_until([&] { return harness_.overlay_windows().empty(); }, 10s));
        }
    }
    std::printf("[pictures] written to %s\n", dir.c_str());
}

}  // namespace
}  // namespace qvx::desktop_test
