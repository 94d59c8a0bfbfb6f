// The prompt library through the real program: its hotkey over a GTK text field opens
// the overlay at the pointer while the field keeps the focus, a quick prompt picked with
// the mouse runs on the field's selection and its answer replaces it, a click into the
// search makes the overlay take the keyboard and Escape gives it back, the tray item
// opens the same overlay, an edited user prompt is still there after a restart, a strip
// phrase added on the Phrases screen is gone from the next answer, and the middle button
// pastes the selection as it does everywhere else on X11. Pictures of the overlay and
// the Phrases screen in two looks at two scales.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "road_fixture.hpp"
#include "speech_answer_server.hpp"
#include "support/speech_wav.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test::prompt_library {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRoute = "prompt-overlay";
constexpr const char* kQuickLabel = "Make it loud";

class PromptLibraryDesktopTest : public ActionRoadTest {
protected:
    void SetUp() override {
        ActionRoadTest::SetUp();
        if (HasFatalFailure()) return;
        wait_for_overlay_page(harness_);
    }

    // The overlay's page loads with the pre-warm; a show sent before it listens is only seen on a retry.
    static void wait_for_overlay_page(DesktopHarness& harness) {
        ASSERT_TRUE(wait_until(
            [&] { return harness.log_text().find("Overlay windows pre-warmed") != std::string::npos; }, kStartupTimeout))
            << harness.diagnostics();
        ASSERT_TRUE(wait_until(
            [&] {
                return in_page(harness, "return document.readyState === 'complete' && "
                                        "!!document.querySelector('.overlay-box');") == true;
            },
            kStartupTimeout))
            << harness.diagnostics();
    }

