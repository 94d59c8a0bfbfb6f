// Settings › Connections and the set-up wizard in the real program, against an
// OpenAI-compatible server on loopback and a real Secret Service.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;

// The key that LoopbackChatServer accepts. The tests also search the data folder and the log for
// this exact text, so it must stay distinctive enough not to turn up there by chance.
constexpr const char* kGoodKey = "sk-loop-good-7f3a91c2e8";
// Must differ from kGoodKey, because the 401 branch of LoopbackChatServer is reached by a plain
// string mismatch.
constexpr const char* kWrongKey = "sk-loop-wrong-55d0b1aa";
// The server sends this text only after the key check passes, so seeing it in the wizard proves
// that the right key arrived.
constexpr const char* kReply = "pong from the loopback server";

// A chat-completions server that accepts one key and refuses every other with 401.
class LoopbackChatServer {
public:
    // The handlers are registered and the port is bound before the thread starts, so endpoint() is
    // valid as soon as the constructor returns.
    LoopbackChatServer() {
        // Ignores the Authorization header: a wrong key can still list models and is first refused
        // by the chat route.
        server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"object":"list","data":[{"id":"loop-model"}]})", "application/json");
        });
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the key is checked, so refused calls count too. The wrong-key test
            // relies on this when it expects chats() to be 1 after a 401.
            ++chats_;
            {
                std::lock_guard lock(mutex_);
                last_body_ = req.body;
            }
            // A request without the header yields an empty string here, so a missing key is
            // refused in the same way as a wrong one.
            if (req.get_header_value("Authorization") != std::string("Bearer ") + kGoodKey) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
                                "application/json");
                return;
            }
            // The reply text sits at choices[0].message.content. json::array around the braces
            // makes choices a list with one object in it, and the usage numbers add up (5 + 4 =
            // 9).
            json reply = {{"id", "c1"},
                          {"object", "chat.completion"},
                          {"choices", json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", kReply}}},
                                                    {"finish_reason", "stop"}}})},
                          {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}};
            res.set_content(reply.dump(), "application/json");
        });
        // The system picks a free port. It is stored before the listening thread exists, so port_
        // needs no lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, which lets the join finish. Without the join,
    // destroying a thread that is still joinable would end the whole test program.
    ~LoopbackChatServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // The /v1 prefix is part of the endpoint, so a client that appends /chat/completions to it
    // reaches the route registered above.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    int chats() const { return chats_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Atomic because the server's threads add to it while the test thread reads it.
    std::atomic<int> chats_{0};
    std::mutex mutex_;
    std::string last_body_;
};

