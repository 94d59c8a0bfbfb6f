// The settings' title bar in the real program: the version in the settings footer, the About
// dialog with the licence list, and a Feedback menu that this build (which knows no address
// of its maker) does not offer.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;

// A stand-in for xdg-open first on the program's PATH: it writes what the program asked it to
// open into opened.txt beside itself, so the test sees the shell's open call.
fs::path make_opener_folder() {
    char pattern[] = "/tmp/qvx-opener-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    const fs::path folder = pattern;
    const fs::path opener = folder / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (folder / "opened.txt").string()
                          << ".part\" && mv \"" << (folder / "opened.txt").string() << ".part\" \""
                          << (folder / "opened.txt").string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    return folder;
}

HarnessOptions about_options(const fs::path& opener_folder) {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json") << R"({"setup_wizard_dismissed": true})";
    };
    const char* path = std::getenv("PATH");
    options.extra_env.push_back("PATH=" + opener_folder.string() + ":" +
                                std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    return options;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AboutFeedbackDesktopTest : public DesktopTest {
protected:
    AboutFeedbackDesktopTest() : AboutFeedbackDesktopTest(make_opener_folder()) {}
    explicit AboutFeedbackDesktopTest(fs::path opener_folder)
        : DesktopTest(about_options(opener_folder)), opener_folder_(std::move(opener_folder)), page_(harness_) {}
    ~AboutFeedbackDesktopTest() override {
        std::error_code ec;
        if (!opener_folder_.empty()) fs::remove_all(opener_folder_, ec);
    }

    void open_settings() {
        ASSERT_TRUE(wait_until([&] { return page_.text(".window[data-ready='true'] #open-settings") != ""; }, 30s))
            << "the panel did not come up";
        ASSERT_TRUE(page_.click("#open-settings"));
        ASSERT_TRUE(page_.wait_for("#settings-view #settings-version", 30s));
        ASSERT_TRUE(page_.wait_for("#titlebar-about", 30s));
    }

    fs::path opener_folder_;
    PageDriver page_;
};

TEST_F(AboutFeedbackDesktopTest, AboutShowsTheVersionAndOpensTheLicencePageBesideTheProgram) {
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

    // The build lays the licence page beside the program: the link opens it with the desktop's
    // opener. (Without the page the command says "License file not found": see the command's
    // integration test.)
    const fs::path page = fs::canonical(DesktopHarness::program_path()).parent_path() / "third-party-licenses.html";
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    ASSERT_TRUE(page_.click("#about-licenses"));
    const fs::path opened = opener_folder_ / "opened.txt";
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 30s)) << harness_.diagnostics();
    EXPECT_EQ(read_text(opened), "file://" + page.string());
    EXPECT_FALSE(page_.js("return [...document.querySelectorAll('.toast')]"
                          ".some(t => t.textContent.includes('License file not found'));") == true);

    ASSERT_TRUE(page_.click("#about-close"));
    EXPECT_TRUE(wait_until([&] { return !page_.exists("#about-dialog"); }, 15s));

    // The same page travels with the embedded pages.
    harness_.navigate("qvx://localhost/third-party-licenses.html");
    EXPECT_TRUE(wait_until([&] { return page_.text("h1") == "Third-party licences"; }, 30s)) << harness_.current_url();
    EXPECT_EQ(page_.js("return [...document.querySelectorAll('section h2')].some(h => h.textContent === 'svelte');"),
              true);
}

}  // namespace
}  // namespace qvx::desktop_test
