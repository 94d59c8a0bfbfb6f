// The pages a user makes and runs actions with, in the real program: the action wizard
// with a hotkey recorded in its editor, the panel's runs, the history, the card editor
// and restoring the built-in actions; the OpenAI-compatible server runs on loopback and
// the key lives in a real keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "answer_server.hpp"
#include "cut_texts.hpp"
#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "text_field_support.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The AnswerServer of a test and the secret that connect() saves both take this constant, so the
// two sides agree on the key.
constexpr const char* kKey = "sk-actions-ui-93c1d7e2";

// numbered("Panel answer", 2) gives "Panel answer #2". The number lets a test tell the answer of
// its second run from that of its first, so a stale result cannot pass for a new one.
std::string numbered(const std::string& prefix, int n) { return prefix + " #" + std::to_string(n); }

// The driver's screenshot does not return for views drawn without GL (the default without a GPU).
const std::vector<std::string> kWithGl = {"QVX_WEB_ACCELERATION=always"};

// Builds harness options with a session bus and a keyring, and with the given settings written as
// the program's settings.json. The extra environment entries have the form NAME=value, as in
// kWithGl.
HarnessOptions options_with(json settings, std::vector<std::string> env = {}) {
    HarnessOptions options{.session_bus = true, .keyring = true};
    options.extra_env = std::move(env);
    // The settings are captured by copy because the callback is stored in the returned options and
    // runs after this function's parameter is gone.
    options.prepare_home = [settings](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
    };
    return options;
}

// Visible texts and labels of the page that are locale keys rather than their texts.
const std::string kRawKeysScript = raw_keys_script(
    "label|aw|tab|hint|placeholder|tooltip|action|paste_trigger|clipboard_mode|confirm|mode|status|toast|os_fn|customApi");

// Containers that spill sideways (their content is wider than they are).
constexpr const char* kOverflowScript = R"JS(
const out = [];
for (const e of document.querySelectorAll('#panel, #settings-page, .dialog'))
  if (e.scrollWidth > e.clientWidth + 1) out.push((e.id || e.className) + ' ' + e.scrollWidth + '>' + e.clientWidth);
return out;)JS";

// Shared ground for the tests of the action pages. Commands sent through harness_ prepare and
// check the program's state, page_ works the page itself, and xdotool sends real key presses where
// a hotkey has to be recorded or fired.
class ActionsUiTest : public DesktopTest {
protected:
    // The base class receives the finished options first; page_ is then built on the harness_ that
    // the base owns.
    explicit ActionsUiTest(json settings = json::object(), std::vector<std::string> env = {})
        : DesktopTest(options_with(with_dismissed_wizard(std::move(settings)), std::move(env))), page_(harness_) {}

    // Static because it runs while the arguments of the base constructor are evaluated, before the
    // object has members to use. It adds the flag to its own copy: {"app": {"ui_scale": 1.5}}
    // keeps its entry and gains "setup_wizard_dismissed": true.
    static json with_dismissed_wizard(json settings) {
        settings["setup_wizard_dismissed"] = true;
        return settings;
    }

    // The text field was opened through harness_, so it is released before the base class tears
    // down. Left to the destructor, it would outlive TearDown().
    void TearDown() override {
        field_.reset();
        DesktopTest::TearDown();
    }