// The tests look at the program from two sides: page_ reads and works what the window shows, while
// harness_.invoke asks the program's commands for the stored state. An ASSERT inside a helper
// leaves that helper alone, so a test that must stop there wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class ConnectionsPagesTest : public DesktopTest {
protected:
    // With screenshots asked for, the views draw with GL: the driver's screenshot does not return otherwise.
    ConnectionsPagesTest()
        : DesktopTest(HarnessOptions{.session_bus = true,
                                     .keyring = true,
                                     .extra_env = screenshots_wanted()
                                                      ? std::vector<std::string>{"QVX_WEB_ACCELERATION=always"}
                                                      : std::vector<std::string>{}}) {}
    // Static because the constructor calls it while building the base class's options, before
    // there is an object to call a member on. An empty variable counts as unset.
    static bool screenshots_wanted() {
        const char* dir = std::getenv("QVX_SCREENSHOT_DIR");
        return dir && *dir;
    }

    // These short forms return the result instead of asserting, so they fit both into wait_until
    // conditions and into an ASSERT_TRUE with its own message.
    bool click(const std::string& selector) { return page_.click(selector); }
    bool type(const std::string& selector, const std::string& value) { return page_.type(selector, value); }
    std::string text(const std::string& selector) { return page_.text(selector); }
    bool exists(const std::string& selector) { return page_.exists(selector); }
    // The default suits changes within the page. Callers pass 30s where the step has to wait for
    // the program to open its first page or for an answer from the server.
    bool wait_for(const std::string& selector, std::chrono::milliseconds timeout = 15s) {
        return page_.wait_for(selector, timeout);
    }

    // Clicks once the element is there and enabled.
    void click_when_ready(const std::string& selector) {
        // A failure here is recorded but does not stop the calling test, which runs on to its next
        // check.
        ASSERT_TRUE(page_.click_when_ready(selector)) << "cannot click " << selector;
    }

    // Built from harness_, which belongs to the base class and therefore exists before this
    // initializer runs.
    PageDriver page_{harness_};

    // Saves a picture of the page when QVX_SCREENSHOT_DIR names a folder.
    void shot(const std::string& name) {
        // Without a folder the function returns at once, so the tests can call it at each stage at
        // no cost to an ordinary run.
        const char* dir = std::getenv("QVX_SCREENSHOT_DIR");
        if (!dir || !*dir) return;
        // Creates missing parent folders as well and does nothing when the folder is already
        // there, so each shot may repeat it.
        std::filesystem::create_directories(dir);
        // Let the last change paint: the page's own transitions, then two animation frames.
        harness_.execute_async(kPaintedScript);
        harness_.save_screenshot(std::filesystem::path(dir) / (name + ".png"));
    }

    // Asks the program, not the page. A failed command is recorded with EXPECT and yields an empty
    // array, so a polling caller goes on but the test still ends as failed, even if a later poll
    // succeeds.
    json connections() {
        auto reply = harness_.invoke("get_connections");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value : json::array();
    }

    // Callers read the result with value(name, ""), so a default that is not set compares as an
    // empty string.
    json routing_defaults() {
        auto reply = harness_.invoke("get_settings");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.ok ? reply.value["routing_defaults"] : json::object();
    }

    // Lies inside the harness's own home folder, which is what makes the file searches and the
    // first-run wizard independent of the real user's data.
    std::filesystem::path data_dir() const { return harness_.home() / ".quorvalentix"; }

    // Every file of the data folder that holds the text.
    std::vector<std::string> files_holding(const std::string& needle) const {
        // Collects paths instead of a yes or no, so that a failed comparison with an empty list
        // prints which files hold the text.
        std::vector<std::string> found;
        // With an error code the iterator does not throw: a folder that cannot be opened gives the
        // end iterator, and the result is then empty.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(data_dir(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Passes over folders and special files; opening a named pipe for reading, for one,
            // would block the test.
            if (ec || !it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            // The whole file is read as bytes, so text inside a database or other binary file is
            // found too, provided it is stored there unencoded and in one piece.
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(needle) != std::string::npos) found.push_back(it->path().string());
        }
        return found;
    }

    // From the wizard's provider step: picks the generic local provider and fills its form.
    void fill_local_form(const LoopbackChatServer& server, const std::string& key) {
        // Waiting for the form step after this click matters on a second pass through the wizard:
        // it shows that the previous outcome step has gone, so a later wait for an outcome cannot
        // match the old one.
        click_when_ready("#setup-wizard [data-provider='openai-compat-local']");
        ASSERT_TRUE(wait_for("#setup-wizard[data-step='form'] #wizard-endpoint"));
        ASSERT_TRUE(type("#wizard-endpoint", server.endpoint()));
        // The form is left filled in but not submitted; the caller clicks #wizard-test-save, so
        // that it can take a picture or change a field first.
        ASSERT_TRUE(type("#wizard-key", key));
    }

    // Past the wizard to a new connection whose provider is the custom API: its editor opens.
    void open_new_custom_api_editor() {
        reach_welcome();
        click_when_ready("#wizard-skip");
        // The wizard must have left the page before the navigation starts, or the next clicks
        // would race with its removal.
        ASSERT_TRUE(wait_until([&] { return !exists("#setup-wizard"); }, 10s));
        open_connections_page();
        click_when_ready("#conn-add");
        // The provider list fills after the editor opens: choose only once it offers the custom API.
        ASSERT_TRUE(wait_until(
            [&] {
                // The condition also does the work: until the option exists it returns false and
                // touches nothing, then it selects and returns true, which ends the wait. Setting
                // value from a script fires no event, so the change event is dispatched by hand
                // for the page to notice.
                return harness_.execute(R"JS(
const s = document.querySelector('#conn-provider');
if (!s || ![...s.options].some((o) => o.value === 'custom_api')) return false;
s.value = 'custom_api';
s.dispatchEvent(new Event('change', { bubbles: true }));
return true;)JS") == true;
            },
            15s));
    }

    // The custom API editor's Import / Export box, given a YAML configuration.
    void import_custom_api_yaml(const std::string& yaml) {
        // The format is set before the text is imported. As with the provider list, a value set by
        // script needs its change event sent by hand.
        harness_.execute(R"JS(
const s = document.querySelector('#capi-format');
s.value = 'yaml';
s.dispatchEvent(new Event('change', { bubbles: true }));
return true;)JS");
        ASSERT_TRUE(type("#capi-text", yaml));
        // Returns without waiting for the result. The callers wait for the imported steps to
        // appear, since they know what to expect.
        click_when_ready("#capi-import");
    }

    // Settings › Connections through the window's own navigation.
    void open_connections_page() {
        // The navigation entry exists once the settings are open, so the button that opens them is
        // clicked only when the entry is missing.
        if (!exists("#nav-connections")) click_when_ready("#open-settings");
        click_when_ready("#nav-connections");
        // The loaded mark is awaited so that rows are not looked for in a list that has yet to be
        // filled.
        ASSERT_TRUE(wait_for("#connections-page[data-loaded='true']")) << text("body");
    }

    // Creates a connection through the commands, with a stored key.
    std::string create_connection(const LoopbackChatServer& server, const std::string& name) {
        // The record carries no key. The program first returns an id for it, and the key is then
        // stored under that id by a second command.
        json record = {{"display_name", name},          {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},       {"model_id", "loop-model"},
                       {"endpoint_url", server.endpoint()}};
        auto created = harness_.invoke("create_connection", {{"connection", record}});
        EXPECT_TRUE(created.ok) << created.value.dump();
        // EXPECT is used because ASSERT cannot be used in a function that returns a value. When
        // creation fails the id is empty, the key command still runs, and the test has already
        // been marked as failed.
        const std::string id = created.ok ? created.value["connection_id"].get<std::string>() : "";
        // The doubled braces around secret make payload an object with one member; single braces
        // would make it a two-element array.
        auto saved = harness_.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kGoodKey}}}});
        EXPECT_TRUE(saved.ok) << saved.value.dump();
        return id;
    }

    // Gives one "depth:id" string per row in display order, so a single comparison checks order
    // and indentation: a child of a top-level connection reads "1:" followed by its id.
    std::vector<std::string> listed_rows() {
        json rows = harness_.execute(
            "return [...document.querySelectorAll('#conn-list > li')].map((e) => e.dataset.depth + ':' + e.dataset.id);");
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.get<std::string>());
        return out;
    }

    // Waits for the wizard on a fresh data folder and passes the language offer if there is one.
    void reach_welcome() {
        // Needs a data folder in which the wizard has not been dismissed, and a page on which
        // nothing has been clicked yet.
        ASSERT_TRUE(wait_for("#setup-wizard", 30s)) << "the set-up wizard did not open\n" << harness_.diagnostics();
        if (exists("#setup-wizard[data-step='language']")) {
            shot("wizard-0-language");
            click_when_ready("#wizard-lang-no");
        }
        ASSERT_TRUE(wait_for("#setup-wizard[data-step='welcome']"));
    }
};

