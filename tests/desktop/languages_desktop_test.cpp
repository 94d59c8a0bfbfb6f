// The program in another language: the panel, Settings pages, an error notice and the result
// pop-up of a run in German, Japanese and Arabic at two scales (pictures to look at, no locale
// key shown as text, nothing spilling out of its box, no text cut or broken where it should keep
// to one line), Arabic laid out right to left; and a fresh start on a German desktop offering
// German and switching to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "answer_server.hpp"
#include "cut_texts.hpp"
#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Visible texts and labels that are keys of the text map rather than texts (arguments[0]: the keys).
constexpr const char* kShownLocaleKeys = R"JS(
const keys = new Set(arguments[0]);
const bad = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  const s = walker.currentNode.textContent.trim();
  if (keys.has(s)) bad.push(s);
}
for (const e of document.querySelectorAll('[placeholder],[title],[aria-label]'))
  for (const a of ['placeholder', 'title', 'aria-label']) {
    const v = (e.getAttribute(a) || '').trim();
    if (keys.has(v)) bad.push(a + '=' + v);
  }
return bad;)JS";

// Boxes whose content is wider than they are: the page's containers (with what sticks out of the
// room inside their padding: a control that leaves its column, named by its id or its text), and
// buttons and tabs whose label does not fit (arguments[0]: the containers' selector).
constexpr const char* kSpilledBoxes = R"JS(
const out = [];
const name = (e) => e.id || e.textContent.trim().slice(0, 40) || e.className;
const sideways = (e, box) => {
  for (let p = e.parentElement; p && p !== box; p = p.parentElement)
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowX)) return true;
  return false;
};
for (const box of document.querySelectorAll(arguments[0])) {
  const b = box.getBoundingClientRect();
  if (b.width === 0) continue;
  if (box.scrollWidth > box.clientWidth + 1) out.push((box.id || box.className) + ' ' + box.scrollWidth + '>' + box.clientWidth);
  const s = getComputedStyle(box);
  // The room inside the padding; a right-to-left box keeps its scroll bar on its left.
  const start = s.direction === 'rtl' ? b.right - box.clientLeft - box.clientWidth : b.left + box.clientLeft;
  const left = start + parseFloat(s.paddingLeft), right = start + box.clientWidth - parseFloat(s.paddingRight);
  for (const e of box.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || sideways(e, box)) continue;
    if (r.right <= right + 1 && r.left >= left - 1) continue;
    // Only the innermost: an element none of whose children stick out as well.
    const inner = [...e.children].some((c) => { const q = c.getBoundingClientRect(); return q.width > 0 && (q.right > right + 1 || q.left < left - 1); });
    if (!inner) out.push('out of its column: ' + name(e) + ' ' + Math.round(r.left) + '..' + Math.round(r.right) + ' not in ' + Math.round(left) + '..' + Math.round(right));
  }
}
for (const e of document.querySelectorAll('button, [role=tab]')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 || getComputedStyle(e).overflow === 'visible') continue;
  if (e.scrollWidth > e.clientWidth + 1) out.push('button ' + (e.id || e.textContent.trim()) + ' ' + e.scrollWidth + '>' + e.clientWidth);
}
return out;)JS";

// What must keep to one line: the version line under the settings' navigation, and the pop-up's
// token line and its footer's hint and countdown.
constexpr const char* kMainOneLine = "#settings-version";
constexpr const char* kPopUpOneLine = "[data-testid=\"result-tokens\"], .footer .hint, .footer .countdown";

// Every page of the settings, with the keys of its title and of its description ("" for none).
constexpr std::tuple<const char*, const char*, const char*> kSettingsPages[] = {
    {"general", "label.subtab_general", "label.subtab_general_desc"},
    {"appearance", "label.subtab_appearance", "label.subtab_appearance_desc"},
    {"connections", "label.connections", ""},
    {"actions", "label.actions", ""},
    {"hotkeys", "label.subtab_hotkeys", "label.subtab_hotkeys_desc"},
    {"quick_prompts", "label.quick_prompts", ""},
    {"history", "label.history", ""},
    {"phrases", "label.subtab_phrases", "label.subtab_phrases_desc"},
    {"local_speech", "whisper.title", ""},
    {"audio", "", "label.subtab_audio_desc"},  // its title is "Audio" in German as in English
    {"logging", "label.subtab_logging", "label.subtab_logging_desc"},
    {"data", "label.subtab_data", "label.subtab_data_desc"},
};

// The driver's screenshot does not return for views drawn without GL (the default without a GPU).
const std::vector<std::string> kLanguageTestEnv = {"QVX_WEB_ACCELERATION=always"};

