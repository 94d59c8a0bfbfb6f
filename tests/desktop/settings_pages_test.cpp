// The main window's start-up, the Settings pages and their effects, against the real program.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "support/temp_dir.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using qvx::testing::read_file;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

fs::path data_dir(const fs::path& home) { return home / ".quorvalentix"; }

// The screenshots go beside the test binary in the build tree, to be looked at.
fs::path screenshot_dir() {
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    fs::create_directories(dir);
    return dir;
}

class SettingsPagesTest : public SelfStartedDesktopTest {
protected:
    json js(const std::string& script, const json& args = json::array()) { return harness_->execute(script, args); }

    void click(const std::string& id) {
        ASSERT_EQ(js("var e = document.getElementById(arguments[0]); if (!e) return false; e.click(); return true;",
                     json::array({id})),
                  true)
            << "no element #" << id;
    }

    void choose(const std::string& id, const std::string& value) {
        ASSERT_EQ(js("var e = document.getElementById(arguments[0]); if (!e) return false; e.value = arguments[1];"
                     "e.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                     json::array({id, value})),
                  true)
            << "no select #" << id;
    }

    std::string text_of(const std::string& id) {
        json text = js("var e = document.getElementById(arguments[0]); return e ? e.textContent.trim() : null;",
                       json::array({id}));
        return text.is_string() ? text.get<std::string>() : std::string("<missing>");
    }

    bool wait_text(const std::string& id, const std::string& expected) {
        return wait_until([&] { return text_of(id) == expected; }, 10s);
    }

    std::string body_background() {
        return js("return getComputedStyle(document.body).backgroundColor;").get<std::string>();
    }

    json settings_file() { return json::parse(read_file(data_dir(harness_->home()) / "settings.json")); }

    void open_settings_page(const std::string& page) {
        if (js("return !!document.getElementById('settings-view');") != true) click("open-settings");
        ASSERT_TRUE(wait_until([&] { return js("return !!document.getElementById('nav-general');") == true; }, 10s));
        click("nav-" + page);
        ASSERT_TRUE(wait_until(
            [&] { return js("var p = document.getElementById('settings-page'); return p && p.dataset.page;") == page; },
            10s));
    }

    std::string main_window_id() {
        auto ids = harness_->visible_windows("^Quorvalentix$");
        return ids.size() == 1 ? ids[0] : std::string();
    }
};

// A settings.json whose app section holds these members (the rest take their defaults).
HarnessOptions with_settings(json app, json top_level = json::object()) {
    HarnessOptions options;
    options.prepare_home = [app, top_level](const fs::path& home) {
        json settings = top_level;
        settings["app"] = app;
        write_file(data_dir(home) / "settings.json", settings.dump(2));
    };
    return options;
}

TEST_F(SettingsPagesTest, SplashThenMainWindowCentredBelowTheTopWithoutConsoleErrors) {
    start();
    // The splash is gone and the one visible window is the main window, centred 100 px below the top.
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = main_window_id()).empty(); }, 10s));
    auto geometry = harness_->window_geometry(id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->y, 100);
    // Centred at the width it had when shown (545); a later minimum width only widens it to the right.
    EXPECT_EQ(geometry->x, (1280 - 545) / 2);
    EXPECT_NE(harness_->log_text().find("[close_splash] no usable saved position, centering"), std::string::npos);
    EXPECT_EQ(harness_->diagnostics().find("CONSOLE ERROR"), std::string::npos) << harness_->diagnostics();
    EXPECT_EQ(harness_->diagnostics().find("CONSOLE JS ERROR"), std::string::npos);
}

// Started in a Wayland session (on Xvfb, through X11 as under Xwayland), the main window says what the desktop
// withholds; under X11 it says nothing.
TEST_F(SettingsPagesTest, AWaylandSessionShowsItsBannerInTheMainWindow) {
    HarnessOptions options;
    options.extra_env = {"XDG_SESSION_TYPE=wayland"};
    start(options);
    const std::string limited = "Global hotkeys and automatic copy & paste are not available on this desktop";
    EXPECT_TRUE(wait_until([&] { return text_of("banner-wayland").starts_with(limited); }, 10s))
        << text_of("banner-wayland");
}