// Follows one path through the wizard twice, with the same server and key, and checks after each
// pass that the key reached neither the data folder nor the log.
TEST_F(ConnectionsPagesTest, WizardSetsUpALocalServerWithItsKeyInTheKeyringOnly) {
    LoopbackChatServer server;
    reach_welcome();
    shot("wizard-1-welcome");
    click_when_ready("#wizard-yes");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='provider'] [data-provider='openai-compat-local']"));
    shot("wizard-2-provider");

    fill_local_form(server, kGoodKey);
    shot("wizard-3-form");
    click_when_ready("#wizard-test-save");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='outcome']", 30s))
        << text("#setup-wizard") << "\n" << harness_.diagnostics();
    // The server gives this reply for the right key alone, so an exact match shows that the typed
    // key was sent whole and that the answer came back unchanged.
    EXPECT_EQ(text("#wizard-reply"), kReply);
    EXPECT_EQ(text("#wizard-heading"), "Connection Ready!");
    shot("wizard-4-outcome");

    json list = connections();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["provider_id"], "openai-compat-local");
    EXPECT_EQ(list[0]["endpoint_url"], server.endpoint());
    // The program reports a stored key, while the file search below finds it nowhere in the data
    // folder: together these show that it is kept elsewhere.
    EXPECT_EQ(list[0]["has_secret"], true);
    // Nobody has chosen a default yet; the first connection with the llm capability is expected to
    // take that place by itself.
    EXPECT_EQ(routing_defaults().value("default_llm_connection_id", ""), list[0]["connection_id"]);
    EXPECT_EQ(files_holding(kGoodKey), std::vector<std::string>{});
    EXPECT_EQ(harness_.log_text().find(kGoodKey), std::string::npos);

    // A second connection of the same provider: the defaults step then offers the choice.
    click_when_ready("#wizard-add-another");
    fill_local_form(server, kGoodKey);
    click_when_ready("#wizard-test-save");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='outcome']", 30s)) << text("#setup-wizard");
    click_when_ready("#wizard-done");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='audio_offer']")) << text("#setup-wizard");
    shot("wizard-5-audio-offer");
    click_when_ready("#wizard-audio-no");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='defaults'] #wizard-default-llm")) << text("#setup-wizard");
    shot("wizard-6-defaults");

    list = connections();
    ASSERT_EQ(list.size(), 2u);
    // The list is expected in order of creation, so index 1 is the newer connection. The default
    // seen earlier was index 0, which makes the selection below a real change.
    const std::string second = list[1]["connection_id"];
    // The id goes in as arguments[0] instead of being pasted into the script text, so it needs no
    // quoting.
    harness_.execute(R"JS(
const s = document.querySelector('#wizard-default-llm');
s.value = arguments[0];
s.dispatchEvent(new Event('change', { bubbles: true }));
return true;)JS",
                     json::array({second}));
    // The page saves the choice after the event has returned, so the stored setting is polled
    // instead of being read once.
    EXPECT_TRUE(wait_until([&] { return routing_defaults().value("default_llm_connection_id", "") == second; }, 10s));
    click_when_ready("#wizard-defaults-done");
    EXPECT_TRUE(wait_until([&] { return !exists("#setup-wizard"); }, 10s));
    // Repeated because the key has since been saved a second time and the settings have been
    // written again.
    EXPECT_EQ(files_holding(kGoodKey), std::vector<std::string>{});
    EXPECT_EQ(harness_.log_text().find(kGoodKey), std::string::npos);
}

