/*
 * Looks for an icon theme folder that really contains the program's icon, trying the places near
 * the executable before the data folder.
 */
#include "platform/icon_theme.hpp"

#include <system_error>

namespace qvx::platform {

namespace fs = std::filesystem;

namespace {

bool holds_icon(const fs::path& theme_root, const std::string& icon_name) {
    std::error_code ec;
    // A missing hicolor folder sets ec and ends the loop at once. A successful increment clears
    // ec, so a file not found in one size folder does not stop the search.
    for (fs::directory_iterator it(theme_root / "hicolor", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path apps = it->path() / "apps";
        if (fs::is_regular_file(apps / (icon_name + ".png"), ec) || fs::is_regular_file(apps / (icon_name + ".svg"), ec))
            return true;
    }
    return false;
}

}  // namespace

// For /opt/app/bin/x the order is /opt/app/bin/icons, then /opt/app/share/icons. An empty path
// adds no candidates.
fs::path own_icon_theme_path(const fs::path& executable, const fs::path& data_dir, const std::string& icon_name) {
    std::vector<fs::path> candidates;
    if (!executable.empty()) {
        const fs::path dir = executable.parent_path();
        candidates.push_back(dir / "icons");
        candidates.push_back((dir.parent_path() / "share" / "icons"));
    }
    if (!data_dir.empty()) candidates.push_back(data_dir / "icons");
    for (const auto& candidate : candidates) {
        if (holds_icon(candidate, icon_name)) return candidate.lexically_normal();
    }
    return {};
}

}  // namespace qvx::platform
