// The prompt-library overlay through the whole program on the fakes: its hotkey
// and the tray open it at the cursor without taking the focus, the page's height
// is remembered and clamped, typing makes it focusable and hands Escape to the
// page, giving the focus back returns it to the program the user worked in, and
// Escape, the hotkey again or the page's hide park it.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_input_hooks.hpp"
#include "platform/fake/fake_tray.hpp"
#include "support/program_test.hpp"

namespace qvx::lib {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
constexpr platform::ModifierMask kCtrlAltShift = platform::kModCtrl | platform::kModAlt | platform::kModShift;
constexpr const char* kPl = "prompt-library-overlay";
constexpr platform::WindowId kEditor = 0x500;

class PromptLibraryOverlayProgram : public qvx::testing::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::create_directories(data_dir());
        platform::DesktopWindow editor;
        editor.id = kEditor;
        editor.pid = 4242;
        editor.executable = "editor";
        editor.title = "editor";
        editor.rect = {100, 100, 600, 400};
        editor.mapped = true;
        desktop->put_window(editor);
        desktop->set_active(kEditor);
        desktop->set_cursor(std::pair{400, 200});
        // The overlay page answers every show, as the real page does once it has drawn.
        windows->set_emit_observer([this](const platform::fake::EmittedEvent& e) {
            if (e.event == "pl-overlay-shown") windows->page_emit(kPl, "overlay-ready", json{{"label", kPl}});
            if (e.event == "result-overlay-show")
                windows->page_emit("result-overlay", "overlay-ready", json{{"label", "result-overlay"}});
        });
    }
    void TearDown() override {
        windows->set_emit_observer(nullptr);
        ProgramTest::TearDown();
    }
    void complete_platform(platform::Platform& platform) override {
        platform.tray = tray;
        platform.input_hooks = hooks;
        platform.desktop = desktop;
    }
    // Runs what was posted to the main thread while waiting (the script plays on it).
    bool wait_for(const std::function<bool()>& pred) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (windows->drain_main_queue(), !pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool shown() {
        auto s = windows->window_state(kPl);
        return s && s->visible;
    }
    platform::fake::FakeWindowState pl() { return windows->window_state(kPl).value_or(platform::fake::FakeWindowState{}); }
    int shows_sent() {
        int n = 0;
        for (const auto& e : windows->emitted())
            if (e.event == "pl-overlay-shown") ++n;
        return n;
    }
    json last_show_payload() {
        json p;
        for (const auto& e : windows->emitted())
            if (e.event == "pl-overlay-shown") p = e.payload;
        return p;
    }
    json invoke(const std::string& label, const std::string& command, json args = json::object()) {
        auto reply = windows->invoke(label, command, std::move(args));
        EXPECT_TRUE(reply && reply->ok) << command << (reply ? reply->value.dump() : " no reply");
        return reply ? reply->value : json();
    }

    std::shared_ptr<platform::fake::FakeTray> tray = std::make_shared<platform::fake::FakeTray>();
    std::shared_ptr<platform::fake::FakeInputHooks> hooks = std::make_shared<platform::fake::FakeInputHooks>();
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
};