fs::path language_picture_dir() {
    if (const char* env = std::getenv("QVX_SCREENSHOT_DIR"); env && *env) return env;
    return fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
}

json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text, nullptr, false);
}

class LanguagesTest : public DesktopTest, public ::testing::WithParamInterface<std::tuple<std::string, double>> {
protected:
    static std::string language() { return std::get<0>(GetParam()); }
    static double scale() { return std::get<1>(GetParam()); }

    static HarnessOptions options() {
        HarnessOptions options{.session_bus = true, .keyring = true, .extra_env = kLanguageTestEnv};
        json settings = {{"app", {{"language", language()}, {"ui_scale", scale()}}},
                         {"result_overlay_scale", scale()},
                         {"setup_wizard_dismissed", true}};
        options.prepare_home = [settings](const fs::path& home) {
            fs::create_directories(home / ".quorvalentix");
            std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
        };
        return options;
    }

    LanguagesTest() : DesktopTest(options()), page_(harness_) {}

    void SetUp() override {
        // The check measures real glyphs: a machine without a font for the language's script fails here
        // rather than passing on boxes (scripts/install-deps.sh installs one for each language checked).
        ASSERT_FALSE(fonts_for_language(language()).empty())
            << "no font for \"" << language() << "\" (fc-list :lang=" << language()
            << "); run scripts/install-deps.sh";
        DesktopTest::SetUp();
        if (HasFatalFailure()) return;
        // The program wrote the language's file from its bundled copy and English beside it.
        const fs::path locales = harness_.home() / ".quorvalentix" / "locales";
        ASSERT_TRUE(wait_until([&] { return fs::exists(locales / (language() + ".json")); }, kStartupTimeout));
        texts_ = read_json(locales / (language() + ".json"));
        english_ = read_json(locales / "en.json");
        ASSERT_TRUE(texts_.is_object() && english_.is_object());
        auto map = harness_.invoke("get_ui_text");
        ASSERT_TRUE(map.ok) << map.value.dump();
        for (const auto& [key, text] : map.value.items()) keys_.push_back(key);
    }

    // The language's text of a key, which must be a translation (not the English text).
    std::string text_of(const std::string& key) {
        EXPECT_TRUE(texts_.contains(key) && texts_[key].is_string()) << language() << " has no text for " << key;
        if (!texts_.contains(key) || !texts_[key].is_string()) return "\x01missing";
        const std::string text = texts_[key].get<std::string>();
        EXPECT_NE(text, english_.value(key, std::string())) << key << " is English in " << language();
        return text;
    }

    void expect_shows(const std::vector<std::string>& keys) {
        const std::string shown = page_.js("return document.body.innerText;").get<std::string>();
        for (const auto& key : keys) {
            const std::string text = text_of(key);
            EXPECT_NE(shown.find(text), std::string::npos) << key << ": \"" << text << "\" not on the page";
        }
    }

    std::string tag() const { return language() + "_" + (scale() == 1.0 ? "1_0" : "1_5"); }

    // A picture of the main window's page, then the checks every screen passes.
    void look(const std::string& name) {
        harness_.execute_async(kPaintedScript);  // the page's own transitions, for the picture only
        fs::create_directories(language_picture_dir());
        harness_.save_screenshot(language_picture_dir() / ("language_" + name + "_" + tag() + ".png"));
        EXPECT_EQ(page_.js(kShownLocaleKeys, json::array({keys_})), json::array()) << name;
        EXPECT_EQ(page_.js(kSpilledBoxes, json::array({"#panel, #settings-page, .dialog, .nav"})), json::array())
            << name;
        EXPECT_EQ(page_.js(kCutTextScript, json::array({kMainOneLine})), json::array()) << name;
        if (language() == "ar") {
            EXPECT_EQ(page_.js("return document.documentElement.dir;"), "rtl") << name;
        } else {
            EXPECT_EQ(page_.js("return document.documentElement.dir;"), "ltr") << name;
        }
    }