    static json in_page(DesktopHarness& harness, const std::string& script) {
        try {
            return harness.execute_in_page(kRoute, script);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    json in_page(const std::string& script) { return in_page(harness_, script); }

    // A connection to the loopback server as the prompt bar's (and so the quick prompts') connection,
    // with one quick prompt that pastes on a left click, and the quick prompts shown in the library.
    void set_up_quick_prompt(const std::string& endpoint) {
        json record = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"}, {"capabilities", {"llm"}},
                       {"model_id", "loop-model"},   {"endpoint_url", endpoint}};
        auto created = harness_.invoke("create_connection", {{"connection", record}});
        ASSERT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.value["connection_id"];
        auto saved = harness_.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kLoopbackKey}}}});
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        json prompt = {{"id", "qp-loud"},        {"label", kQuickLabel},         {"description", ""},
                       {"prompt_text", "Rewrite the text in capitals"},            {"is_default", false},
                       {"enabled", true},        {"for_content_type", "text_general"}, {"left_action", "execute_paste"},
                       {"right_action", "execute_copy"}};
        auto quick = harness_.invoke("update_quick_prompts", {{"prompts", json::array({prompt})}});
        ASSERT_TRUE(quick.ok) << quick.value.dump();
        patch({{"promptbar_llm_connection_id", id}, {"prompt_library_show_quick_prompts", true}});
    }

    bool page_has(const std::string& selector) {
        return in_page("return document.querySelector('" + selector + "') !== null;") == true;
    }
    // Where an element of the overlay's page lies on the screen.
    std::pair<int, int> screen_centre_of(const std::string& window, const std::string& selector) {
        auto g = harness_.window_geometry(window).value_or(WindowGeometry{});
        json box = in_page("const r = document.querySelector('" + selector +
                           "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
        if (!box.is_array()) return {g.x + g.width / 2, g.y + g.height / 2};
        return {g.x + static_cast<int>(box[0].get<double>()), g.y + static_cast<int>(box[1].get<double>())};
    }
    void click(const std::string& window, const std::string& selector) {
        ASSERT_TRUE(wait_until([&] { return page_has(selector); }, 15s)) << selector << "\n" << harness_.diagnostics();
        auto [x, y] = screen_centre_of(window, selector);
        harness_.run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
    void keys(const std::string& chord) { harness_.run_tool({"xdotool", "key", "--clearmodifiers", chord}); }
    void press_library_hotkey() { keys("ctrl+shift+alt+b"); }
    // The page's "show-window", which the native side answers by showing and focusing the main window.
    void bring_main_window_forward() {
        harness_.execute("window.qvx.emit('show-window', ''); return true;");
        ASSERT_TRUE(wait_until([&] { return harness_.visible_windows("^Quorvalentix$").size() == 1; }, 10s));
    }

    // The tray's "Prompt Library" item, clicked through the menu the tray icon exports on the bus.
    void click_tray_item(const std::string& label) {
        const std::string name = harness_.bus_name_of(harness_.program_pid());
        ASSERT_FALSE(name.empty());
        const std::string menu = "/org/ayatana/NotificationItem/quorvalentix_main/Menu";
        std::smatch item;
        std::string layout;
        ASSERT_TRUE(wait_until(
            [&] {
                layout = harness_.run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path", menu,
                                            "--method", "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []"})
                             .output;
                return std::regex_search(layout, item, std::regex("\\(([0-9]+), \\{[^}]*'label': <'" + label + "'>"));
            },
            15s))
            << layout;
        auto r = harness_.run_tool({"gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                                    "com.canonical.dbusmenu.Event", item[1].str(), "clicked", "<int32 0>", "0"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    // The field with this text, all of it selected, in front, and the pointer over it.
    std::pair<int, int> field_in_front(const std::string& text) {
        EXPECT_TRUE(field_->set(text));
        EXPECT_TRUE(activate_field());
        auto g = harness_.window_geometry(field_id()).value_or(WindowGeometry{});
        const int x = g.x + 60, y = g.y + 40;
        pointer_to(x, y);
        return {x, y};
    }
};

TEST_F(PromptLibraryDesktopTest, TheHotkeyOpensItAtThePointerAndAQuickPromptRunsOnTheFieldsSelection) {
    AnswerServer server(0ms, [](int n) { return "MAKE THIS LOUD #" + std::to_string(n); });
    set_up_quick_prompt(server.endpoint());
    open_field();
    const auto [px, py] = field_in_front("make this loud");
    const std::string field = field_id();

    press_library_hotkey();
    const std::string overlay = the_overlay();
    ASSERT_FALSE(overlay.empty());
    auto g = harness_.window_geometry(overlay).value_or(WindowGeometry{});
    EXPECT_NEAR(g.x, px, 2);
    EXPECT_NEAR(g.y, py, 2);
    EXPECT_EQ(g.width, 588);  // 420 at the default scale of 1.4
    EXPECT_EQ(harness_.active_window(), field) << "the overlay took the focus";

    // Clicking into the overlay to pick leaves the focus with the field.
    click(overlay, "[data-testid=\"pl-tab-quick\"]");
    ASSERT_TRUE(wait_until([&] { return in_page("return document.querySelector('[data-testid=\"pl-row\"]')?.dataset.key;") ==
                                        "quick:qp-loud"; },
                           10s));
    EXPECT_EQ(harness_.active_window(), field);
    click(overlay, "[data-testid=\"pl-pick\"]");

    EXPECT_TRUE(wait_until([&] { return field_->text() == "MAKE THIS LOUD #1"; }, 30s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_NE(server.bodies()[0].find("make this loud"), std::string::npos) << server.bodies()[0];
    EXPECT_NE(server.bodies()[0].find("Rewrite the text in capitals"), std::string::npos) << server.bodies()[0];
    EXPECT_TRUE(no_overlay_within(10s));
    EXPECT_EQ(harness_.active_window(), field);
}

// The road that once in a few tries copied nothing: a prompt added and saved in the overlay,
// the search cleared and typed anew (the overlay holds the keyboard), then ▷. Every run must
// copy the field's selection, send it and put the answer in its place.
TEST_F(PromptLibraryDesktopTest, TwentyRunsInARowFromASearchEachSendTheFieldsSelection) {
    AnswerServer server(0ms, [](int n) { return "ANSWER #" + std::to_string(n); });
    set_up_quick_prompt(server.endpoint());
    open_field();
    const std::string field = field_id();
    const std::string run_button = "[data-testid=\"pl-row\"][data-category=\"user\"] [data-testid=\"pl-run\"]";
    const auto typed = [&](const std::string& selector, const std::string& text) {
        click(harness_.overlay_windows().at(0), selector);
        EXPECT_TRUE(wait_until([&] { return harness_.active_window() == harness_.overlay_windows().at(0); }, 10s));
        keys("ctrl+a");
        keys("BackSpace");
        harness_.run_tool({"xdotool", "type", "--delay", "20", text});
        return wait_until([&] { return in_page("return document.querySelector('" + selector + "').value;") == text; }, 10s);
    };
    constexpr int kRuns = 20;
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string selection = "words of run " + std::to_string(run);
        field_in_front(selection);
        press_library_hotkey();
        const std::string overlay = the_overlay();
        ASSERT_FALSE(overlay.empty());
        ASSERT_EQ(harness_.active_window(), field);
        if (run == 1) {
            click(overlay, "[data-testid=\"pl-add\"]");
            ASSERT_TRUE(typed("#pl-edit-label", "Shout it"));
            ASSERT_TRUE(typed("#pl-edit-text", "Answer in capitals"));
            click(overlay, "[data-testid=\"pl-edit-save\"]");
            ASSERT_TRUE(wait_until([&] { return page_has("#pl-search"); }, 10s));
            ASSERT_TRUE(typed("#pl-search", "notes"));
        }
        // A new search over the last one, typed in the overlay.
        ASSERT_TRUE(typed("#pl-search", "shout"));
        ASSERT_TRUE(wait_until([&] { return in_page("return document.querySelectorAll('" + run_button + "').length;") == 1; },
                               10s))
            << in_page("return document.querySelector('[data-testid=\"pl-list\"]').textContent;").dump();
        click(overlay, run_button);

        const std::string answer = "ANSWER #" + std::to_string(run);
        ASSERT_TRUE(wait_until([&] { return field_->text() == answer; }, 30s))
            << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
        const auto bodies = server.bodies();
        ASSERT_EQ(bodies.size(), static_cast<std::size_t>(run));
        EXPECT_NE(bodies.back().find(selection), std::string::npos) << bodies.back();
        EXPECT_NE(bodies.back().find("Answer in capitals"), std::string::npos) << bodies.back();
        ASSERT_TRUE(no_overlay_within(10s));
    }
}

// An audio file copied in the file manager: the overlay offers the audio quick prompts, and
// "Transcribe" (its right-click: the answer to the clipboard) sends the file to the speech
// connection and leaves the transcript on the clipboard.
TEST_F(PromptLibraryDesktopTest, AQuickPromptOnACopiedAudioFileGivesItsTranscript) {
    SpeechAnswerServer stt;
    json record = {{"display_name", "Loopback speech"}, {"provider_id", "localai"}, {"capabilities", {"stt"}},
                   {"model_id", "whisper-1"},           {"endpoint_url", stt.endpoint()}};
    auto created = harness_.invoke("create_connection", {{"connection", record}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value["connection_id"];
    auto saved = harness_.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kSpeechServerKey}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    patch({{"promptbar_stt_connection_id", id}, {"prompt_library_show_quick_prompts", true}});

    const fs::path memo = harness_.home() / "voice memo.wav";
    std::ofstream(memo, std::ios::binary) << qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(1600, 16000), 16000);
    user_copies("file://" + std::string(harness_.home()) + "/voice%20memo.wav\r\n", "text/uri-list");
    ASSERT_TRUE(wait_until([&] { return harness_.invoke("get_clipboard_preview").value["content_type"] == "audio"; }, 30s))
        << harness_.invoke("get_clipboard_preview").value.dump();

    pointer_to(200, 150);
    press_library_hotkey();
    const std::string overlay = the_overlay();
    ASSERT_FALSE(overlay.empty());
    click(overlay, "[data-testid=\"pl-tab-quick\"]");
    const std::string row = "[data-key=\"quick:qp-audio-transcribe\"] [data-testid=\"pl-pick\"]";
    ASSERT_TRUE(wait_until([&] { return page_has(row); }, 15s)) << harness_.diagnostics();
    in_page("document.querySelector('" + row + "').scrollIntoView({block: 'center'}); return true;");
    auto [x, y] = screen_centre_of(overlay, row);
    harness_.run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"});

    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == SpeechAnswerServer::transcript(1); }, 60s))
        << "the clipboard holds '" << clipboard_as("UTF8_STRING") << "'\n" << harness_.diagnostics();
    ASSERT_EQ(stt.calls(), 1);
    EXPECT_EQ(stt.upload(1)->file.substr(0, 4), "RIFF");
    EXPECT_TRUE(no_overlay_within(10s));
}