TEST_F(ConnectionsPagesTest, WrongKeyShowsTheProviderErrorInTheFormAndKeepsTheConnection) {
    LoopbackChatServer server;
    reach_welcome();
    click_when_ready("#wizard-yes");
    fill_local_form(server, kWrongKey);
    click_when_ready("#wizard-test-save");
    ASSERT_TRUE(wait_for("#wizard-failure-text", 30s)) << text("#setup-wizard");
    const std::string failure = text("#wizard-failure-text");
    // Two sources must show up in one message: the program's own wording with the status, and the
    // error text from the server's JSON body.
    EXPECT_NE(failure.find("refused the API key (HTTP 401)"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Incorrect API key provided"), std::string::npos) << failure;
    // The failure text may quote the server but must not repeat the key that was typed.
    EXPECT_EQ(failure.find(kWrongKey), std::string::npos) << failure;
    EXPECT_EQ(text("#wizard-failure strong"), "Connection Failed");
    EXPECT_TRUE(exists("#setup-wizard[data-step='form']"));
    // The refused call was counted, so exactly 1 means the program did not try again after the
    // 401.
    EXPECT_EQ(server.chats(), 1);
    shot("wizard-7-form-failed");

    // The connection is saved before it is tested. A failed test therefore leaves one record, with
    // the wrong key stored under it.
    json list = connections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["has_secret"], true);

    // With the right key the same connection is saved again and passes.
    ASSERT_TRUE(type("#wizard-key", kGoodKey));
    click_when_ready("#wizard-test-save");
    ASSERT_TRUE(wait_for("#setup-wizard[data-step='outcome']", 30s)) << text("#setup-wizard");
    // Still one: the second attempt updates the saved record instead of creating another.
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_EQ(harness_.log_text().find(kWrongKey), std::string::npos);
}

TEST_F(ConnectionsPagesTest, StarsChildrenAndDeletingAParentInTheConnectionList) {
    LoopbackChatServer server;
    reach_welcome();
    click_when_ready("#wizard-skip");
    ASSERT_TRUE(wait_until([&] { return !exists("#setup-wizard"); }, 10s));
    // The order of these two calls matters below: Office comes first, so it becomes the llm
    // default and heads the list.
    const std::string office = create_connection(server, "Office");
    const std::string lab = create_connection(server, "Lab");
    open_connections_page();
    ASSERT_TRUE(wait_until([&] { return listed_rows().size() == 2; }, 10s)) << text("#connections-page");
    EXPECT_EQ(routing_defaults().value("default_llm_connection_id", ""), office);  // the first llm connection
    shot("list-1-two-connections");

    // The star of the second connection makes it the llm default.
    click_when_ready("#conn-list li[data-id='" + lab + "'] .star[data-capability='llm']");
    // The stored setting and the star in the page are awaited separately, because the page is
    // redrawn in its own time after the setting is saved.
    EXPECT_TRUE(wait_until([&] { return routing_defaults().value("default_llm_connection_id", "") == lab; }, 10s));
    EXPECT_TRUE(wait_until([&] { return exists("#conn-list li[data-id='" + lab + "'] .star.on[data-capability='llm']"); }, 10s));

    // A transcribe child from the editor: indented under its parent, with its own stt star.
    click_when_ready("#conn-list li[data-id='" + office + "'] .name");
    ASSERT_TRUE(wait_for("#conn-editor #conn-child-presets [data-preset='transcribe']")) << text("#connections-page");
    shot("editor-1-office");
    // Number 1 is taken by editor-1-office, so the five parts become editor-2 to editor-6.
    int part_no = 2;
    for (const char* part : {"#conn-key", "#conn-add-field", "[data-param='temperature']", "#conn-system_prompt_chat",
                             "#conn-test"}) {
        // The ?. lets a part that is absent pass without a script error; the picture is then taken
        // where the page stands.
        harness_.execute("document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' }); return true;",
                         json::array({part}));
        shot("editor-" + std::to_string(part_no++));
    }
    click_when_ready("#conn-child-presets [data-preset='transcribe']");
    ASSERT_TRUE(wait_until([&] { return listed_rows().size() == 3; }, 10s)) << text("#connections-page");
    const json list = connections();
    ASSERT_EQ(list.size(), 3u);
    // The child is expected directly after its parent and not at the end of the list, giving
    // Office, child, Lab. That is why index 1 is the child.
    const std::string child = list[1]["connection_id"];
    EXPECT_EQ(list[1]["parent_id"], office);
    EXPECT_EQ(list[1]["has_secret"], true);  // the parent's key
    EXPECT_EQ(listed_rows(), (std::vector<std::string>{"0:" + office, "1:" + child, "0:" + lab}));
    // The child is the first connection able to do stt, so it becomes that default without a
    // click, just as Office did for llm.
    EXPECT_EQ(routing_defaults().value("default_stt_connection_id", ""), child);
    EXPECT_TRUE(exists("#conn-list li[data-id='" + child + "'] .star.on[data-capability='stt']"));
    click_when_ready("#conn-editor-close");
    shot("list-2-with-child");

    // Deleting the parent asks first, names the child, and removes both.
    click_when_ready("#conn-list li[data-id='" + office + "'] [data-action='delete']");
    ASSERT_TRUE(wait_for("#conn-confirm-delete"));
    // The child was never named by the test; this is the name that the transcribe preset gave it.
    EXPECT_NE(text("#conn-confirm-delete").find("Transcribe Model"), std::string::npos) << text("#conn-confirm-delete");
    EXPECT_EQ(connections().size(), 3u);  // nothing happens before the confirmation
    shot("list-3-confirm-delete");
    click_when_ready("#conn-confirm-delete-confirm");
    // One row left out of three: Office and its child go together, and Lab stays.
    ASSERT_TRUE(wait_until([&] { return listed_rows().size() == 1; }, 10s)) << text("#connections-page");
    const json left = connections();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["connection_id"], lab);
    EXPECT_EQ(files_holding(kGoodKey), std::vector<std::string>{});
}

