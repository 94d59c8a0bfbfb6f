// The machine-dependent choices of the desktop backends: GL in the web views,
// and where the program's own icon theme is found.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/icon_theme.hpp"
#include "platform/web_acceleration.hpp"
#include "support/temp_dir.hpp"

namespace qvx::platform {
namespace {

namespace fs = std::filesystem;

TEST(WebAcceleration, GlOnlyWithARenderNodeUnlessForced) {
    struct Case {
        bool render_node;
        bool software_gl;
        std::optional<std::string> override_value;
        WebAcceleration expected;
    };
    const std::vector<Case> cases{
        {true, false, std::nullopt, WebAcceleration::Gl},
        {false, false, std::nullopt, WebAcceleration::CpuOnly},
        // A GPU, but Mesa told to rasterise in software.
        {true, true, std::nullopt, WebAcceleration::CpuOnly},
        {false, false, "always", WebAcceleration::Gl},
        {false, true, "always", WebAcceleration::Gl},
        {true, false, "never", WebAcceleration::CpuOnly},
        // An unknown override is no override.
        {false, false, "yes", WebAcceleration::CpuOnly},
        {true, false, "", WebAcceleration::Gl},
    };
    for (const auto& c : cases) {
        WebAccelerationProbe probe{c.render_node, c.software_gl, c.override_value};
        EXPECT_EQ(choose_web_acceleration(probe), c.expected)
            << c.render_node << c.software_gl << c.override_value.value_or("(none)");
    }
}

void put_icon(const fs::path& theme_root, const std::string& relative) {
    fs::create_directories((theme_root / relative).parent_path());
    testing::write_file(theme_root / relative, "icon");
}

TEST(OwnIconThemePath, BesideTheExecutableThenThePrefixThenTheDataFolder) {
    testing::TempDir root;
    const fs::path build_exe = root / "build/src/quorvalentix";
    const fs::path installed_exe = root / "prefix/bin/quorvalentix";
    const fs::path data = root / "home/.quorvalentix";

    EXPECT_EQ(own_icon_theme_path(build_exe, data), fs::path());

    // An icon folder without our icon does not count.
    put_icon(root / "home/.quorvalentix/icons", "hicolor/48x48/apps/other.png");
    EXPECT_EQ(own_icon_theme_path(build_exe, data), fs::path());
    put_icon(root / "home/.quorvalentix/icons", "hicolor/48x48/apps/quorvalentix.png");
    EXPECT_EQ(own_icon_theme_path(build_exe, data), data / "icons");

    put_icon(root / "prefix/share/icons", "hicolor/scalable/apps/quorvalentix.svg");
    EXPECT_EQ(own_icon_theme_path(installed_exe, data), root / "prefix/share/icons");

    put_icon(root / "build/src/icons", "hicolor/16x16/apps/quorvalentix.png");
    EXPECT_EQ(own_icon_theme_path(build_exe, data), root / "build/src/icons");
    EXPECT_EQ(own_icon_theme_path({}, {}), fs::path());
}

}  // namespace
}  // namespace qvx::platform
