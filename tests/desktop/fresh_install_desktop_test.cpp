// A new user's first minutes with the real program: Save to File works on a fresh install
// without any setting made, into the folder the Data page shows; and the restart brings
// the program back, set up again, with a new main window in place of the old one.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool main_page_ready(DesktopHarness& h) {
    try {
        return h.execute("var w = document.querySelector('.window'); return !!w && w.dataset.ready === 'true';") ==
               true;
    } catch (const std::exception&) {
        return false;
    }
}

struct FreshHome {
    const char* what;
    // The user-dirs file's desktop line; none for a home without one.
    const char* desktop_line;
    // Where the save lands, under HOME.
    const char* expected_folder;
};

TEST(FreshInstallDesktopTest, SaveToFileWorksUnconfiguredIntoTheFolderTheDataPageShows) {
    const FreshHome cases[] = {
        {"no desktop folder named", nullptr, ""},
        {"a desktop folder named that does not exist yet", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.prepare_home = [&c](const fs::path& home) {
            if (!c.desktop_line) return;
            fs::create_directories(home / ".config");
            std::ofstream(home / ".config" / "user-dirs.dirs") << c.desktop_line;
        };
        DesktopHarness h(options);
        try {
            h.start();
        } catch (const std::exception& e) {
            FAIL() << e.what() << "\n" << h.diagnostics();
        }
        ASSERT_TRUE(wait_until([&] { return main_page_ready(h); }, 30s)) << h.diagnostics();
        const fs::path expected = fs::weakly_canonical(h.home() / c.expected_folder);

        // The user copied a text in another program and runs Save to File from the panel.
        const std::string copied = "notes to keep — " + std::string(c.what);
        const fs::path clip = h.home() / "copied.txt";
        std::ofstream(clip, std::ios::binary) << copied;
        h.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", clip.string()}, "xclip.log");
        PageDriver page(h);
        ASSERT_TRUE(wait_until(
            [&] {
                if (page.exists("#panel-action-save_to_file")) return true;
                // The action may sit under another category's tab.
                page.js("for (const tab of document.querySelectorAll('[id^=panel-category-]')) {"
                        "  tab.click(); if (document.querySelector('#panel-action-save_to_file')) return; }");
                return page.exists("#panel-action-save_to_file");
            },
            30s))
            << page.text("#panel");
        ASSERT_TRUE(page.click("#panel-action-save_to_file"));
        ASSERT_TRUE(page.click_when_ready("#execute-clipboard")) << page.text("#panel");
        std::string saved;
        ASSERT_TRUE(wait_until(
            [&] {
                auto v = page.js("return document.querySelector('#panel').getAttribute('data-last-result');");
                saved = v.is_string() ? v.get<std::string>() : "";
                return !saved.empty();
            },
            30s))
            << page.text("body") << h.diagnostics();
        EXPECT_EQ(fs::weakly_canonical(fs::path(saved).parent_path()), expected) << saved;
        EXPECT_EQ(contents_of(saved), copied) << saved;

        // The Data page names that folder.
        ASSERT_TRUE(page.click_when_ready("#open-settings"));
        ASSERT_TRUE(page.click_when_ready("#nav-data"));
        ASSERT_TRUE(page.wait_for("#setting-save-folder"));
        std::string shown;
        EXPECT_TRUE(wait_until(
            [&] {
                auto v = page.js("return document.querySelector('#setting-save-folder').value;");
                shown = v.is_string() ? v.get<std::string>() : "";
                return !shown.empty();
            },
            15s));
        EXPECT_EQ(fs::weakly_canonical(shown), expected) << shown;
        EXPECT_EQ(h.sanitizer_report(), "");
        if (::testing::Test::HasFailure()) std::cerr << h.diagnostics();
        h.stop();
    }
}

TEST_F(DesktopTest, RestartBringsTheProgramBackWithANewMainWindow) {
    DesktopHarness& h = harness_;
    ASSERT_TRUE(wait_until([&] { return main_page_ready(h); }, 30s)) << h.diagnostics();
    auto before = h.wait_for_window("^Quorvalentix$");
    ASSERT_TRUE(before);
    const pid_t program = h.program_pid();
    ASSERT_GT(program, 0);
    const std::string start_line = " starting ===";
    ASSERT_EQ(occurrences(h.log_text(), start_line), 1u);

    // The command never answers: the program goes away under it, and with it the driver's page.
    try {
        (void)h.execute("window.qvx.invoke('restart_app').catch(() => {}); return true;");
    } catch (const std::exception&) {
    }

    ASSERT_TRUE(wait_until([&] { return occurrences(h.log_text(), start_line) == 2; }, 60s)) << h.diagnostics();
    const std::string log = h.log_text();
    EXPECT_LT(log.find("[app] restarting"), log.rfind(start_line));
    EXPECT_EQ(occurrences(log, "[app] exiting"), 0u) << "a restart is not a quit";

    // A new main window, the old one gone, one program running.
    std::string after;
    EXPECT_TRUE(wait_until(
        [&] {
            auto ids = h.visible_windows("^Quorvalentix$");
            if (ids.size() != 1 || ids[0] == *before) return false;
            after = ids[0];
            return true;
        },
        60s))
        << h.diagnostics();
    EXPECT_TRUE(h.visible_windows("^Quorvalentix$").size() == 1);
    EXPECT_NE(h.run_tool({"xdotool", "getwindowname", *before}).exit_code, 0) << "the old main window is gone";
    EXPECT_TRUE(process_alive(program)) << "the restart replaces the program in place";
    EXPECT_EQ(h.program_pid(), program);
    // The new start runs its set-up to the end (its hotkeys and clipboard monitor are back).
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string now = h.log_text();
            return now.find("[setup] Tray setup complete", now.rfind(start_line)) != std::string::npos;
        },
        60s))
        << h.log_text();
    const std::string restarted = h.log_text().substr(h.log_text().rfind(start_line));
    EXPECT_NE(restarted.find("HotkeyService started"), std::string::npos);
    EXPECT_NE(restarted.find("ClipboardMonitor started"), std::string::npos);
    // And the user's hotkeys answer again: the prompt library opens, pressed while the new start
    // may still be loading its overlays' pages, once its page has closed the splash (nothing of
    // the program but its main window on screen).
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string now = h.log_text();
            return now.find("[close_splash] called", now.rfind(start_line)) != std::string::npos;
        },
        60s))
        << h.log_text();
    EXPECT_TRUE(wait_until([&] { return h.overlay_windows().empty(); }, 30s)) << h.diagnostics();
    h.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+b"});
    EXPECT_TRUE(wait_until([&] { return !h.overlay_windows().empty(); }, 60s)) << h.log_text();
}

}  // namespace
}  // namespace qvx::desktop_test