// A key saved from the editor replaces the clipboard only when the clipboard holds that key
// (it was pasted in): a key typed by hand leaves the user's own clipboard text where it was,
// without a "cleared" toast; a pasted one is cleared off it with the toast.
TEST_F(ConnectionsPagesTest, ASavedKeyClearsTheClipboardOnlyWhenItCameFromThere) {
    LoopbackChatServer server;
    reach_welcome();
    click_when_ready("#wizard-skip");
    ASSERT_TRUE(wait_until([&] { return !exists("#setup-wizard"); }, 10s));
    // The expected wording is taken from the program's own text table, so the comparisons with the
    // toast and the saved label hold whatever language is in use.
    auto texts = harness_.invoke("get_ui_text");
    ASSERT_TRUE(texts.ok) << texts.value.dump();
    const std::string cleared_toast = texts.value["toast.clipboard_secured"];
    const auto main_window = harness_.wait_for_window("^Quorvalentix$");
    ASSERT_TRUE(main_window) << harness_.diagnostics();
    // The listener is in place before a key is saved. Its counter runs on through both cases, so
    // the loop works with differences.
    harness_.execute("window.__secured = 0; window.qvx.listen('clipboard-secured', () => window.__secured++);"
                     "return true;");

    const std::filesystem::path clip_out = harness_.home() / "clip.out";
    // Reads the clipboard from outside the program, through a file so that the bytes stay as they
    // are, including any line break at the end. If xclip fails, for instance because nobody offers
    // text, the result is an empty string.
    auto clipboard = [&] {
        auto r = harness_.run_tool({"sh", "-c", "xclip -selection clipboard -o -t UTF8_STRING > " + clip_out.string() +
                                                    " 2>/dev/null"});
        if (r.exit_code != 0) return std::string();
        std::ifstream in(clip_out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    int copies = 0;
    auto user_copies = [&](const std::string& text) {
        // The counter gives each copy a file of its own: user-clip-1 for the typed case and
        // user-clip-2 for the pasted one.
        const auto file = harness_.home() / ("user-clip-" + std::to_string(++copies));
        std::ofstream(file, std::ios::binary) << text;
        // An X11 selection lasts only as long as the program that owns it. With -quiet xclip stays
        // in the foreground and keeps serving the text, so it is spawned and not run to its end.
        harness_.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file.string()},
                       "xclip-user.log");
        // Waits until the text can really be read back; otherwise the paste that follows could
        // still get the previous clipboard.
        ASSERT_TRUE(wait_until([&] { return clipboard() == text; }, 20s)) << "xclip did not take the clipboard";
    };
    // Counts the toasts on screen at this moment, not those shown since the start, so it is
    // compared with a count taken shortly before the save.
    auto cleared_toasts = [&] {
        json shown = harness_.execute(
            "return [...document.querySelectorAll('.toast .message')].map((e) => e.textContent);");
        return std::count(shown.begin(), shown.end(), json(cleared_toast));
    };

    struct Case {
        const char* name;
        bool pasted;  // the key came from the clipboard by Ctrl+V, else typed key by key
    };
    open_connections_page();
    int secured_before = 0;
    // The typed case runs first, while the clipboard holds ordinary text; the pasted case ends
    // with the program's own text on the clipboard.
    for (const Case c : {Case{"typed", false}, Case{"pasted", true}}) {
        SCOPED_TRACE(c.name);
        json record = {{"display_name", std::string("Keyed ") + c.name},
                       {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},
                       {"model_id", "loop-model"},
                       {"endpoint_url", server.endpoint()}};
        // Created without a key, so that has_secret can turn true only through the save in the
        // editor.
        auto created = harness_.invoke("create_connection", {{"connection", record}});
        ASSERT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.value["connection_id"];
        const std::string own_text = std::string("my own clipboard words, ") + c.name;
        // In the pasted case the clipboard holds the key itself, in the other case unrelated words
        // that must still be there afterwards.
        ASSERT_NO_FATAL_FAILURE(user_copies(c.pasted ? std::string(kGoodKey) : own_text));

        click_when_ready("#conn-list li[data-id='" + id + "'] .name");
        ASSERT_TRUE(wait_for("#conn-editor #conn-key")) << text("#connections-page");
        // xdotool sends its keys to whichever window has the focus, so the window is activated
        // first and the field inside it focused next.
        ASSERT_TRUE(harness_.activate_window(*main_window));
        harness_.execute("document.querySelector('#conn-key').focus(); return true;");
        // Real key presses are used in both cases, because setting the field from a script would
        // bypass the clipboard that this test is about.
        if (c.pasted) harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+v"});
        else harness_.run_tool({"xdotool", "type", "--delay", "30", kGoodKey});
        // The keys arrive over time, 30 ms apart when typed, so saving waits until the field holds
        // the complete key. A failure prints the length of the field and not its content.
        ASSERT_TRUE(wait_until([&] { return harness_.execute("return document.querySelector('#conn-key').value;") ==
                                            json(kGoodKey); },
                               20s))
            << harness_.execute("return document.querySelector('#conn-key').value.length;").dump();
        const int toasts_before = static_cast<int>(cleared_toasts());
        click_when_ready("#conn-save");
        // First the program must report the key as stored, then the editor must show its saved
        // label. Only after both are the clipboard, the event count and the toasts looked at.
        ASSERT_TRUE(wait_until(
            [&] {
                for (const auto& conn : connections())
                    if (conn["connection_id"] == id) return conn["has_secret"] == true;
                return false;
            },
            20s));
        ASSERT_TRUE(wait_until([&] { return text("#conn-editor .spacer") == texts.value["label.saved"]; }, 20s))
            << text("#conn-editor");

        // The events of this case alone. Typed: 0 - 0 = 0. Pasted: 1 - 0 = 1, after which
        // secured_before is 1.
        const int secured = harness_.execute("return window.__secured;").get<int>() - secured_before;
        secured_before += secured;
        if (c.pasted) {
            EXPECT_EQ(secured, 1);
            EXPECT_TRUE(wait_until([&] { return cleared_toasts() == toasts_before + 1; }, 20s));
            // The key is not just removed: the program puts its own welcome text in its place.
            EXPECT_EQ(clipboard(), "Your clipboard is ready. Ctrl+C any text or type to transform it with AI.");
        } else {
            EXPECT_EQ(secured, 0);
            EXPECT_EQ(cleared_toasts(), toasts_before);
            // The user's words must still be readable by another program, which shows that the
            // save did not touch the clipboard.
            EXPECT_EQ(clipboard(), own_text);
        }
        // Closed so that the next round opens the editor afresh on the other connection.
        click_when_ready("#conn-editor-close");
    }
    EXPECT_EQ(files_holding(kGoodKey), std::vector<std::string>{});
}

