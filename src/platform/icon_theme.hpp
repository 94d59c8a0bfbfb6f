#pragma once
// Where the program's own icon theme lies, so the tray finds its icon without
// an install: a hicolor tree beside the executable (the build tree), the
// share/icons of the prefix it was installed into, or the data folder.
#include <filesystem>
#include <string>

namespace qvx::platform {

inline constexpr const char* kOwnIconName = "quorvalentix";

// The first of <exe dir>/icons, <exe dir>/../share/icons and <data dir>/icons
// whose hicolor tree holds the icon; empty when none does.
std::filesystem::path own_icon_theme_path(const std::filesystem::path& executable,
                                          const std::filesystem::path& data_dir,
                                          const std::string& icon_name = kOwnIconName);

}  // namespace qvx::platform
