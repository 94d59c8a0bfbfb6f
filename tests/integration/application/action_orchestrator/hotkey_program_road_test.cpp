// The whole program on the fakes with scripted keyboard input and a loopback
// provider: a hotkey starts its action, and Escape while it processes cancels it.
#include <gtest/gtest.h>

#include <thread>

#include "integration/application/action_orchestrator/hotkey_road_harness.hpp"
#include "platform/fake/fake_input_hooks.hpp"
#include "support/program_test.hpp"

namespace qvx::testing {
namespace {

using namespace std::chrono_literals;
using platform::kModAlt;
using platform::kModCtrl;
using platform::kModShift;

// Keeps the fakes as members, so a test can press keys, write the clipboard and count events on
// the same objects the running program uses. The provider is a loopback server, so the run makes a
// real HTTP request that the test can hold open.
class HotkeyRoadProgram : public ProgramTest {
protected:
    // Hands the program the same objects the fixture holds. The active id has to match the window
    // put in just before it, so that the program finds an application in front.
    void complete_platform(platform::Platform& platform) override {
        platform.input_hooks = hooks;
        platform.clipboard = clipboard;
        platform.keys = keys;
        platform.desktop = desktop;
        platform.secrets = secrets;
        platform::DesktopWindow editor;
        editor.id = 1;
        editor.pid = 4242;
        editor.wm_instance = "gedit";
        editor.wm_class = "Gedit";
        editor.mapped = true;
        desktop->put_window(editor);
        desktop->set_active(1);
    }
    // Polls every 5 ms for up to 20 s. The condition is tested before the deadline, so one that
    // already holds returns true at once. A timeout returns false and leaves the failure to the
    // caller.
    bool wait_for(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // A failed or absent reply is recorded as a test failure, but the call still returns: the
    // reply's value if there is one, otherwise a null json.
    json invoke(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args));
        EXPECT_TRUE(reply && reply->ok) << command << (reply ? reply->value.dump() : " no reply");
        return reply ? reply->value : json();
    }
    std::size_t emitted(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : windows->emitted()) n += e.event == name;
        return n;
    }
    // The built-in rewrite action on a loopback connection whose key is in the credential store.
    void connect_rewrite_action() {
        // The record holds no key. The key is saved in a second command, because it is filed under
        // the id that create_connection returns.
        json record = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"},
                       {"capabilities", {"llm"}},    {"model_id", "loop-model"},
                       {"endpoint_url", server.url("/v1")}};
        const std::string id = invoke("create_connection", json{{"connection", record}})["connection_id"];
        invoke("save_connection_secret", json{{"connectionId", id}, {"payload", {{"secret", "sk-program"}}}});
        // Takes the action as the program lists it and changes one field, so update_action gets
        // the rest of the definition back as it was.
        json rewrite;
        for (const auto& a : invoke("get_actions"))
            if (a["id"] == "default_rewrite") rewrite = a;
        rewrite["llm_connection_id"] = id;
        invoke("update_action", json{{"actionId", "default_rewrite"}, {"action", rewrite}});
    }

    test::EnglishLocaleGuard english;
    LoopbackServer server;
    // Stays above the clipboard and the key sender: members are initialised in declaration order,
    // and both take this clock, while the key sender also takes the clipboard.
    std::shared_ptr<Clock> clock = shared_default_clock();
    std::shared_ptr<platform::fake::FakeInputHooks> hooks = std::make_shared<platform::fake::FakeInputHooks>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(clock);
    std::shared_ptr<platform::fake::FakeKeySender> keys =
        std::make_shared<platform::fake::FakeKeySender>(clock, clipboard);
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
};

TEST_F(HotkeyRoadProgram, EscapeWhileTheActionProcessesCancelsItQuietly) {
    ScriptedReply slow = ScriptedReply::json(openai_reply("too late"));
    // Holds the reply back long enough for Escape to arrive while the request is still open.
    slow.stall = 10s;
    server.script(slow);
    std::filesystem::create_directories(data_dir());
    // Sets the body that runs while start() below runs the program. start() returns after
    // request_exit, so the exit has to stay the last step.
    windows->set_while_running([&] {
        connect_rewrite_action();
        clipboard->foreign_write(platform::Selection::Clipboard, text_content("the user's text"));
        // The test assigns no hotkey, so this chord has to be the one the rewrite action already
        // carries.
        hooks->press_and_release("k", kModCtrl | kModAlt | kModShift);
        // A request at the server shows that the run has reached its provider call. Escape pressed
        // earlier could find nothing to cancel.
        ASSERT_TRUE(wait_for([&] { return !server.requests().empty(); })) << app_log();
        hooks->press_and_release("esc");
        EXPECT_TRUE(wait_for([&] {
            return app_log().find("Action default_rewrite cancelled by user during processing") != std::string::npos;
        })) << app_log();
        EXPECT_TRUE(wait_for([&] { return emitted("processing-cancelled") == 1; }));
        // One event comes as the run starts and one as it ends. Waiting for the second means the
        // checks below look at a finished run.
        EXPECT_TRUE(wait_for([&] { return emitted("action-executing") == 2; }));
        EXPECT_EQ(emitted("action-error"), 0u);
        EXPECT_TRUE(clipboard->fetched(platform::Selection::Clipboard).empty());  // nothing pasted
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

}  // namespace
}  // namespace qvx::testing