TEST_F(SettingsPagesTest, MainWindowReturnsToItsSavedPosition) {
    start(with_settings({{"window_x", 300}, {"window_y", 240}}));
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = main_window_id()).empty(); }, 10s));
    auto geometry = harness_->window_geometry(id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, 300);
    EXPECT_EQ(geometry->y, 240);
    EXPECT_NE(harness_->log_text().find("[close_splash] restoring saved position (300, 240)"), std::string::npos)
        << harness_->log_text();

    // Moved through the window manager, the window's new place is saved once it stands still, and a second
    // start on the saved files puts the window back exactly there.
    harness_->run_tool({"xdotool", "windowmove", id, "420", "310"});
    json saved;
    ASSERT_TRUE(wait_until([&] {
        saved = settings_file()["app"];
        return saved.value("window_x", 0) == 420 && saved.value("window_y", 0) == 310;
    }, 10s)) << saved.dump();
    const std::string stored = read_file(data_dir(harness_->home()) / "settings.json");
    harness_->stop();
    HarnessOptions again;
    again.prepare_home = [stored](const fs::path& home) { write_file(data_dir(home) / "settings.json", stored); };
    start(again);
    ASSERT_TRUE(wait_until([&] { return !(id = main_window_id()).empty(); }, 10s));
    geometry = harness_->window_geometry(id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, 420);
    EXPECT_EQ(geometry->y, 310);
}

TEST_F(SettingsPagesTest, GermanRelabelsThePageWithoutARestart) {
    start();
    // The German file as the program wrote it, with two texts of our own laid in.
    fs::path german = data_dir(harness_->home()) / "locales" / "de.json";
    json file = json::parse(read_file(german));
    file["tray.quit"] = "Beenden (Test)";
    file["label.subtab_general"] = "Allgemein (Test)";
    write_file(german, file.dump(2));

    open_settings_page("general");
    EXPECT_EQ(text_of("nav-general"), "General");
    ASSERT_TRUE(wait_until(
        [&] {
            return js("var s = document.getElementById('setting-language');"
                      "return !!s && [...s.options].some(o => o.value === 'de');") == true;
        },
        10s));
    choose("setting-language", "de");
    EXPECT_TRUE(wait_text("nav-general", "Allgemein (Test)")) << text_of("nav-general");
    EXPECT_EQ(js("return document.documentElement.lang;"), "de");
    EXPECT_EQ(settings_file()["app"]["language"], "de");
    // The tray follows the language of the texts the page asked for.
    EXPECT_TRUE(wait_until([&] { return harness_->log_text().find("[tray] menu relabelled for de") != std::string::npos; },
                           10s))
        << harness_->log_text();
}

TEST_F(SettingsPagesTest, ThemePresetColoursThePageAndSurvivesARestart) {
    start();
    std::string before = body_background();
    open_settings_page("appearance");
    ASSERT_TRUE(wait_until([&] { return js("return !!document.getElementById('preset-ocean');") == true; }, 10s));
    click("preset-ocean");
    // Ocean's background is #071A1F.
    EXPECT_TRUE(wait_until([&] { return body_background() == "rgb(7, 26, 31)"; }, 10s)) << body_background();
    EXPECT_NE(before, body_background());
    json saved = settings_file();
    EXPECT_EQ(saved["app"]["ui_theme_preset"], "ocean");
    EXPECT_EQ(saved["app"]["ui_color"], "#071A1F");
    EXPECT_EQ(saved["app"]["ui_button_radius"], 12);
    std::string stored = read_file(data_dir(harness_->home()) / "settings.json");
    harness_->stop();
    harness_.reset();

    // A new start with that settings.json shows the same colours.
    HarnessOptions options;
    options.prepare_home = [stored](const fs::path& home) { write_file(data_dir(home) / "settings.json", stored); };
    start(std::move(options));
    EXPECT_TRUE(wait_until([&] { return body_background() == "rgb(7, 26, 31)"; }, 10s)) << body_background();
}

TEST_F(SettingsPagesTest, WindowModeChosenInGeneralDecidesWhatClosingDoes) {
    start(with_settings({{"window_mode", "always_tray"}}));
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = main_window_id()).empty(); }, 10s));
    open_settings_page("general");
    choose("setting-window-mode", "always_taskbar");
    ASSERT_TRUE(wait_until([&] { return settings_file()["app"]["window_mode"] == "always_taskbar"; }, 10s));
    click("titlebar-close");
    // Always Taskbar: closing minimises (the window stays, iconic).
    EXPECT_TRUE(wait_until(
        [&] { return harness_->run_tool({"xprop", "-id", id, "WM_STATE"}).output.find("Iconic") != std::string::npos; },
        10s))
        << harness_->run_tool({"xprop", "-id", id, "WM_STATE"}).output;
    EXPECT_NE(harness_->program_pid(), 0);
}

