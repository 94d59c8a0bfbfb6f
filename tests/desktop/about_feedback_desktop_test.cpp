// The settings' title bar in the real program: the version in the settings footer, the About
// dialog with the licence list, and a Feedback menu that this build (which knows no address
// of its maker) does not offer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;

HarnessOptions about_options() {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json") << R"({"setup_wizard_dismissed": true})";
    };
    return options;
}

class AboutFeedbackDesktopTest : public DesktopTest {
protected:
    AboutFeedbackDesktopTest() : DesktopTest(about_options()), page_(harness_) {}

    void open_settings() {
        ASSERT_TRUE(wait_until([&] { return page_.text(".window[data-ready='true'] #open-settings") != ""; }, 30s))
            << "the panel did not come up";
        ASSERT_TRUE(page_.click("#open-settings"));
        ASSERT_TRUE(page_.wait_for("#settings-view #settings-version", 30s));
        ASSERT_TRUE(page_.wait_for("#titlebar-about", 30s));
    }

    PageDriver page_;
};

TEST_F(AboutFeedbackDesktopTest, AboutShowsTheVersionAndSaysWhenTheLicenceListIsMissing) {
    open_settings();
    EXPECT_EQ(page_.text("#settings-version"), "Quorvalentix 1.0.5");
    // No recipient address is known to this build: no menu whose entries would open nothing.
    EXPECT_FALSE(page_.exists("#titlebar-feedback"));

    ASSERT_TRUE(page_.click("#titlebar-about"));
    ASSERT_TRUE(page_.wait_for("#about-dialog"));
    EXPECT_EQ(page_.text("#about-version"), "Version 1.0.5");
    // The maker's pages are unknown too: the licence list is the one link.
    EXPECT_EQ(page_.js("return [...document.querySelectorAll('#about-dialog .links button')].map(b => b.id);"),
              nlohmann::json::array({"about-licenses"}));

    // This build lays no licence page beside the program: the user is told so.
    ASSERT_TRUE(page_.click("#about-licenses"));
    EXPECT_TRUE(wait_until(
        [&] {
            return page_.js("return [...document.querySelectorAll('.toast')]"
                            ".some(t => t.textContent.includes('License file not found'));") == true;
        },
        30s));

    ASSERT_TRUE(page_.click("#about-close"));
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#about-dialog"); }, 15s));
}

}  // namespace
}  // namespace qvx::desktop_test