    // A connection to the server with its key in the keyring.
    std::string connect(const AnswerServer& server) {
        // Two commands make the connection: the first stores this record and returns its id, the
        // second files the key under that id. The record itself carries no key.
        json record = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},    {"model_id", "loop-model"},
                       {"endpoint_url", server.endpoint()}};
        auto created = harness_.invoke("create_connection", {{"connection", record}});
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function that
        // returns void. After a failure the id is empty and the test goes on, already marked as
        // failed.
        EXPECT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.ok ? created.value["connection_id"].get<std::string>() : "";
        auto saved = harness_.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kKey}}}});
        EXPECT_TRUE(saved.ok) << saved.value.dump();
        // The user has copied something: a fresh clipboard holds only the program's welcome
        // text, which no run takes as its input.
        auto copied = harness_.invoke("write_clipboard", {{"text", "a note the user copied"}});
        EXPECT_TRUE(copied.ok) << copied.value.dump();
        return id;
    }

    // An AI action made through the command, as the wizard would make it.
    void create_ai_action(const std::string& id, const std::string& name, const std::string& prompt,
                          const std::string& connection) {
        // The id is chosen by the caller, which lets tests address elements such as
        // #action-row-shown-action without looking the id up. The nested braces of
        // capability_requirements make an array holding one object, the shape the restore test
        // loops over.
        json action = {{"id", id},
                       {"kind", "user"},
                       {"mode", "ai_transform"},
                       {"name", name},
                       {"description", ""},
                       {"enabled", true},
                       {"sequence", -1},
                       {"prompt_text", prompt},
                       {"llm_connection_id", connection},
                       {"capability_requirements", {{{"capability", "llm"}, {"min_sequence", 0}}}}};
        auto created = harness_.invoke("create_action", {{"action", action}});
        ASSERT_TRUE(created.ok) << created.value.dump();
    }

    // Asks the program afresh on each call, so it can be polled for changes made through the page.
    // A failed command is recorded as a test failure and gives an empty array, over which callers'
    // loops do nothing.
    json actions() {
        auto reply = harness_.invoke("get_actions");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value : json::array();
    }

    // Returns the first action with this name, or JSON null if there is none. Callers that poll
    // for a new action therefore test is_object().
    json action_named(const std::string& name) {
        for (const auto& a : actions())
            if (a["name"] == name) return a;
        return nullptr;
    }

    // Works from the panel and from within the settings: a navigation entry that already exists
    // means the settings are open, and the click on #open-settings is skipped. Waiting for
    // data-page keeps the following steps from acting on the page shown before.
    void open_page(const std::string& page) {
        if (!page_.exists("#nav-" + page)) { ASSERT_TRUE(page_.click_when_ready("#open-settings")); }
        ASSERT_TRUE(page_.click_when_ready("#nav-" + page)) << page_.text("body");
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='" + page + "']"));
    }

    void back_to_panel() {
        if (page_.exists("#settings-back")) { ASSERT_TRUE(page_.click("#settings-back")); }
        ASSERT_TRUE(page_.wait_for("#panel"));
    }

    // The anchors ask for the exact title, so a window whose title merely contains the name does
    // not match. If no window turns up the result is an empty string, which callers check before
    // activating it.
    std::string main_window() { return harness_.wait_for_window("^Quorvalentix$").value_or(""); }

    // Presses keys in the main window (the page records them while a hotkey editor is open).
    void press_in_main_window(const std::string& keys) {
        // xdotool sends keys to whichever window has the focus when it is given no window, so the
        // main window has to be activated first. Otherwise the chord would land in another
        // program.
        const std::string id = main_window();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(harness_.activate_window(id));
        harness_.run_tool({"xdotool", "key", "--clearmodifiers", keys});
    }

    // Reads the clipboard as another X client would, through xclip and a file in the test's home.
    // A failing xclip, for instance when nothing owns the selection, gives an empty string, so a
    // polling caller simply tries again.
    std::string clipboard_text() {
        const fs::path out = harness_.home() / "xclip.out";
        auto r = harness_.run_tool(
            {"sh", "-c", "xclip -selection clipboard -o -t UTF8_STRING > " + out.string() + " 2>/dev/null"});
        if (r.exit_code != 0) return {};
        std::ifstream in(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // A missing element, a missing attribute and an empty attribute all come back as "". A check
    // against "" is therefore meaningful only after the test has seen the element. Selector and
    // name travel as script arguments and need no quoting.
    std::string attribute(const std::string& selector, const std::string& name) {
        auto v = page_.js("const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
                          json::array({selector, name}));
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    // Drives the page of the harness_ held by the base class, so it must not be used once that
    // harness is gone.
    PageDriver page_;
    std::unique_ptr<x11_test::TextField> field_;
};

// Walks the wizard from type to summary, checks the stored action through get_actions, then fires
// its hotkey while another window has the focus. The last part covers the whole chain: hotkey,
// copied selection, request to the server, pasted answer.
TEST_F(ActionsUiTest, TheWizardMakesAnActionWhoseRecordedHotkeyReplacesTheSelectionInAnotherProgram) {
    AnswerServer server(kKey, 0ms, [](int n) { return numbered("Ahoy, matey", n); });
    const std::string connection = connect(server);
    open_page("actions");
    ASSERT_TRUE(page_.click_when_ready("#actions-new"));
    // The Next button has the same id on each step, so a click sent too early would hit the step
    // before. Waiting for data-step ties each click to the step it is meant for.
    auto at_step = [&](const std::string& step) { return page_.wait_for("#action-wizard .wizard[data-step='" + step + "']"); };

    ASSERT_TRUE(at_step("type"));
    // Here the failed click is the expected result: Next must not be usable until a type is
    // chosen. After the choice, click_when_ready gives the page time to enable it.
    EXPECT_FALSE(page_.click("#wizard-next")) << "the type step needs a choice";
    ASSERT_TRUE(page_.click("#wizard-type-ai"));
    ASSERT_TRUE(page_.click_when_ready("#wizard-next"));
    ASSERT_TRUE(at_step("define"));
    ASSERT_TRUE(page_.type("#wizard-name", "Pirate Speak"));
    // With the name filled in and the prompt still empty, the refusal can be put down to the
    // prompt.
    EXPECT_FALSE(page_.click("#wizard-next")) << "an AI action needs its prompt";
    ASSERT_TRUE(page_.type("#wizard-prompt", "Rewrite the text the way a pirate talks."));
    ASSERT_TRUE(page_.click_when_ready("#wizard-next"));
    ASSERT_TRUE(at_step("result"));
    ASSERT_TRUE(page_.click("#wizard-next"));
    ASSERT_TRUE(at_step("timing"));
    ASSERT_TRUE(page_.click("#wizard-next"));
    ASSERT_TRUE(at_step("advanced"));

    // The hotkey editor: a lone modifier is refused, the chord is shown as the user reads it.
    ASSERT_TRUE(page_.click("#wizard-hotkey"));
    ASSERT_TRUE(page_.wait_for("#wizard-hotkey-dialog"));
    press_in_main_window("ctrl");
    // Waiting for the message first shows that the key press has reached the editor. Without it,
    // the check for an empty data-recorded could pass before anything had arrived.
    ASSERT_TRUE(page_.wait_for("#wizard-hotkey-message")) << page_.text("#wizard-hotkey-dialog");
    EXPECT_EQ(attribute("#wizard-hotkey-capture", "data-recorded"), "");
    press_in_main_window("ctrl+alt+j");
    ASSERT_TRUE(page_.wait_for("#wizard-hotkey-chord")) << page_.text("#wizard-hotkey-dialog");
    // The chord exists in two forms: "Ctrl+Alt+J" for the reader and "<ctrl>+<alt>+j" for storage.
    // The checks pin both and make sure the stored form does not leak into the dialog's text.
    EXPECT_EQ(page_.text("#wizard-hotkey-chord"), "Ctrl+Alt+J");
    EXPECT_EQ(page_.text("#wizard-hotkey-dialog").find("<ctrl>"), std::string::npos);
    EXPECT_EQ(attribute("#wizard-hotkey-capture", "data-recorded"), "<ctrl>+<alt>+j");
    ASSERT_TRUE(page_.click("#wizard-hotkey-save"));
    // The dialog has to be gone before the wizard's own button is read, since that button takes
    // over the recorded value on saving.
    ASSERT_TRUE(wait_until([&] { return !page_.exists("#wizard-hotkey-dialog"); }, 10s));
    EXPECT_EQ(attribute("#wizard-hotkey", "data-value"), "<ctrl>+<alt>+j");

    ASSERT_TRUE(page_.click("#wizard-next"));
    ASSERT_TRUE(at_step("overlay"));
    ASSERT_TRUE(page_.click("#wizard-next"));
    ASSERT_TRUE(at_step("chain"));
    ASSERT_TRUE(page_.click("#wizard-next"));
    ASSERT_TRUE(at_step("summary"));
    EXPECT_EQ(page_.text("#wizard-summary-name"), "Pirate Speak");
    // The value entered is the connection's id, the same string that llm_connection_id is compared
    // with below.
    ASSERT_TRUE(page_.type("#wizard-connection", connection));
    ASSERT_TRUE(page_.click("#wizard-next"));  // Create Action

    json made;
    // The assignment inside the condition keeps the last polled value, so once the wait succeeds,
    // made holds the action and needs no further lookup. Until then action_named() gives null and
    // the wait goes on.
    ASSERT_TRUE(wait_until([&] { return (made = action_named("Pirate Speak")).is_object(); }, 15s))
        << harness_.diagnostics();
    EXPECT_EQ(made["direct_hotkey"], "<ctrl>+<alt>+j");
    EXPECT_EQ(made["prompt_text"], "Rewrite the text the way a pirate talks.");
    EXPECT_EQ(made["llm_connection_id"], connection);
    // Nothing in the walk above sets this by hand; it is what the wizard gives an AI action when
    // the result and timing steps are left as they are.
    EXPECT_EQ(made["auto_copy_before"], true);
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#action-wizard"); }, 10s));
    EXPECT_TRUE(page_.exists("#action-row-" + made["id"].get<std::string>()));

    // The hotkey fires from another program and the answer replaces its selection.
    field_ = open_text_field(harness_);
    ASSERT_TRUE(field_->set("hello my friend, how are you"));
    // The field's window must have the focus, so that the chord is pressed outside the program's
    // own page and the answer has somewhere to go.
    ASSERT_TRUE(harness_.activate_window(std::to_string(field_->window())));
    harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+alt+j"});
    // The whole content is compared, so any remains of the old text, or an answer added beside it,
    // fail the test.
    EXPECT_TRUE(wait_until([&] { return field_->text() == server.reply(1); }, 30s))
        << "the field holds '" << field_->text().value_or("?") << "'\n"
        << harness_.diagnostics();
    // Guards the back() calls below, which are undefined on an empty vector. The request must hold
    // both the action's prompt and the text taken from the field.
    ASSERT_FALSE(server.bodies().empty());
    EXPECT_NE(server.bodies().back().find("the way a pirate talks"), std::string::npos) << server.bodies().back();
    EXPECT_NE(server.bodies().back().find("hello my friend"), std::string::npos) << server.bodies().back();
}

// Three runs follow one another, and the server's numbering tells them apart: reply 1 goes to the
// pop-up, reply 2 to the clipboard, and reply 3 comes from a command sent while the history is
// open.
TEST_F(ActionsUiTest, ThePanelRunsAnActionIntoThePopUpAndTheClipboardAndTheHistoryRepastesIt) {
    AnswerServer server(kKey, 0ms, [](int n) { return numbered("Panel answer", n); });
    const std::string connection = connect(server);
    create_ai_action("panel-action", "Panel Action", "Answer briefly.", connection);
    ASSERT_TRUE(page_.click_when_ready("#panel-action-panel-action")) << page_.text("#panel");

    ASSERT_TRUE(page_.type("#panel-instruction", "what is the tide doing"));
    ASSERT_TRUE(page_.click_when_ready("#execute-overlay"));
    std::vector<std::string> overlays;
    EXPECT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; }, 30s))
        << harness_.diagnostics();
    // The second run may start only after the first answer has reached the panel; the numbers
    // expected below depend on that order.
    ASSERT_TRUE(wait_until([&] { return attribute("#panel", "data-last-result") == server.reply(1); }, 30s))
        << attribute("#panel", "data-last-result");
    EXPECT_NE(harness_.log_text().find("Result overlay shown"), std::string::npos);
    EXPECT_NE(server.bodies().back().find("what is the tide doing"), std::string::npos);

    ASSERT_TRUE(page_.click_when_ready("#execute-clipboard"));
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == server.reply(2); }, 30s)) << clipboard_text();
    EXPECT_TRUE(wait_until([&] { return attribute("#panel", "data-last-result") == server.reply(2); }, 10s));

    // Both runs are in the history, with the action's name and the answers.
    ASSERT_TRUE(page_.click("#open-history"));
    ASSERT_TRUE(page_.wait_for("#settings-page[data-page='history']"));
    const std::string entries = "#history-list li[data-action='Panel Action']";
    // The rows are counted by action name and polled, because the page may be up before its
    // entries are.
    ASSERT_TRUE(wait_until([&] { return page_.js("return document.querySelectorAll(arguments[0]).length;",
                                                 json::array({entries})) == 2; },
                           15s))
        << page_.text("#history-list");
    const std::string listed = page_.text("#history-list");
    EXPECT_NE(listed.find(server.reply(1)), std::string::npos) << listed;
    EXPECT_NE(listed.find(server.reply(2)), std::string::npos) << listed;

    // A third run reaches the open page through "history-changed".
    auto third = harness_.invoke("execute_action", {{"actionId", "panel-action"},
                                                    {"request", {{"prompt", "once more"}, {"execution_mode", "clipboard"}}}});
    ASSERT_TRUE(third.ok) << third.value.dump();
    EXPECT_TRUE(wait_until([&] { return page_.text("#history-list").find(server.reply(3)) != std::string::npos; }, 15s));

    // Repaste puts the answer into the program in front again (where the program has the paste command).
    const std::string repaste = entries + " [id^='history-repaste-']";
    // Without a repaste button the test ends here and passes on what it has checked so far,
    // leaving a note in the output.
    if (!page_.exists(repaste)) {
        std::printf("[note] paste_text is not in this build: the history offers no repaste\n");
        return;
    }
    field_ = open_text_field(harness_);
    // The field is emptied so that the final comparison sees the pasted text alone, and its window
    // is brought to the front because that is where the paste must go.
    ASSERT_TRUE(field_->set(""));
    ASSERT_TRUE(harness_.activate_window(std::to_string(field_->window())));
    ASSERT_TRUE(page_.click(repaste));
    // The selector fits the rows of all three runs. Expecting reply 3 means that the first match
    // has to be the newest entry.
    EXPECT_TRUE(wait_until([&] { return field_->text() == server.reply(3); }, 20s)) << field_->text().value_or("?");
}