TEST_F(PromptLibraryDesktopTest, TypingInTheSearchTakesTheKeyboardEscapeGivesItBackAndTheTrayOpensTheSameOverlay) {
    open_field();
    const auto [px, py] = field_in_front("stay selected");
    const std::string field = field_id();

    press_library_hotkey();
    const std::string overlay = the_overlay();
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(harness_.active_window(), field);
    // Without the keyboard the search says so: read-only, no caret, a hint to click.
    const auto search_state = [&] {
        return in_page("const s = document.getElementById('pl-search');"
                       "return [s.readOnly, getComputedStyle(s).caretColor, s.placeholder];");
    };
    EXPECT_EQ(search_state(), json::array({true, "rgba(0, 0, 0, 0)", "Click here to search prompts"}));

    // One click gives the overlay the keyboard.
    click(overlay, "[data-testid=\"pl-search\"]");
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == overlay; }, 10s))
        << "active " << harness_.active_window() << ", overlay " << overlay;
    EXPECT_TRUE(wait_until([&] { return search_state()[0] == false && search_state()[2] == "Search prompts"; }, 10s))
        << search_state().dump();
    harness_.run_tool({"xdotool", "type", "--delay", "30", "notes"});
    EXPECT_TRUE(wait_until([&] { return in_page("return document.getElementById('pl-search').value;") == "notes"; }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return in_page("return [...document.querySelectorAll('[data-testid=\"pl-row\"]')].map((r) => r.dataset.key);") ==
                     json::array({"user:up-email-from-notes"}); },
        10s));
    EXPECT_EQ(field_->text(), "stay selected") << "the typing reached the field";

    // Escape while typing: the field has the keyboard back, the overlay stays; Escape again hides it.
    harness_.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(wait_until([&] { return harness_.active_window() == field; }, 10s)) << harness_.active_window();
    EXPECT_EQ(harness_.overlay_windows().size(), 1u);
    harness_.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(no_overlay_within(10s)) << harness_.diagnostics();
    EXPECT_EQ(harness_.active_window(), field);
    EXPECT_EQ(field_->text(), "stay selected");

    // The tray item: the same overlay at the pointer, the field still in front.
    pointer_to(px, py);
    click_tray_item("Prompt Library");
    const std::string again = the_overlay();
    EXPECT_EQ(again, overlay);
    auto g = harness_.window_geometry(again).value_or(WindowGeometry{});
    EXPECT_NEAR(g.x, px, 2);
    EXPECT_NEAR(g.y, py, 2);
    EXPECT_EQ(harness_.active_window(), field);
    // The hotkey a second time hides it.
    press_library_hotkey();
    EXPECT_TRUE(no_overlay_within(10s));
}