// Xvfb runs no panel: nothing on the desktop would show the tray icon, so in "always_tray"
// the close button must leave the window where the user can find it again.
TEST_F(SettingsPagesTest, WithNoTrayHostClosingLeavesTheWindowOnTheTaskbar) {
    start(with_settings({{"window_mode", "always_tray"}}));
    std::string id;
    ASSERT_TRUE(wait_until([&] { return !(id = main_window_id()).empty(); }, 10s));
    auto capabilities = harness_->invoke("get_platform_capabilities");
    ASSERT_TRUE(capabilities.ok) << capabilities.value.dump();
    EXPECT_EQ(capabilities.value["tray_available"], false);
    click("titlebar-close");
    auto wm_state = [&] { return harness_->run_tool({"xprop", "-id", id, "WM_STATE"}).output; };
    EXPECT_TRUE(wait_until([&] { return wm_state().find("Iconic") != std::string::npos; }, 10s)) << wm_state();
    // Minimised with a taskbar button, not hidden without one.
    EXPECT_EQ(harness_->run_tool({"xprop", "-id", id, "_NET_WM_STATE"}).output.find("_NET_WM_STATE_SKIP_TASKBAR"),
              std::string::npos);
    EXPECT_NE(harness_->program_pid(), 0);
}

TEST_F(SettingsPagesTest, CloseOnXSavedBeforeAStartEndsTheProgram) {
    // The native side starts with close-on-x off; the start-up sequence hands the saved value over.
    start(with_settings({{"close_on_x", true}}));
    js("setTimeout(() => document.getElementById('titlebar-close').click(), 100); return true;");
    EXPECT_TRUE(wait_until([&] { return harness_->program_pid() == 0; }, 15s));
}

TEST_F(SettingsPagesTest, CorruptActionCatalogShowsItsNoticeOnce) {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) { write_file(data_dir(home) / "actions.json", "{ not json"); };
    start(std::move(options));
    auto count = [&] {
        return js("return [...document.querySelectorAll('.toast')]"
                  ".filter(t => t.textContent.includes('corrupt data files')).length;");
    };
    // The toast comes as the page finishes its start (and stays 9 s).
    EXPECT_TRUE(wait_until([&] { return count() == 1; }, 10s)) << count();
    // Asking again delivers nothing new: a notice it sent would reach the page before its answer.
    json again = harness_->execute_async(
        "const done = arguments[arguments.length - 1]; const seen = [];"
        "window.qvx.listen('action-error', (p) => seen.push(p)).then((unlisten) =>"
        "  window.qvx.invoke('startup_notices_ready').then("
        "    () => { unlisten(); done(seen); }, (e) => { unlisten(); done(String(e)); }));");
    EXPECT_EQ(again, json::array()) << again.dump();
}

TEST_F(SettingsPagesTest, ReadOnlyConfigurationAsksAndContinues) {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        write_file(data_dir(home) / "settings.json", R"({"app": {"language": "en"}, "from_a_newer_build": true})");
    };
    start(std::move(options));
    ASSERT_TRUE(wait_until([&] { return js("return !!document.getElementById('config-conflict');") == true; }, 10s));
    EXPECT_EQ(text_of("config-conflict-continue"), "Continue — remove unknown settings and use this version");
    click("config-conflict-continue");
    EXPECT_TRUE(wait_until([&] { return js("return !document.getElementById('config-conflict');") == true; }, 10s));
    EXPECT_EQ(harness_->invoke("check_config_status").value, false);
    EXPECT_EQ(read_file(data_dir(harness_->home()) / "settings.json").find("from_a_newer_build"), std::string::npos);
}