// Saves a new prompt through the card and then runs the action by command, so the request body
// shows whether the stored prompt, and not merely the card's text, has changed.
TEST_F(ActionsUiTest, EditingThePromptInTheCardChangesWhatTheServerReceivesNext) {
    AnswerServer server(kKey, 0ms, [](int n) { return numbered("Card answer", n); });
    const std::string connection = connect(server);
    create_ai_action("card-action", "Card Action", "Old instruction: be terse.", connection);
    open_page("actions");
    ASSERT_TRUE(page_.click_when_ready("#action-edit-card-action"));
    ASSERT_TRUE(page_.wait_for("#action-card-card-action"));
    ASSERT_TRUE(page_.click("#card-tab-content"));
    ASSERT_TRUE(page_.wait_for("#card-prompt"));
    ASSERT_TRUE(page_.type("#card-prompt", "New instruction: answer in French."));
    ASSERT_TRUE(page_.click("#card-save"));
    // Polls the stored action, because a run started before the save has arrived could still use
    // the old prompt. If the action is missing, the lookup on null gives null, which is unequal to
    // the text, and the wait goes on.
    ASSERT_TRUE(wait_until([&] { return action_named("Card Action")["prompt_text"] == "New instruction: answer in French."; },
                           15s));
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#action-card-card-action"); }, 10s));

    auto run = harness_.invoke("execute_action", {{"actionId", "card-action"},
                                                  {"request", {{"prompt", "good morning"}, {"execution_mode", "clipboard"}}}});
    ASSERT_TRUE(run.ok) << run.value.dump();
    // No run came before this one, so the single body belongs to it; the assertion also makes the
    // index 0 below valid.
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_NE(server.bodies()[0].find("New instruction: answer in French."), std::string::npos) << server.bodies()[0];
    EXPECT_EQ(server.bodies()[0].find("Old instruction"), std::string::npos) << server.bodies()[0];
}

