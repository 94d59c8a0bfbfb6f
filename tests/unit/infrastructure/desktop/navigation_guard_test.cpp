/*
 * Checks which addresses a window may navigate to and what a refusal writes to the log. The table
 * passes each address to handle_navigation under two sets of names. The second test reads the log
 * file back after one refused and one allowed call.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "infrastructure/desktop/navigation_guard.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::desktop {
namespace {

TEST(NavigationGuard, Table) {
    NavigationNames gtk;  // custom scheme only
    NavigationNames with_pseudo{"qvx", std::string("qvx.localhost")};
    struct Case {
        const char* url;
        bool gtk;
        bool pseudo;
    };
    const Case cases[] = {
        {"qvx://localhost/index.html", true, true},
        {"qvx://localhost/index.html#result-overlay", true, true},
        {"QVX://localhost/splash.html", true, true},
        {"qvx://qvx.localhost/index.html", false, false},
        {"qvx:index.html", false, false},
        {"http://qvx.localhost/index.html", false, true},
        {"https://qvx.localhost:8443/index.html", false, true},
        {"http://localhost:5173/index.html", false, false},
        {"about:blank", true, true},
        {"about:srcdoc", false, false},
        {"file:///etc/passwd", false, false},
        {"data:text/html,hi", false, false},
        {"ws://localhost/", false, false},
        {"ftp://localhost/", false, false},
        {"https://example.com/", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handle_navigation("main", c.url, gtk), c.gtk) << c.url;
        EXPECT_EQ(handle_navigation("main", c.url, with_pseudo), c.pseudo) << c.url;
    }
}

TEST(NavigationGuard, LogsLabelAndSchemeOnly) {
    qvx::testing::TempDir dir;
    // Logging is set up through free functions whose state outlives a test, so it is reset before
    // and after.
    log::reset_for_tests();
    log::install_logging({});
    log::open_log_file_at_start(dir.path());
    EXPECT_FALSE(handle_navigation("main", "https://example.com/secret?token=1"));
    EXPECT_TRUE(handle_navigation("main", "about:blank"));
    std::string text = qvx::testing::read_file(dir / "app.log");
    EXPECT_NE(text.find(" WARN [nav-guard] blocked navigation of 'main' to scheme 'https'\n"), std::string::npos);
    EXPECT_EQ(text.find("example.com"), std::string::npos);
    // A single line means that the allowed about:blank logged nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    log::reset_for_tests();
}

}  // namespace
}  // namespace qvx::infrastructure::desktop