TEST_F(PromptLibraryOverlayProgram, HotkeyOpensAtTheCursorWithoutTheFocusAndEscapeFollowsTheTyping) {
    windows->set_while_running([&] {
        // Nothing remembered, scale 1.4: 588 wide, the created 520 high, top-left at the cursor.
        hooks->press_and_release("b", kCtrlAltShift);
        ASSERT_TRUE(wait_for([&] { return shown(); }));
        EXPECT_EQ(pl().size, (platform::Size{588, 520}));
        EXPECT_EQ(pl().position, (platform::Position{400, 200}));
        EXPECT_TRUE(pl().always_on_top);
        EXPECT_FALSE(pl().focusable);
        EXPECT_FALSE(pl().focused);
        EXPECT_EQ(desktop->active_window(), kEditor);
        EXPECT_TRUE(desktop->activations().empty());
        json payload = last_show_payload();
        EXPECT_EQ(payload["scale"], 1.4);
        EXPECT_EQ(payload["opacity_mode"], "background");
        EXPECT_EQ(payload["bg_color"], "#0D1219");
        EXPECT_EQ(payload["theme"].size(), 17u);
        EXPECT_EQ(payload.size(), 7u);
        EXPECT_EQ(payload.begin().key(), "bg_color");  // keys sorted

        // The user types in the search: the overlay takes the keyboard, Escape is the page's.
        invoke(kPl, "set_pl_overlay_focusable", json{{"focusable", true}});
        EXPECT_TRUE(pl().focusable);
        EXPECT_TRUE(pl().focused);
        hooks->press_and_release("esc");
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(shown());

        // Done typing: not focusable, the editor has the focus back, Escape hides again.
        invoke(kPl, "set_pl_overlay_focusable", json{{"focusable", false}});
        EXPECT_FALSE(pl().focusable);
        ASSERT_TRUE(wait_for([&] { return !desktop->activations().empty(); }));
        EXPECT_EQ(desktop->activations().back(), kEditor);
        hooks->press_and_release("esc");
        ASSERT_TRUE(wait_for([&] { return !shown(); }));
        EXPECT_LE(pl().position.y, -5000);

        // Focusable when hidden by the page: the hide makes it not focusable again.
        std::this_thread::sleep_for(350ms);
        hooks->press_and_release("b", kCtrlAltShift);
        ASSERT_TRUE(wait_for([&] { return shown(); }));
        invoke(kPl, "set_pl_overlay_focusable", json{{"focusable", true}});
        invoke(kPl, "hide_pl_overlay");
        EXPECT_FALSE(shown());
        EXPECT_FALSE(pl().focusable);

        // A second press of the hotkey while it shows hides it (presses 300 ms apart: the rate limit).
        std::this_thread::sleep_for(350ms);
        hooks->press_and_release("b", kCtrlAltShift);
        ASSERT_TRUE(wait_for([&] { return shown(); }));
        std::this_thread::sleep_for(350ms);
        hooks->press_and_release("b", kCtrlAltShift);
        ASSERT_TRUE(wait_for([&] { return !shown(); }));
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(PromptLibraryOverlayProgram, TheTrayOpensItAndThePageHeightIsRememberedWithinItsRange) {
    windows->set_while_running([&] {
        invoke("main", "patch_settings", json{{"patch", {{"prompt_library_overlay_scale", 1.0}}}});
        tray->click("prompt_library");
        ASSERT_TRUE(wait_for([&] { return shown(); }));
        EXPECT_EQ(pl().position, (platform::Position{400, 200}));
        EXPECT_EQ(desktop->active_window(), kEditor);

        // Too tall for the range: 700; the next show keeps it.
        invoke(kPl, "resize_pl_overlay", json{{"height", 1000.0}});
        EXPECT_EQ(pl().size, (platform::Size{420, 700}));
        invoke(kPl, "hide_pl_overlay");
        // Sized while parked: it stays parked.
        invoke(kPl, "resize_pl_overlay", json{{"height", 100.0}});
        EXPECT_EQ(pl().size, (platform::Size{420, 150}));
        EXPECT_FALSE(shown());
        EXPECT_LE(pl().position.y, -5000);
        auto reply = windows->invoke("main", "show_pl_overlay_at", json{{"cursorX", 50.0}, {"cursorY", 60.0}});
        ASSERT_TRUE(reply && reply->ok);
        EXPECT_TRUE(shown());
        EXPECT_EQ(pl().size, (platform::Size{420, 150}));
        EXPECT_EQ(pl().position, (platform::Position{50, 60}));
        EXPECT_EQ(shows_sent(), 2);

        // A result shown from the library is the result pop-up's own show.
        auto result = windows->invoke(kPl, "show_pl_result_overlay",
                                      json{{"text", "from the library"}, {"position", "cursor"}, {"durationSecs", 0}});
        ASSERT_TRUE(result && result->ok);
        auto popup = windows->window_state("result-overlay");
        ASSERT_TRUE(popup && popup->visible);
        json shown_text;
        for (const auto& e : windows->emitted())
            if (e.event == "result-overlay-show") shown_text = e.payload["text"];
        EXPECT_EQ(shown_text, "from the library");
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

TEST_F(PromptLibraryOverlayProgram, AnOverlayThatCannotBeBuiltFallsBackToTheMainWindow) {
    windows->fail_creation_of(std::string(kPl));
    windows->set_while_running([&] {
        tray->click("prompt_library");
        ASSERT_TRUE(wait_for([&] {
            for (const auto& e : windows->emitted())
                if (e.event == "prompt-library-open") return true;
            return false;
        }));
        EXPECT_NE(app_log().find("Tray PL overlay failed, falling back to main window: "), std::string::npos);
        windows->request_exit(0);
    });
    EXPECT_EQ(start(), 0);
}

}  // namespace
}  // namespace qvx::lib