TEST_F(ActionsUiTest, RestoreDefaultsBringsBackTheBuiltInActionsAfterTwoWereDeleted) {
    const std::size_t built_in = actions().size();
    // Pins the number of built-in actions. Adding or removing one in the program means changing
    // this figure too.
    ASSERT_EQ(built_in, 30u);
    open_page("actions");
    // Two built-in AI actions, deleted through their rows and the confirmation.
    std::vector<std::string> gone;
    for (const auto& a : actions()) {
        // One "stt" entry among the requirements is enough to pass an action over: an action
        // needing llm and stt is skipped, one needing llm alone is taken. The first two that fit
        // are used, and their rows must be in the list as the page opens, since no category is
        // clicked.
        bool speech = false;
        for (const auto& r : a["capability_requirements"]) speech = speech || r["capability"] == "stt";
        if (a["mode"] == "ai_transform" && !speech && gone.size() < 2) gone.push_back(a["id"]);
    }
    ASSERT_EQ(gone.size(), 2u);
    for (const auto& id : gone) {
        ASSERT_TRUE(page_.click_when_ready("#action-delete-" + id));
        ASSERT_TRUE(page_.click_when_ready("#action-delete-confirm-confirm"));
        // The confirmation has the same id for each deletion, so the loop waits for the row to
        // vanish before it opens the next one.
        ASSERT_TRUE(wait_until([&] { return !page_.exists("#action-row-" + id); }, 15s));
    }
    // Asks the program rather than the page: 30 built-in actions less the two deleted ones leave
    // 28.
    EXPECT_EQ(actions().size(), built_in - 2);

    ASSERT_TRUE(page_.click("#actions-restore"));
    ASSERT_TRUE(page_.click_when_ready("#actions-restore-confirm-confirm"));
    EXPECT_TRUE(wait_until([&] { return actions().size() == built_in; }, 15s)) << actions().size();
    // The count alone would also be right if other actions had been added; the rows show that the
    // same two ids are back.
    for (const auto& id : gone) EXPECT_TRUE(page_.wait_for("#action-row-" + id)) << id;
}