// A model download that cannot even begin (the models folder cannot be made: a file holds
// its name): the page says why in plain words, gives the buttons back and leaves nothing
// behind, and a second try is answered the same way.
TEST_F(SettingsPagesTest, LocalSpeechModelDownloadRefusedWithAClearErrorAndNoHang) {
    auto options = with_settings(json::object(), {{"setup_wizard_dismissed", true}});
    options.prepare_home = [settings = options.prepare_home](const fs::path& home) {
        settings(home);
        write_file(data_dir(home) / "whisper-models", "not a folder");
    };
    start(std::move(options));
    open_settings_page("local_speech");
    ASSERT_TRUE(wait_until([&] { return js("return !!document.getElementById('local-speech-model');") == true; }, 10s));
    choose("local-speech-model", "medium");
    ASSERT_TRUE(wait_text("local-speech-download", "Install Local Audio Model (1.5 GB download)"))
        << text_of("local-speech-download");
    click("local-speech-download");
    const std::string expected = "Local audio model setup failed: Failed to create model directory: ";
    EXPECT_TRUE(wait_until([&] { return text_of("local-speech-error").rfind(expected, 0) == 0; }, 30s))
        << text_of("local-speech-error");
    EXPECT_TRUE(wait_until([&] { return js("return document.getElementById('local-speech-download').disabled;") == false; },
                           10s));
    EXPECT_EQ(js("return !!document.getElementById('local-speech-progress');"), false);

    auto status = harness_->invoke("whisper_get_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["install"], nullptr) << status.value.dump();
    EXPECT_EQ(status.value["installed"], false);
    EXPECT_EQ(status.value["model_verified"], nullptr) << "a refusal is no failed check";
    EXPECT_EQ(read_file(data_dir(harness_->home()) / "whisper-models"), "not a folder");
    EXPECT_FALSE(settings_file().contains("whisper_installed_model")) << settings_file().dump();

    // A second try is answered the same way: the first left no download running.
    click("local-speech-download");
    EXPECT_TRUE(wait_until([&] { return js("return document.getElementById('local-speech-download').disabled;") == false; },
                           30s));
    EXPECT_EQ(text_of("local-speech-error").rfind(expected, 0), 0u) << text_of("local-speech-error");
}

// The catalogue refresh from the Connections page: without a model list service configured
// (this build names none), the user reads why nothing was renewed.
TEST_F(SettingsPagesTest, ModelCatalogRefreshSaysWhyItCouldNotFetch) {
    start(with_settings(json::object(), {{"setup_wizard_dismissed", true}}));
    open_settings_page("connections");
    ASSERT_TRUE(wait_until([&] { return js("return !!document.getElementById('conn-refresh-catalog');") == true; }, 10s));
    click("conn-refresh-catalog");
    json shown;
    EXPECT_TRUE(wait_until(
        [&] {
            shown = js("return [...document.querySelectorAll('.toast.error .message')].map((e) => e.textContent.trim());");
            return shown.is_array() && shown.size() == 1;
        },
        30s))
        << shown.dump();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].get<std::string>().rfind("Failed to fetch from model API: ", 0), 0u) << shown.dump();
}

class SettingsScreenshotTest : public SettingsPagesTest, public ::testing::WithParamInterface<double> {};

TEST_P(SettingsScreenshotTest, EachSettingsPage) {
    double scale = GetParam();
    // The set-up wizard stays away from these pictures.
    auto options = with_settings({{"ui_scale", scale}}, {{"setup_wizard_dismissed", true}});
    // The driver's screenshot does not return for views drawn without GL (the default without a GPU).
    options.extra_env.push_back("QVX_WEB_ACCELERATION=always");
    start(options);
    for (std::string page : {"general", "appearance", "connections", "actions", "hotkeys", "quick_prompts", "history",
                             "audio", "local_speech", "logging", "data"}) {
        open_settings_page(page);
        harness_->execute_async(kPaintedScript);  // the page's own transitions, for the picture
        std::ostringstream name;
        name << "settings_" << page << "_" << (scale == 1.0 ? "1_0" : "1_5") << ".png";
        harness_->save_screenshot(screenshot_dir() / name.str());
        // A page taller than the window is also pictured scrolled to its end.
        if (js("var p = document.getElementById('settings-page'); if (p.scrollHeight <= p.clientHeight) return false;"
               "p.scrollTop = p.scrollHeight; return true;") == true) {
            harness_->execute_async(kPaintedScript);
            harness_->save_screenshot(screenshot_dir() / ("end_" + name.str()));
        }
        // Nothing spills out of the page horizontally.
        EXPECT_EQ(js("var p = document.getElementById('settings-page'); return p.scrollWidth <= p.clientWidth + 1;"), true)
            << page;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, SettingsScreenshotTest, ::testing::Values(1.0, 1.5));

}  // namespace
}  // namespace qvx::desktop_test