TEST_F(PromptLibraryDesktopTest, AUserPromptEditedInTheOverlayIsStillThereAfterARestart) {
    pointer_to(200, 150);
    auto shown = harness_.invoke("show_pl_overlay_at", {{"cursorX", 200}, {"cursorY", 150}});
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    const std::string overlay = the_overlay();
    ASSERT_FALSE(overlay.empty());

    click(overlay, "[data-testid=\"pl-edit\"]");
    click(overlay, "#pl-edit-label");
    ASSERT_TRUE(wait_until([&] { return harness_.active_window() == overlay; }, 10s));
    keys("ctrl+a");
    harness_.run_tool({"xdotool", "type", "--delay", "30", "Email, reworded"});
    ASSERT_TRUE(wait_until([&] { return in_page("return document.getElementById('pl-edit-label').value;") == "Email, reworded"; },
                           10s));
    click(overlay, "[data-testid=\"pl-edit-save\"]");
    ASSERT_TRUE(wait_until([&] { return page_has("[data-testid=\"pl-row\"]") && !page_has("[data-testid=\"pl-editor\"]"); }, 10s));
    EXPECT_NE(in_page("return document.querySelector('[data-testid=\"pl-list\"]').textContent;").dump().find("Email, reworded"),
              std::string::npos);

    // A new start of the program on the same data folder.
    const fs::path kept = fs::temp_directory_path() / ("qvx-pl-restart-" + std::to_string(::getpid()));
    fs::remove_all(kept);
    fs::copy(harness_.home() / ".quorvalentix", kept, fs::copy_options::recursive);
    harness_.stop();
    DesktopHarness restarted(HarnessOptions{.prepare_home = [&](const fs::path& home) {
        fs::copy(kept, home / ".quorvalentix", fs::copy_options::recursive);
    }});
    restarted.start();
    fs::remove_all(kept);
    auto library = restarted.invoke("get_prompt_library");
    ASSERT_TRUE(library.ok) << library.value.dump();
    bool found = false;
    for (const auto& e : library.value)
        if (e["id"] == "up-email-from-notes") found = e["label"] == "Email, reworded" && e["category"] == "user";
    EXPECT_TRUE(found) << library.value.dump();
    wait_for_overlay_page(restarted);
    ASSERT_TRUE(restarted.invoke("show_pl_overlay_at", {{"cursorX", 200}, {"cursorY", 150}}).ok);
    EXPECT_TRUE(wait_until(
        [&] {
            return in_page(restarted, "return document.querySelector('[data-testid=\"pl-list\"]')?.textContent ?? '';")
                       .dump()
                       .find("Email, reworded") != std::string::npos;
        },
        20s));
    EXPECT_EQ(restarted.sanitizer_report(), "");
    restarted.stop();
}