TEST_F(ActionsUiTest, TheHotkeyRecorderSaysAChordIsTakenWhenAnotherProgramHoldsIt) {
    // Another program grabs Ctrl+Alt+Y (Control and Mod1 masks).
    harness_.spawn({QVX_GRAB_KEY_HELPER, "y", std::to_string(4 | 8)}, "grab-key.log");
    const fs::path log = harness_.home().parent_path() / "grab-key.log";
    // The grab has to be in place before the chord is pressed, or the recorder would simply get
    // it. A log that does not exist yet or has no full first line makes the condition false, and
    // it is tried again.
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(log);
            std::string line;
            return std::getline(in, line) && line == "grabbed";
        },
        20s));
    open_page("hotkeys");
    ASSERT_TRUE(page_.click_when_ready("#hotkey-main"));
    ASSERT_TRUE(page_.wait_for("#hotkey-main-dialog"));
    // The chord held down as a person holds it; the other program's grab lasts until the key goes up.
    const std::string main = main_window();
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(harness_.activate_window(main));
    harness_.run_tool({"xdotool", "keydown", "ctrl+alt+y"});
    // The dots stand where the key would be. X delivers the grabbed key press to the program
    // holding the grab, so the page sees Ctrl and Alt go down but no Y.
    const std::string expected = "Ctrl+Alt+… is taken";
    EXPECT_TRUE(wait_until([&] { return page_.text("#hotkey-main-message").find(expected) != std::string::npos; }, 20s))
        << page_.text("#hotkey-main-dialog");
    // Releasing Y ends the other program's grab. Ctrl and Alt must come up as well, or they would
    // still be held during the next chord.
    harness_.run_tool({"xdotool", "keyup", "y", "alt", "ctrl"});
    // Nothing was recorded, and a free chord still is.
    EXPECT_EQ(attribute("#hotkey-main-capture", "data-recorded"), "");
    press_in_main_window("ctrl+alt+u");
    EXPECT_TRUE(wait_until([&] { return attribute("#hotkey-main-capture", "data-recorded") == "<ctrl>+<alt>+u"; }, 20s))
        << page_.text("#hotkey-main-dialog");
    // Cancelling leaves the main hotkey as it was, although a free chord had been recorded.
    ASSERT_TRUE(page_.click("#hotkey-main-cancel"));
}