TEST_F(ConnectionsPagesTest, SkipDismissesTheWizardForGood) {
    reach_welcome();
    click_when_ready("#wizard-skip");
    ASSERT_TRUE(wait_until([&] { return !exists("#setup-wizard"); }, 10s));
    auto settings = harness_.invoke("get_settings");
    ASSERT_TRUE(settings.ok);
    // The program is not restarted here; that the wizard stays away is judged by the stored
    // setting.
    EXPECT_EQ(settings.value["setup_wizard_dismissed"], true);
}

}  // namespace
}  // namespace qvx::desktop_test

namespace qvx::desktop_test {
namespace {

// A two-step service for the custom API editor: a list, then an answer about its first item.
class LoopbackStepsServer {
public:
    LoopbackStepsServer() {
        // Supplies the value that the second step needs. With the path items[0].id this body
        // yields item-7.
        server_.Get("/v1/items", [this](const httplib::Request&, httplib::Response& res) {
            ++calls_;
            res.set_content(R"({"items":[{"id":"item-7"}]})", "application/json");
        });
        server_.Post("/v1/answer", [this](const httplib::Request& req, httplib::Response& res) {
            ++calls_;
            // The answer repeats the id it was sent, so "about item-7" can appear only if the
            // value extracted in step one was filled into the body of step two. The Authorization
            // header is not looked at, so this test needs no key.
            res.set_content(json{{"answer", "about " + json::parse(req.body).value("id", "")}}.dump(),
                            "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // The same order as in LoopbackChatServer: stop the listener, then join its thread before the
    // members go away.
    ~LoopbackStepsServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Without /v1, unlike LoopbackChatServer::endpoint(), because the YAML below writes out the
    // full path of each step.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int calls() const { return calls_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> calls_{0};
};

TEST_F(ConnectionsPagesTest, CustomApiEditorImportsYamlAndShowsTheDebugRunStepByStep) {
    LoopbackStepsServer server;
    ASSERT_NO_FATAL_FAILURE(open_new_custom_api_editor());
    // A new custom API connection already shows a step of its own before the import, which the
    // count after the import has to take into account.
    ASSERT_TRUE(wait_for("#capi-editor #capi-steps .capi-step")) << text("#conn-editor");

    // Steps are numbered from 1 in the templates: steps.1.id is the id extracted by "List items",
    // and steps.2.result is what the second step took from its answer. The credential is quoted
    // because a bare {{ would open a mapping in YAML.
    const std::string yaml = "version: 1\n"
                             "variables: []\n"
                             "steps:\n"
                             "- name: List items\n"
                             "  method: GET\n"
                             "  url: " + server.base() + "/v1/items\n"
                             "  auth: null\n"
                             "  headers: []\n"
                             "  body: null\n"
                             "  body_content_type: null\n"
                             "  extract:\n"
                             "  - variable_name: id\n"
                             "    source: body\n"
                             "    path: items[0].id\n"
                             "  stream_path: null\n"
                             "  on_error: stop\n"
                             "- name: Ask about it\n"
                             "  method: POST\n"
                             "  url: " + server.base() + "/v1/answer\n"
                             "  auth:\n"
                             "    auth_type: bearer\n"
                             "    credential: '{{api_key}}'\n"
                             "  headers: []\n"
                             "  body: |-\n"
                             "    {\"id\": \"{{steps.1.id}}\", \"q\": \"{{prompt}}\"}\n"
                             "  body_content_type: application/json\n"
                             "  extract:\n"
                             "  - variable_name: result\n"
                             "    source: body\n"
                             "    path: answer\n"
                             "  stream_path: null\n"
                             "  on_error: stop\n"
                             "result_from: steps.2.result\n";
    ASSERT_NO_FATAL_FAILURE(import_custom_api_yaml(yaml));
    // Exactly two: the import replaces the step that was there. Had it been added to, there would
    // be at least three.
    ASSERT_TRUE(wait_until(
        [&] {
            return harness_.execute("return document.querySelectorAll('#capi-steps .capi-step').length;") == 2;
        },
        15s))
        << text("#capi-editor");
    // The data-step attribute counts from 0, so '1' is the second step, the one the YAML templates
    // call steps.2.
    EXPECT_EQ(harness_.execute("return document.querySelector(\"#capi-steps .capi-step[data-step='1'] .capi-step-name\").value;"),
              "Ask about it");
    shot("custom-api-1-imported");

    click_when_ready("#capi-debug-run");
    ASSERT_TRUE(wait_until(
        [&] {
            return harness_.execute("return document.querySelectorAll('#capi-debug-results .capi-debug-step').length;") ==
                   2;
        },
        30s))
        << text("#capi-debug");
    // Reduces each result to plain values in one call, so that all the checks below look at the
    // same moment of the page. The status comes from a data attribute and is therefore the string
    // "200", not a number.
    json steps = harness_.execute(R"JS(
return [...document.querySelectorAll('#capi-debug-results .capi-debug-step')].map((e) => ({
  name: e.querySelector('.capi-debug-name').textContent,
  status: e.dataset.status,
  extracted: [...e.querySelectorAll('.capi-debug-extract')].map((x) => x.textContent.trim()),
}));)JS");
    ASSERT_EQ(steps.size(), 2u) << steps.dump();
    EXPECT_EQ(steps[0]["name"], "List items");
    EXPECT_EQ(steps[0]["status"], "200");
    EXPECT_EQ(steps[0]["extracted"], json::array({"id = item-7"}));
    EXPECT_EQ(steps[1]["name"], "Ask about it");
    EXPECT_EQ(steps[1]["status"], "200");
    EXPECT_EQ(steps[1]["extracted"], json::array({"result = about item-7"}));
    // One call for each step of the debug run: importing the YAML contacted nobody and no step was
    // sent twice.
    EXPECT_EQ(server.calls(), 2);
    harness_.execute("document.querySelector('#capi-debug-results')?.scrollIntoView({ block: 'center' }); return true;");
    shot("custom-api-2-debug-run");
}

// One step that answers with the prompt and a long unbroken token, recording the Authorization of each call.
class LoopbackKeyedServer {
public:
    LoopbackKeyedServer() {
        server_.Post("/v1/answer", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Requests are handled on the server's threads while the test thread reads the
                // list through authorizations(), so both take the same lock.
                std::lock_guard lock(mutex_);
                authorizations_.push_back(req.get_header_value("Authorization"));
            }
            // With exceptions switched off, a malformed body parses to a value that is not an
            // object; q is then empty and the route still answers.
            const auto body = json::parse(req.body, nullptr, false);
            const std::string q = body.is_object() ? body.value("q", "") : "";
            res.set_content(json{{"answer", "about " + q + " " + token()}}.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackKeyedServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so the caller can compare it while further requests come
    // in.
    std::vector<std::string> authorizations() {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }
    // Wider than any panel: the debug result must wrap it.
    static std::string token() {
        // 16 rounds of 16 characters give 256 without a space, so a line can break only where the
        // page allows breaks inside a word.
        std::string t;
        for (int i = 0; i < 16; ++i) t += "0123456789abcdef";
        return t;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> authorizations_;
};

TEST_F(ConnectionsPagesTest, CustomApiConnectionMadeInItsEditorSendsItsKeyFromAnAction) {
    // A key of its own, so that a match in the files or the log can only stem from what this test
    // typed.
    const std::string key = "sk-custom-editor-0b7e52d4";
    LoopbackKeyedServer server;
    ASSERT_NO_FATAL_FAILURE(open_new_custom_api_editor());
    ASSERT_TRUE(wait_for("#capi-editor #capi-key")) << text("#conn-editor");

    // The body stands in single quotes for YAML, which leaves its double quotes as they are; the
    // backslashes belong to the C++ string. The server returns the prompt from q within its
    // answer.
    const std::string yaml = "version: 1\n"
                             "variables: []\n"
                             "steps:\n"
                             "- name: Ask\n"
                             "  method: POST\n"
                             "  url: " + server.base() + "/v1/answer\n"
                             "  auth:\n"
                             "    auth_type: bearer\n"
                             "    credential: '{{api_key}}'\n"
                             "  headers: []\n"
                             "  body: '{\"q\": \"{{prompt}}\"}'\n"
                             "  body_content_type: application/json\n"
                             "  extract:\n"
                             "  - variable_name: result\n"
                             "    source: body\n"
                             "    path: answer\n"
                             "  stream_path: null\n"
                             "  on_error: stop\n"
                             "result_from: steps.1.result\n";
    ASSERT_NO_FATAL_FAILURE(import_custom_api_yaml(yaml));
    // Waits for the name and not for a count: the editor may already show one step before the
    // import, so a count of 1 would prove nothing.
    ASSERT_TRUE(wait_until(
        [&] {
            return harness_.execute("return document.querySelector('#capi-steps .capi-step-name')?.value ?? '';") ==
                   "Ask";
        },
        15s))
        << text("#capi-editor");
    // Reads the label of the selected option, which is what the user sees, instead of the value
    // behind it.
    EXPECT_EQ(harness_.execute("const s = document.querySelector('#capi-steps .capi-method'); "
                               "return s.options[s.selectedIndex].text;"),
              "POST");
    ASSERT_TRUE(type("#capi-key", key));
    harness_.execute("document.querySelector('#capi-key')?.scrollIntoView({ block: 'start' }); return true;");
    shot("custom-api-0-key-and-step");

    // The debug run tries the typed key; its result stays inside the editor however long the answer.
    click_when_ready("#capi-debug-run");
    ASSERT_TRUE(wait_for("#capi-debug-results .capi-debug-step[data-status='200']", 30s)) << text("#capi-debug");
    // The connection has not been saved yet, so the key in this single call came straight from the
    // field.
    ASSERT_EQ(server.authorizations(), std::vector<std::string>{"Bearer " + key});
    EXPECT_EQ(text("#capi-debug-results .capi-debug-method"), "POST");
    harness_.execute("document.querySelector('#capi-debug-results')?.scrollIntoView({ block: 'center' }); return true;");
    // Lists the elements that stick out of the editor, with a tolerance of one pixel for rounding.
    // With a panel from 100 to 500, a right edge at 501 passes and one at 502 is reported.
    // Elements without width are skipped, and the last check catches a page that has grown wider
    // than its window.
    const json outside = harness_.execute(R"JS(
const panel = document.querySelector('#conn-editor').getBoundingClientRect();
const out = [];
for (const e of document.querySelectorAll('#capi-debug, #capi-debug-results *')) {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && (r.left < panel.left - 1 || r.right > panel.right + 1))
    out.push(e.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
}
if (document.documentElement.scrollWidth > document.documentElement.clientWidth + 1) out.push('page scrolls sideways');
return out;)JS");
    EXPECT_EQ(outside, json::array()) << outside.dump();
    harness_.execute("document.querySelector('#capi-debug-results')?.scrollIntoView({ block: 'center' }); return true;");
    shot("custom-api-3-keyed-debug-run");

    // Saved: the key goes to the keyring, never into a file of the data folder.
    click_when_ready("#conn-save");
    std::string id;
    // The condition fills in id as it looks: it stays empty until a custom_api connection reports
    // a stored key, and the rest of the test uses it.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& c : connections())
                if (c["provider_id"] == "custom_api" && c.value("has_secret", false)) id = c["connection_id"];
            return !id.empty();
        },
        15s))
        << connections().dump() << "\n" << text("#conn-editor");
    EXPECT_EQ(files_holding(key), std::vector<std::string>{});

    // An action on the connection sends the stored key.
    json action = {{"id", "keyed-action"},
                   {"kind", "user"},
                   {"mode", "ai_transform"},
                   {"name", "Keyed Action"},
                   {"description", ""},
                   {"enabled", true},
                   {"sequence", -1},
                   {"prompt_text", "Answer briefly."},
                   {"llm_connection_id", id},
                   {"capability_requirements", {{{"capability", "llm"}, {"min_sequence", 0}}}}};
    // The action names its connection by id, so the outcome does not depend on which connection is
    // the llm default.
    auto created = harness_.invoke("create_action", {{"action", action}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // The action below runs in clipboard mode, so there has to be text on the clipboard before it
    // starts.
    ASSERT_TRUE(harness_.invoke("write_clipboard", {{"text", "a note the user copied"}}).ok);
    auto run = harness_.invoke("execute_action", {{"actionId", "keyed-action"},
                                                  {"request", {{"prompt", "the weather"}, {"execution_mode", "clipboard"}}}});
    ASSERT_TRUE(run.ok) << run.value.dump();
    // The first entry is from the debug run and the second from the action. The action's request
    // contains no key, so the second one must have been read back from where the save put it.
    EXPECT_EQ(server.authorizations(), (std::vector<std::string>{"Bearer " + key, "Bearer " + key}));
    // The token is made by the server alone, so finding it shows that the answer was extracted and
    // handed back to the caller of execute_action.
    EXPECT_NE(run.value.dump().find(LoopbackKeyedServer::token()), std::string::npos) << run.value.dump();
    EXPECT_EQ(harness_.log_text().find(key), std::string::npos);
}

}  // namespace
}  // namespace qvx::desktop_test
