// Hotkey conflicts in the real program: the Hotkeys page finds a chord that another program
// holds (a real X grab) and a proposal fixes it with one click; the hotkey editor checks a
// recorded chord and applies a free proposal in the same way. What is kept is read from
// settings.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Held by the other program (Control and Mod1 masks).
constexpr const char* kHeldChord = "<ctrl>+<alt>+y";

HarnessOptions conflict_options() {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        json settings = {{"setup_wizard_dismissed", true}, {"prompt_library_hotkey", kHeldChord}};
        std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
    };
    return options;
}

class HotkeyConflictsDesktopTest : public DesktopTest {
protected:
    HotkeyConflictsDesktopTest() : DesktopTest(conflict_options()), page_(harness_) {}

    json settings_file() {
        std::ifstream in(harness_.home() / ".quorvalentix" / "settings.json");
        std::stringstream text;
        text << in.rdbuf();
        try {
            return json::parse(text.str());
        } catch (const json::exception&) {
            return json::object();  // caught between the write and the rename
        }
    }

    std::string attribute(const std::string& selector, const std::string& name) {
        auto v = page_.js("const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
                          json::array({selector, name}));
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    void open_hotkeys_page() {
        ASSERT_TRUE(page_.click_when_ready(".window[data-ready='true'] #open-settings", 30s));
        ASSERT_TRUE(page_.click_when_ready("#nav-hotkeys", 30s));
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='hotkeys'] #hotkey-table", 30s));
    }

    PageDriver page_;
};

TEST_F(HotkeyConflictsDesktopTest, AChordAnotherProgramHoldsIsShownTakenAndAProposalReplacesIt) {
    harness_.spawn({QVX_GRAB_KEY_HELPER, "y", std::to_string(4 | 8)}, "grab-key.log");
    const fs::path log = harness_.home().parent_path() / "grab-key.log";
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(log);
            std::string line;
            return std::getline(in, line) && line == "grabbed";
        },
        30s));
    open_hotkeys_page();
    // The page scanned on opening; the grab came before, so a fresh look finds it either way.
    ASSERT_TRUE(page_.click_when_ready("#hotkey-rescan", 30s));
    ASSERT_TRUE(wait_until([&] { return page_.text("#hotkey-row-pl .flag") == "Taken"; }, 30s))
        << page_.text("#hotkey-table");
    EXPECT_NE(page_.text("#hotkey-conflict-count"), "No hotkey conflicts found");

    // Only the conflicts: the prompt library's row stays, a free one goes.
    ASSERT_TRUE(page_.click("#hotkey-only-conflicts"));
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#hotkey-row-repaste"); }, 15s));
    EXPECT_TRUE(page_.exists("#hotkey-row-pl"));
    ASSERT_TRUE(page_.click("#hotkey-only-conflicts"));

    const std::string proposal = attribute("#hotkey-conflict-pl .proposal", "data-hotkey");
    ASSERT_FALSE(proposal.empty()) << page_.text("#hotkey-conflict-pl");
    ASSERT_NE(proposal, kHeldChord);
    ASSERT_TRUE(page_.click("#hotkey-conflict-pl .proposal"));
    EXPECT_TRUE(wait_until([&] { return settings_file().value("prompt_library_hotkey", "") == proposal; }, 30s))
        << settings_file().dump(2);
    // The page looked again: the new chord is nobody else's.
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#hotkey-row-pl .flag"); }, 30s)) << page_.text("#hotkey-row-pl");
    EXPECT_EQ(attribute("#hotkey-pl", "data-value"), proposal);
}

TEST_F(HotkeyConflictsDesktopTest, TheEditorChecksARecordedStandardShortcutAndAppliesAFreeProposal) {
    open_hotkeys_page();
    ASSERT_TRUE(page_.click_when_ready("#hotkey-repaste", 30s));
    ASSERT_TRUE(page_.wait_for("#hotkey-repaste-dialog"));
    const std::string main = harness_.wait_for_window("^Quorvalentix$").value_or("");
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(harness_.activate_window(main));
    harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+c"});
    ASSERT_TRUE(wait_until([&] { return attribute("#hotkey-repaste-check", "data-status") == "standard_shortcut"; }, 30s))
        << page_.text("#hotkey-repaste-dialog");
    EXPECT_NE(page_.text("#hotkey-repaste-check").find("Copy"), std::string::npos) << page_.text("#hotkey-repaste-check");

    const std::string proposal = attribute("#hotkey-repaste-proposals button", "data-hotkey");
    ASSERT_FALSE(proposal.empty()) << page_.text("#hotkey-repaste-dialog");
    ASSERT_TRUE(page_.click("#hotkey-repaste-proposals button"));
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#hotkey-repaste-dialog"); }, 15s));
    EXPECT_TRUE(wait_until([&] { return settings_file().value("repaste_hotkey", "") == proposal; }, 30s))
        << settings_file().dump(2);
}

}  // namespace
}  // namespace qvx::desktop_test