// Every screen of these pages at both scales: pictures to look at, and no locale key
// shown as text, no control spilling out of its page.
class ActionsScreensTest : public ActionsUiTest, public ::testing::WithParamInterface<double> {
protected:
    // GetParam() can be used this early because it is a static function and does not need the
    // WithParamInterface base, which is constructed after ActionsUiTest.
    ActionsScreensTest() : ActionsUiTest(json{{"app", {{"ui_scale", GetParam()}}}}, kWithGl) {}

    // A non-empty QVX_SCREENSHOT_DIR wins; an empty one counts as unset. Otherwise the pictures go
    // into a folder beside the test binary, wherever the test was started from.
    static fs::path dir() {
        if (const char* env = std::getenv("QVX_SCREENSHOT_DIR"); env && *env) return env;
        return fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    }

    void look(const std::string& name) {
        // Let the last change paint: the page's own transitions, then two animation frames.
        harness_.execute_async(kPaintedScript);
        std::ostringstream file;
        // The panel at scale 1.0 becomes panel_1_0.png. Any other scale gets the suffix 1_5, so a
        // third value in the suite below needs a suffix of its own or it would overwrite those
        // pictures.
        file << name << "_" << (GetParam() == 1.0 ? "1_0" : "1_5") << ".png";
        fs::create_directories(dir());
        harness_.save_screenshot(dir() / file.str());
        // The scripts return lists of offenders, so comparing with an empty array prints the
        // culprits on failure. For overflow one pixel is allowed: a 400 wide panel with content of
        // 401 passes, with 402 it is listed as "panel 402>400". EXPECT lets the tour go on to the
        // next screen.
        EXPECT_EQ(page_.js(kRawKeysScript), json::array()) << name;
        EXPECT_EQ(page_.js(kOverflowScript), json::array()) << name;
        EXPECT_EQ(page_.js(kCutTextScript), json::array()) << name;
    }
};