TEST_F(PromptLibraryDesktopTest, AStripPhraseAddedOnThePhrasesScreenIsGoneFromTheNextAnswer) {
    AnswerServer server(0ms, [](int n) { return "Sure! Here is the text: Corrected text #" + std::to_string(n); });
    set_up_action(server.endpoint());
    open_field();
    field_in_front("first run");
    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return field_->text() == "Sure! Here is the text: Corrected text #1"; }, 30s))
        << field_->text().value_or("?") << harness_.diagnostics();

    PageDriver page(harness_);
    bring_main_window_forward();
    ASSERT_TRUE(page.click_when_ready("#open-settings"));
    ASSERT_TRUE(page.click_when_ready("#nav-phrases"));
    ASSERT_TRUE(page.wait_for("#strip-phrase-input"));
    ASSERT_TRUE(page.type("#strip-phrase-input", "Sure! Here is the text:"));
    ASSERT_TRUE(page.click_when_ready("#strip-phrase-add"));
    ASSERT_TRUE(wait_until([&] { return page.text("#strip-phrase-list").find("Sure! Here is the text:") != std::string::npos; },
                           10s));

    field_in_front("second run");
    press_hotkey();
    EXPECT_TRUE(wait_until([&] { return field_->text() == "Corrected text #2"; }, 30s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
}

TEST_F(PromptLibraryDesktopTest, AMiddleClickInTheFieldPastesTheSelectionAndOpensNothing) {
    auto settings = harness_.invoke("get_settings");
    ASSERT_TRUE(settings.ok);
    EXPECT_TRUE(settings.value["prompt_library_mouse_trigger"].is_null()) << settings.value["prompt_library_mouse_trigger"];

    open_field();
    field_in_front("");
    const fs::path file = harness_.home() / "primary.txt";
    std::ofstream(file) << "words from the primary selection";
    harness_.spawn({"xclip", "-quiet", "-selection", "primary", "-i", file.string()}, "xclip-primary.log");
    ASSERT_TRUE(wait_until(
        [&] {
            return harness_.run_tool({"xclip", "-selection", "primary", "-o"}).output == "words from the primary selection";
        },
        10s));
    ASSERT_TRUE(activate_field());
    harness_.run_tool({"xdotool", "click", "2"});
    EXPECT_TRUE(wait_until([&] { return field_->text().value_or("").find("words from the primary selection") != std::string::npos; },
                           10s))
        << field_->text().value_or("?");
    EXPECT_EQ(harness_.active_window(), field_id());
    // The program has the click before anything sent after it: the library's own hotkey, pressed
    // now, is what opens the library, that once.
    press_library_hotkey();
    auto shows = [&] {
        const std::string log = harness_.log_text();
        std::size_t n = 0;
        for (auto at = log.find("PL overlay shown"); at != std::string::npos; at = log.find("PL overlay shown", at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return shows() >= 1; }, 30s)) << harness_.diagnostics();
    EXPECT_FALSE(the_overlay().empty());
    EXPECT_EQ(shows(), 1u) << harness_.diagnostics();
}

TEST_F(PromptLibraryDesktopTest, AUserWhoChoosesTheMiddleButtonOpensTheLibraryWithIt) {
    patch({{"prompt_library_mouse_trigger", "middle"}});
    open_field();
    const auto [px, py] = field_in_front("");
    harness_.run_tool({"xdotool", "click", "2"});
    const std::string overlay = the_overlay();
    ASSERT_FALSE(overlay.empty());
    auto g = harness_.window_geometry(overlay).value_or(WindowGeometry{});
    EXPECT_NEAR(g.x, px, 2);
    EXPECT_NEAR(g.y, py, 2);
    EXPECT_EQ(harness_.active_window(), field_id());
}

// ---------------------------------------------------------------- pictures

fs::path picture_dir() {
    const char* dir = std::getenv("QVX_SCREENSHOT_DIR");
    fs::path path = dir && *dir ? fs::path(dir) : fs::current_path() / "overlay-screenshots";
    fs::create_directories(path);
    return path;
}

// Visible texts that are a locale key rather than a text, and elements whose text is cut off
// (wider than their box without being an ellipsis preview), in the page of the script's window.
constexpr const char* kTextFaults = R"JS(
const faults = [];
const keyLike = /\b(label|placeholder|tooltip|toast|confirm|error|hint|overlay)\.[a-z0-9_]+(\.[a-z0-9_]+)*\b/;
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  const t = walker.currentNode.textContent.trim();
  if (t && keyLike.test(t)) faults.push('raw key: ' + t);
}
for (const e of document.querySelectorAll('input[placeholder], [title], [aria-label]')) {
  for (const a of ['placeholder', 'title', 'aria-label']) {
    const v = e.getAttribute(a);
    if (v && keyLike.test(v) && !e.classList.contains('pick')) faults.push('raw key in ' + a + ': ' + v);
  }
}
for (const e of document.querySelectorAll('body *')) {
  if (!e.childElementCount && e.textContent.trim() && e.getClientRects().length) {
    const s = getComputedStyle(e);
    if (s.textOverflow === 'ellipsis') continue;
    if (e.scrollWidth > e.clientWidth + 1 && s.overflowX !== 'visible') faults.push('cut: ' + e.textContent.trim());
  }
}
return faults;
)JS";

