// The real program's first start in an empty HOME: splash, then the main window
// at its place, and a data folder seeded with private files.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST_F(DesktopTest, FirstStartShowsSplashThenMainAndSeedsAPrivateDataFolder) {
    // The front end closes the splash once it is ready; the native side then
    // places and shows the main window.
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout))
        << harness_.diagnostics();
    const std::string log = harness_.log_text();
    auto tray_done = log.find("[setup] Tray setup complete — setup done");
    auto closed = log.find("[close_splash] called");
    ASSERT_NE(tray_done, std::string::npos) << log;
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(tray_done, closed);
    EXPECT_EQ(log.find("Started minimized"), std::string::npos);
    EXPECT_NE(log.find("[close_splash] no usable saved position, centering"), std::string::npos);

    // Only the main window is left on screen, 100 px below the top of its monitor.
    auto ids = harness_.visible_windows("^Quorvalentix$");
    ASSERT_EQ(ids.size(), 1u);
    auto geometry = harness_.window_geometry(ids[0]);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->y, 100);

    const auto data = harness_.home() / ".quorvalentix";
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* name :
         {"actions.json", "connections.json", "quick_prompts.json", "user_prompts.json", "app.log"}) {
        ASSERT_TRUE(std::filesystem::exists(data / name)) << name;
        EXPECT_EQ(mode_of(data / name), 0600u) << name;
    }
}

}  // namespace
}  // namespace qvx::desktop_test