    void open_page(const std::string& page) {
        if (!page_.exists("#nav-" + page)) { ASSERT_TRUE(page_.click_when_ready("#open-settings")); }
        ASSERT_TRUE(page_.click_when_ready("#nav-" + page)) << page_.text("body");
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='" + page + "']"));
    }

    json in_result_page(const std::string& script) {
        try {
            return harness_.execute_in_page("result-overlay", script);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    PageDriver page_;
    json texts_;
    json english_;
    std::vector<std::string> keys_;
};

TEST_P(LanguagesTest, ThePanelSettingsANoticeAndThePopUpSpeakTheLanguage) {
    ASSERT_TRUE(page_.wait_for("#panel"));
    expect_shows({"label.settings", "label.history", "label.ai_disclaimer"});
    look("panel");

    // Right to left: the panel's footer starts at the right, the settings' navigation stands
    // on the right of its page; hotkeys still read left to right.
    const bool rtl = language() == "ar";
    for (const auto& [page, title, description] : kSettingsPages) {
        open_page(page);
        std::vector<std::string> keys;
        for (const char* key : {title, description})
            if (*key) keys.emplace_back(key);
        expect_shows(keys);
        look(std::string("settings_") + page);
        const json sides = page_.js(
            "const n = document.querySelector('.nav').getBoundingClientRect();"
            "const p = document.querySelector('#settings-page').getBoundingClientRect();"
            "return [n.left, p.left];");
        ASSERT_TRUE(sides.is_array());
        if (rtl) {
            EXPECT_GT(sides[0].get<double>(), sides[1].get<double>()) << "navigation left of the page in " << page;
        } else {
            EXPECT_LT(sides[0].get<double>(), sides[1].get<double>()) << "navigation right of the page in " << page;
        }
    }
    open_page("hotkeys");
    ASSERT_TRUE(page_.wait_for("#hotkey-main"));
    EXPECT_EQ(page_.js("const e = document.querySelector('#hotkey-main');"
                       "return e.dataset.value ? getComputedStyle(e).direction : 'ltr';"),
              "ltr");

    // An error notice: an action with no connection run from the panel.
    json action = {{"id", "no-connection"},
                   {"kind", "user"},
                   {"mode", "ai_transform"},
                   {"name", "No Connection"},
                   {"description", ""},
                   {"enabled", true},
                   {"sequence", -1},
                   {"prompt_text", "Say it."},
                   {"capability_requirements", {{{"capability", "llm"}, {"min_sequence", 0}}}}};
    auto created = harness_.invoke("create_action", {{"action", action}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Something the user copied: the fresh clipboard's welcome text is no run's input.
    ASSERT_TRUE(harness_.invoke("write_clipboard", {{"text", "a note the user copied"}}).ok);
    ASSERT_TRUE(page_.click_when_ready("#settings-back"));
    ASSERT_TRUE(page_.click_when_ready("#panel-action-no-connection"));
    ASSERT_TRUE(page_.click_when_ready("#execute-clipboard"));
    const std::string notice = text_of("error.no_connection");
    EXPECT_TRUE(wait_until([&] { return page_.text(".toast[data-level='error'] .message") == notice; }, 30s))
        << page_.text("body");
    look("error_notice");

    // The result pop-up of a run: its buttons' labels and its token line in the language, its page in the
    // language's direction.
    AnswerServer server;
    json connection = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},    {"model_id", "loop-model"},
                       {"endpoint_url", server.endpoint()}};
    auto made = harness_.invoke("create_connection", {{"connection", connection}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    const std::string connection_id = made.value["connection_id"];
    ASSERT_TRUE(harness_.invoke("save_connection_secret",
                                {{"connectionId", connection_id}, {"payload", {{"secret", kLoopbackKey}}}})
                    .ok);
    action["id"] = "loopback-answer";
    action["name"] = "Loopback Answer";
    action["llm_connection_id"] = connection_id;
    action["overlay_duration_secs"] = 0;
    created = harness_.invoke("create_action", {{"action", action}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    ASSERT_TRUE(page_.click_when_ready("#panel-action-loopback-answer"));
    ASSERT_TRUE(page_.click_when_ready("#execute-overlay"));
    ASSERT_TRUE(wait_until(
        [&] {
            return in_result_page("const e = document.querySelector('[data-testid=\"result-tokens\"]');"
                                  "return e ? e.textContent : null;")
                .is_string();
        },
        60s))
        << harness_.diagnostics();
    EXPECT_EQ(server.calls(), 1);
    const std::string close_label = text_of("label.close");
    ASSERT_TRUE(wait_until(
        [&] {
            return in_result_page("const e = document.querySelector('[data-testid=\"result-close\"]');"
                                  "return e ? e.getAttribute('aria-label') : null;") == close_label;
        },
        30s))
        << harness_.diagnostics();
    EXPECT_EQ(in_result_page("return document.documentElement.dir;"), rtl ? "rtl" : "ltr");
    EXPECT_EQ(in_result_page(std::string("return (function () {") + kShownLocaleKeys + "\n}).call(null, " +
                             json(keys_).dump() + ");"),
              json::array())
        << "result pop-up";
    // The pop-up grows to its content once it is placed: the check waits for that, and reports what is
    // still cut after it.
    const std::string cut_check = std::string("return (function () {") + kCutTextScript + "\n}).call(null, " +
                                  json(kPopUpOneLine).dump() + ");";
    json cut;
    wait_until([&] { return (cut = in_result_page(cut_check)) == json::array(); }, 15s);
    EXPECT_EQ(cut, json::array()) << "result pop-up, window and content heights "
                                  << in_result_page("const f = document.querySelector('.overlay-box');"
                                                    "return [innerHeight, f.scrollHeight];");
    std::vector<std::string> overlays;
    ASSERT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 30s));
    WindowPicture last{}, now{};
    const fs::path file = language_picture_dir() / ("language_result_popup_" + tag() + ".png");
    EXPECT_TRUE(wait_until(
        [&] {
            last = now;
            now = capture_window_png(harness_.display(), std::stoul(overlays[0]), file);
            return now.checksum == last.checksum && now.distinct_colours > 8;
        },
        15s, 300ms));
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndScales, LanguagesTest,
                         ::testing::Combine(::testing::Values("de", "ja", "ar"), ::testing::Values(1.0, 1.5)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) == 1.0 ? "_1_0" : "_1_5");
                         });

// English inside an Arabic page: a name ending with a period, an error's "(HTTP 401)", a long name cut
// by its box, a path in a field. Each keeps its own order (its period at its end, the status whole on
// one line) and is cut at its end.
constexpr const char* kReadsLeftToRight = R"JS(
// Characters of the element's text that stand left of the one before them on the same line, or a
// text that takes more than one line (arguments[0]: the selector, arguments[1]: true for one line).
const e = document.querySelector(arguments[0]);
if (!e) return ['missing: ' + arguments[0]];
const boxes = [];
const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
const range = document.createRange();
while (walker.nextNode()) {
  const node = walker.currentNode;
  for (let i = 0; i < node.length; ++i) {
    if (/\s/.test(node.data[i])) continue;
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const r = range.getBoundingClientRect();
    if (r.width > 0) boxes.push({ c: node.data[i], r });
  }
}
const out = [];
for (let i = 1; i < boxes.length; ++i) {
  const a = boxes[i - 1].r, b = boxes[i].r;
  const sameLine = Math.abs(a.top - b.top) < Math.min(a.height, b.height) / 2;
  if (!sameLine && arguments[1]) out.push('on two lines at "' + boxes[i].c + '"');
  if (sameLine && b.left < a.left) out.push('"' + boxes[i].c + '" left of "' + boxes[i - 1].c + '"');
}
return out;)JS";