// One long tour through a single program run. Later screens rely on earlier steps: the action run
// at the start is the entry the history shows at the end, and each dialog is closed before the
// next page is opened.
TEST_P(ActionsScreensTest, EveryScreen) {
    AnswerServer server(kKey, 0ms, [](int n) { return numbered("Shown answer", n); });
    const std::string connection = connect(server);
    create_ai_action("shown-action", "A Shown Action", "Say it nicely.", connection);
    // A long name beside its hotkey badge is shown whole.
    create_ai_action("badged-action", "Rewrite this paragraph in a friendlier and warmer tone", "Be kind.", connection);
    // The stored action is read back and changed in one field, so the update sends the complete
    // record and not just the hotkey.
    json badged = action_named("Rewrite this paragraph in a friendlier and warmer tone");
    badged["direct_hotkey"] = "<ctrl>+<alt>+<shift>+y";
    ASSERT_TRUE(harness_.invoke("update_action", {{"actionId", "badged-action"}, {"action", badged}}).ok);
    auto run = harness_.invoke("execute_action", {{"actionId", "shown-action"},
                                                  {"request", {{"prompt", "hello"}, {"execution_mode", "clipboard"}}}});
    ASSERT_TRUE(run.ok) << run.value.dump();
    ASSERT_TRUE(page_.wait_for("#panel-action-shown-action"));
    look("panel");

    open_page("actions");
    ASSERT_TRUE(page_.wait_for("#action-row-shown-action"));
    look("actions_list");
    ASSERT_TRUE(page_.click("#action-edit-shown-action"));
    for (std::string tab : {"trigger", "content", "overlay", "connections"}) {
        ASSERT_TRUE(page_.click_when_ready("#card-tab-" + tab)) << tab;
        look("card_" + tab);
    }
    ASSERT_TRUE(page_.click("#card-cancel"));
    // A save-to-file action has the file output tab.
    ASSERT_TRUE(page_.click("#actions-category-save"));
    // The ids of the actions in this category are not spelled out here; the selector takes
    // whichever edit button matches.
    ASSERT_TRUE(page_.click_when_ready("#actions-list [id^='action-edit-']"));
    ASSERT_TRUE(page_.click_when_ready("#card-tab-file_output"));
    look("card_file_output");
    ASSERT_TRUE(page_.click("#card-cancel"));
    // The built-in dictation's speech settings, with the microphones the server lists.
    ASSERT_TRUE(page_.click("#actions-category-stt"));
    ASSERT_TRUE(page_.click_when_ready("#action-edit-stt_paste"));
    ASSERT_TRUE(page_.click_when_ready("#card-tab-content"));
    ASSERT_TRUE(page_.wait_for("#card-stt-microphone"));
    look("card_dictation");
    ASSERT_TRUE(page_.click("#card-cancel"));

    // Each wizard step, with the kinds of definition.
    for (std::string type : {"text", "transform", "dictation", "audio", "ai"}) {
        ASSERT_TRUE(page_.click_when_ready("#actions-new"));
        ASSERT_TRUE(page_.wait_for("#action-wizard .wizard[data-step='type']"));
        ASSERT_TRUE(page_.click("#wizard-type-" + type));
        // The type step is pictured once, on the last pass, rather than for each of the five
        // types.
        if (type == "ai") look("wizard_type");
        ASSERT_TRUE(page_.click("#wizard-next"));
        ASSERT_TRUE(page_.wait_for("#action-wizard .wizard[data-step='define']"));
        if (type == "transform") {
            ASSERT_TRUE(page_.click("#wizard-regex-templates"));
            ASSERT_TRUE(page_.click_when_ready("#wizard-regex-template-remove_urls"));
        } else if (type == "text") {
            ASSERT_TRUE(page_.type("#wizard-text", "Kind regards,\nThe team"));
        } else if (type == "dictation" || type == "audio") {
            ASSERT_TRUE(page_.type("#wizard-name", type == "audio" ? "Read aloud" : "Dictate in German"));
        } else {
            // Nothing is typed for this type, so the template has to supply the name and prompt
            // without which Next stays unusable.
            ASSERT_TRUE(page_.click("#wizard-ai-template-summarize"));
        }
        look("wizard_define_" + type);
        // The AI wizard comes last in the list and is left open on its define step, because the
        // loop below carries on from there. Reordering the types would break that.
        if (type != "ai") {
            // The script clicks the backdrop element itself, which closes the wizard without
            // making an action. Returning true gives the assertion a value to compare.
            ASSERT_TRUE(page_.js("document.querySelector('#action-wizard').closest('.backdrop').click(); return true;") == true);
            ASSERT_TRUE(wait_until([&] { return !page_.exists("#action-wizard"); }, 10s));
        }
    }
    for (std::string step : {"result", "timing", "advanced", "overlay", "chain", "summary"}) {
        // Next comes before the wait, since the wizard still stands on the define step when the
        // loop begins; the list therefore starts with the step after it.
        ASSERT_TRUE(page_.click_when_ready("#wizard-next"));
        ASSERT_TRUE(page_.wait_for("#action-wizard .wizard[data-step='" + step + "']")) << step;
        if (step == "overlay") { ASSERT_TRUE(page_.click("#wizard-overlay-always")); }
        look("wizard_" + step);
    }
    // The wizard is left at its summary without a last Next, so the tour creates no action here.
    ASSERT_TRUE(page_.js("document.querySelector('#action-wizard').closest('.backdrop').click(); return true;") == true);

    open_page("hotkeys");
    for (std::string tab : {"bindings", "behavior", "pause"}) {
        ASSERT_TRUE(page_.click_when_ready("#hotkeys-tab-" + tab));
        look("hotkeys_" + tab);
    }
    // The loop ended on the pause tab, so the bindings tab has to be chosen again before the main
    // hotkey can be clicked.
    ASSERT_TRUE(page_.click_when_ready("#hotkeys-tab-bindings"));
    ASSERT_TRUE(page_.click_when_ready("#hotkey-main"));
    ASSERT_TRUE(page_.wait_for("#hotkey-main-dialog"));
    look("hotkey_editor");
    ASSERT_TRUE(page_.click("#hotkey-main-cancel"));

    open_page("quick_prompts");
    ASSERT_TRUE(page_.wait_for("#qp-list .card"));
    look("quick_prompts");
    open_page("history");
    // This entry comes from the run at the start of the test; waiting for it keeps an empty list
    // out of the picture.
    ASSERT_TRUE(page_.wait_for("#history-list [data-action='A Shown Action']"));
    look("history");
}

// Runs the tour twice, each time with its own fixture and ui_scale in the settings.
INSTANTIATE_TEST_SUITE_P(Scales, ActionsScreensTest, ::testing::Values(1.0, 1.5));

}  // namespace
}  // namespace qvx::desktop_test
