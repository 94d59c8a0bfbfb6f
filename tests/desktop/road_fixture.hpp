#pragma once
// A fixture that points the built-in "Rewrite & Correct" action at a loopback
// AnswerServer behind its hotkey, with a GTK text field as the program the user works
// in and xclip as another clipboard program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "answer_server.hpp"
#include "desktop_harness.hpp"
#include "text_field_support.hpp"

namespace qvx::desktop_test {

// The hotkey road of the real program: a connection to an AnswerServer with its key in
// the keyring, the built-in rewrite action behind Ctrl+Alt+Shift+K, a text field to
// select in, and xclip to read and own the clipboard.
class ActionRoadTest : public DesktopTest {
protected:
    ActionRoadTest() : DesktopTest(HarnessOptions{.session_bus = true, .keyring = true}) {}
    // The same with more for the program's start (files in HOME, environment).
    explicit ActionRoadTest(HarnessOptions options) : DesktopTest(std::move(options)) {}

    void TearDown() override {
        field_.reset();
        DesktopTest::TearDown();
    }

    // The action with its selection capture on, this execution mode and paste trigger,
    // and any more members of the action record in `more`.
    void set_up_action(const std::string& endpoint, const std::string& mode = "paste",
                       const std::string& paste_trigger = "immediate",
                       const nlohmann::json& more = nlohmann::json::object()) {
        nlohmann::json record = {{"display_name", "Loopback"}, {"provider_id", "openai-compat-local"},
                                 {"capabilities", {"llm"}},    {"model_id", "loop-model"},
                                 {"endpoint_url", endpoint}};
        auto created = harness_.invoke("create_connection", {{"connection", record}});
        ASSERT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.value["connection_id"];
        auto saved = harness_.invoke("save_connection_secret",
                                     {{"connectionId", id}, {"payload", {{"secret", kLoopbackKey}}}});
        ASSERT_TRUE(saved.ok) << saved.value.dump();

        auto actions = harness_.invoke("get_actions");
        ASSERT_TRUE(actions.ok) << actions.value.dump();
        nlohmann::json rewrite;
        for (const auto& a : actions.value)
            if (a["id"] == "default_rewrite") rewrite = a;
        ASSERT_TRUE(rewrite.is_object());
        rewrite["auto_copy_before"] = true;
        rewrite["enabled"] = true;
        rewrite["llm_connection_id"] = id;
        rewrite["hotkey_execution_mode"] = mode;
        if (paste_trigger != "immediate") rewrite["paste_trigger_mode"] = paste_trigger;
        for (auto it = more.begin(); it != more.end(); ++it) rewrite[it.key()] = it.value();
        auto updated = harness_.invoke("update_action", {{"actionId", "default_rewrite"}, {"action", rewrite}});
        ASSERT_TRUE(updated.ok) << updated.value.dump();
        ASSERT_EQ(updated.value["direct_hotkey"], "<ctrl>+<alt>+<shift>+k");
    }

    void open_field() { field_ = open_text_field(harness_); }
    bool activate_field() { return harness_.activate_window(std::to_string(field_->window())); }
    std::string field_id() const { return std::to_string(field_->window()); }

    // Another program (xclip) holds the user's clipboard: these bytes as this target.
    void user_copies(const std::string& bytes, const std::string& target) {
        const std::filesystem::path file = harness_.home() / ("user-clip-" + std::to_string(++copies_));
        std::ofstream(file, std::ios::binary) << bytes;
        harness_.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
                       "xclip-user.log");
        ASSERT_TRUE(wait_until([&] { return clipboard_as(target) == bytes; }, std::chrono::seconds(20)))
            << "xclip did not take the clipboard";
    }

    std::string clipboard_as(const std::string& target) {
        const std::filesystem::path out = harness_.home() / "xclip.out";
        auto r = harness_.run_tool({"sh", "-c", "xclip -selection clipboard -o -t '" + target + "' > " +
                                                    out.string() + " 2>/dev/null"},
                                   std::chrono::seconds(10));
        if (r.exit_code != 0) return {};
        std::ifstream in(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void press_hotkey() { harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+k"}); }

    // The overlays' pages load with the pre-warm at start-up; a show sent before a page
    // listens is only seen on a retry.
    void wait_for_overlay_prewarm() {
        ASSERT_TRUE(wait_until(
            [&] { return harness_.log_text().find("Overlay windows pre-warmed") != std::string::npos; },
            kStartupTimeout))
            << harness_.diagnostics();
    }
    // A script in an overlay's page; null when the page cannot be reached.
    nlohmann::json in_page(const std::string& route, const std::string& script) {
        try {
            return harness_.execute_in_page(route, script);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    // The one overlay window on screen, waiting for it; "" when it does not come.
    std::string the_overlay() {
        std::vector<std::string> overlays;
        EXPECT_TRUE(wait_until([&] { return (overlays = harness_.overlay_windows()).size() == 1; },
                               std::chrono::seconds(30)))
            << harness_.diagnostics();
        return overlays.empty() ? std::string() : overlays[0];
    }
    // No overlay window on screen within `timeout`.
    bool no_overlay_within(std::chrono::milliseconds timeout) {
        return wait_until([&] { return harness_.overlay_windows().empty(); }, timeout);
    }
    void pointer_to(int x, int y) { harness_.run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }
    // The look a theme preset of get_theme_presets gives, as the "app" settings that pick it;
    // null when there is no such preset.
    static nlohmann::json theme_look(const nlohmann::json& presets, const std::string& preset) {
        nlohmann::json look;
        for (const auto& p : presets)
            if (p["id"] == preset) look = p["values"];
        if (look.is_object()) look["ui_theme_preset"] = preset;
        return look;
    }
    // Changes settings the way the Settings pages do.
    void patch(const nlohmann::json& patch) {
        auto r = harness_.invoke("patch_settings", nlohmann::json{{"patch", patch}});
        ASSERT_TRUE(r.ok) << r.value.dump();
    }

    std::unique_ptr<x11_test::TextField> field_;
    int copies_ = 0;
};

}  // namespace qvx::desktop_test