class RightToLeftTest : public DesktopTest {
protected:
    static HarnessOptions options() {
        HarnessOptions options{.session_bus = true, .keyring = true, .extra_env = kLanguageTestEnv};
        const json settings = {{"app", {{"language", "ar"}, {"default_save_folder", "/tmp/qvx/notes/"}}},
                               {"setup_wizard_dismissed", true}};
        options.prepare_home = [settings](const fs::path& home) {
            fs::create_directories(home / ".quorvalentix");
            std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
        };
        return options;
    }
    RightToLeftTest() : DesktopTest(options()), page_(harness_) {}

    json in_page(const std::string& selector, bool one_line) {
        return page_.js(kReadsLeftToRight, json::array({selector, one_line}));
    }
    void open_page(const std::string& page) {
        if (!page_.exists("#nav-" + page)) { ASSERT_TRUE(page_.click_when_ready("#open-settings")); }
        ASSERT_TRUE(page_.click_when_ready("#nav-" + page)) << page_.text("body");
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='" + page + "']"));
    }

    PageDriver page_;
};

TEST_F(RightToLeftTest, EnglishInAnArabicPageKeepsItsOrderAndIsCutAtItsEnd) {
    ASSERT_TRUE(page_.wait_for("#panel"));
    ASSERT_EQ(page_.js("return document.documentElement.dir;"), "rtl");

    // A provider that refuses the key the connection holds: the run fails with "(HTTP 401)".
    AnswerServer server("sk-not-the-stored-one", std::chrono::milliseconds(0), &AnswerServer::answer);
    json connection = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},    {"model_id", "loop-model"},
                       {"endpoint_url", server.endpoint()}};
    auto made = harness_.invoke("create_connection", {{"connection", connection}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    const std::string connection_id = made.value["connection_id"];
    ASSERT_TRUE(harness_.invoke("save_connection_secret",
                                {{"connectionId", connection_id}, {"payload", {{"secret", kLoopbackKey}}}})
                    .ok);
    const std::string name = "Rewrite the paragraph below in a friendlier and clearer tone for every reader.";
    json action = {{"id", "rewrite-en"},
                   {"kind", "user"},
                   {"mode", "ai_transform"},
                   {"name", name},
                   {"description", ""},
                   {"enabled", true},
                   {"sequence", -1},
                   {"prompt_text", "Rewrite it."},
                   {"llm_connection_id", connection_id},
                   {"capability_requirements", {{{"capability", "llm"}, {"min_sequence", 0}}}}};
    auto created = harness_.invoke("create_action", {{"action", action}});
    ASSERT_TRUE(created.ok) << created.value.dump();

    // The panel: the name's period stays at its end.
    ASSERT_TRUE(page_.wait_for("#panel-action-rewrite-en .name"));
    EXPECT_EQ(in_page("#panel-action-rewrite-en .name", false), json::array());

    // The run's error notice: "(HTTP 401)" whole, on one line, left to right.
    ASSERT_TRUE(harness_.invoke("write_clipboard", {{"text", "a note the user copied"}}).ok);
    ASSERT_TRUE(page_.click_when_ready("#panel-action-rewrite-en"));
    ASSERT_TRUE(page_.click_when_ready("#execute-clipboard"));
    const std::string notice = ".toast[data-level='error'] .message";
    ASSERT_TRUE(wait_until([&] { return page_.text(notice).find("(HTTP 401)") != std::string::npos; }, 30s))
        << page_.text("body");
    EXPECT_EQ(page_.js("const e = document.querySelector(arguments[0]);"
                       "return e ? [e.textContent, getComputedStyle(e).whiteSpace] : null;",
                       json::array({notice + " bdi"})),
              json::array({"(HTTP 401)", "nowrap"}))
        << page_.text(notice);
    EXPECT_EQ(in_page(notice + " bdi", true), json::array()) << page_.text(notice);

    // The History: the failed run's name, too long for its line, is cut at its end; its text reads in order.
    open_page("history");
    const std::string entry = "#history-list .entry[data-action='" + name + "'] .name";
    ASSERT_TRUE(page_.wait_for(entry, 30s)) << page_.text("body");
    EXPECT_EQ(page_.js("const e = document.querySelector(arguments[0]);"
                       "return [getComputedStyle(e).direction, e.scrollWidth > e.clientWidth];",
                       json::array({entry})),
              json::array({"ltr", true}));
    EXPECT_EQ(page_.js(kCutTextScript, json::array({""})), json::array());

    // A path in a field reads from its first slash.
    open_page("data");
    ASSERT_TRUE(page_.wait_for("#setting-save-folder"));
    EXPECT_EQ(page_.js("const e = document.querySelector('#setting-save-folder');"
                       "return [e.value, getComputedStyle(e).direction];"),
              json::array({"/tmp/qvx/notes/", "ltr"}));
}

// A first start on a German desktop: the set-up wizard offers German, and the program then speaks it.
class GermanDesktopTest : public DesktopTest {
protected:
    GermanDesktopTest()
        : DesktopTest(HarnessOptions{.session_bus = true, .extra_env = {"LANG=de_DE.UTF-8"}}), page_(harness_) {}
    PageDriver page_;
};

TEST_F(GermanDesktopTest, AFreshStartOffersTheDesktopsLanguageAndSwitchesToIt) {
    auto os = harness_.invoke("get_os_locale");
    ASSERT_TRUE(os.ok) << os.value.dump();
    EXPECT_EQ(os.value, "de");

    ASSERT_TRUE(page_.wait_for("#wizard-lang-yes", 30s)) << page_.text("body");
    EXPECT_NE(page_.text("#wizard-lang-yes").find("Deutsch"), std::string::npos) << page_.text("#wizard-lang-yes");
    ASSERT_TRUE(page_.click("#wizard-lang-yes"));
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = harness_.invoke("get_settings");
            return s.ok && s.value["app"]["language"] == "de";
        },
        30s));
    // The wizard goes on in German, and the texts the program hands out are German.
    ASSERT_TRUE(wait_until([&] { return page_.text("body").find("Willkommen bei Quorvalentix") != std::string::npos; },
                           30s))
        << page_.text("body");
    auto texts = harness_.invoke("get_ui_text");
    ASSERT_TRUE(texts.ok);
    EXPECT_EQ(texts.value["tray.quit"], "Beenden");
    EXPECT_EQ(page_.js("return document.documentElement.lang;"), "de");
}

}  // namespace
}  // namespace qvx::desktop_test
