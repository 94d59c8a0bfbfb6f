/*
 * Finds the per-user data folder under HOME, or under the current directory when HOME gives
 * nothing, and creates it for its owner only if it is missing.
 */
#include "config/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "core/log.hpp"

namespace qvx::config {

namespace {

std::filesystem::path home_folder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; the empty path tells the caller to fall back.
    if (home && *home) return home;
    return {};
}

}  // namespace

std::filesystem::path resolve_config_dir() {
    std::filesystem::path base = home_folder();
    if (base.empty()) {
        log::error("Could not determine home directory, falling back to current directory");
        std::error_code ec;
        base = std::filesystem::current_path(ec);
        // Even without a readable current directory the path stays usable, as a relative one.
        if (ec) base = ".";
    }
    auto dir = base / ".quorvalentix";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        // The folder holds secrets-adjacent data: only the user may enter it.
        std::filesystem::create_directories(dir.parent_path(), ec);
        ::mkdir(dir.c_str(), 0700);
    }
    return dir;
}

std::filesystem::path settings_file_path() { return resolve_config_dir() / "settings.json"; }

}  // namespace qvx::config