TEST_F(PromptLibraryDesktopTest, PicturesOfTheOverlayAndThePhrasesScreenInTwoLooksAtTwoScales) {
    AnswerServer server;
    set_up_quick_prompt(server.endpoint());
    ASSERT_TRUE(harness_.invoke("add_user_strip_phrase", {{"phrase", "Sure! Here is the text:"}}).ok);
    ASSERT_TRUE(harness_.invoke("add_user_retry_phrase", {{"phrase", "Thanks for watching!"}}).ok);
    auto presets = harness_.invoke("get_theme_presets");
    ASSERT_TRUE(presets.ok) << presets.value.dump();
    const fs::path dir = picture_dir();
    PageDriver page(harness_);

    auto settle_and_capture = [&](unsigned long window, const fs::path& file) {
        const auto shot = capture_settled_window_png(harness_.display(), window, file, 15s);
        EXPECT_TRUE(shot.settled) << file << " did not settle (" << shot.picture.distinct_colours << " colours)";
    };

    for (const std::string preset : {"aurora", "paper"}) {
        const json look = theme_look(presets.value, preset);
        ASSERT_TRUE(look.is_object()) << preset;
        for (double scale : {1.0, 1.5}) {
            SCOPED_TRACE(preset + " at " + std::to_string(scale));
            const std::string tag = preset + "-" + (scale == 1.0 ? "1.0" : "1.5");
            json app = look;
            app["ui_scale"] = scale;
            patch({{"app", app}, {"prompt_library_overlay_scale", scale}});

            // The overlay, on its quick prompts and on My Prompts.
            pointer_to(120, 80);
            ASSERT_TRUE(harness_.invoke("show_pl_overlay_at", {{"cursorX", 120}, {"cursorY", 80}}).ok);
            const std::string overlay = the_overlay();
            ASSERT_FALSE(overlay.empty());
            wait_until([&] { return in_page("return document.fonts.status;") == "loaded"; }, 10s);
            for (const std::string tab : {"user", "quick"}) {
                in_page("document.getElementById('pl-tab-" + tab + "').click(); return true;");
                ASSERT_TRUE(wait_until([&] { return page_has("[data-testid=\"pl-row\"]"); }, 10s));
                settle_and_capture(std::stoul(overlay), dir / ("prompt-library-" + tab + "-" + tag + ".png"));
                EXPECT_EQ(in_page(kTextFaults), json::array()) << tab;
            }
            ASSERT_TRUE(harness_.invoke("hide_pl_overlay").ok);
            ASSERT_TRUE(no_overlay_within(10s));

            // The Phrases screen in the main window, the first-start wizard out of the way.
            bring_main_window_forward();
            if (page.exists("#wizard-skip")) { ASSERT_TRUE(page.click_when_ready("#wizard-skip")); }
            ASSERT_TRUE(wait_until([&] { return !page.exists("#wizard-skip"); }, 10s));
            if (!page.exists("#settings-view")) { ASSERT_TRUE(page.click_when_ready("#open-settings")); }
            ASSERT_TRUE(page.click_when_ready("#nav-phrases"));
            ASSERT_TRUE(wait_until([&] { return page.text("#strip-phrase-list").find("Sure!") != std::string::npos; }, 10s));
            harness_.execute_async(kPaintedScript);  // the page's own transitions; the picture waits for the size
            auto main = harness_.visible_windows("^Quorvalentix$");
            ASSERT_EQ(main.size(), 1u);
            settle_and_capture(std::stoul(main[0]), dir / ("phrases-" + tag + ".png"));
            EXPECT_EQ(page.js(kTextFaults), json::array());
            // Taller than the window: pictured scrolled to its end too.
            if (page.js("var p = document.getElementById('settings-page'); if (p.scrollHeight <= p.clientHeight) "
                        "return false; p.scrollTop = p.scrollHeight; return true;") == true)
                settle_and_capture(std::stoul(main[0]), dir / ("phrases-end-" + tag + ".png"));
        }
    }
    std::printf("[pictures] written to %s\n", dir.c_str());
}

}  // namespace qvx::desktop_test::prompt_library
