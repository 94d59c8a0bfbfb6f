/*
 * Gathers what an autostart entry is built from: the user's own autostart folder, the machine-wide
 * folders and the path of the running executable. The factory looks all three up when it is called
 * and hands them to the entry object.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvx::platform::linux_gtk {

namespace {

namespace fs = std::filesystem;

std::string own_executable() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

fs::path user_config_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and $HOME/.config is used.
    if (config && fs::path(config).is_absolute()) return config;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

std::vector<fs::path> machine_config_dirs() {
    std::vector<fs::path> dirs;
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    std::string list = value && *value ? value : "/etc/xdg";
    std::size_t start = 0;
    // With "/etc/xdg:/opt/x" the pieces start at 0 and 9; empty or relative ones are dropped.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        fs::path dir = list.substr(start, end - start);
        if (dir.is_absolute()) dirs.push_back(dir / "autostart");
        start = end + 1;
    }
    return dirs;
}

}  // namespace

std::shared_ptr<Autostart> make_xdg_autostart() {
    return std::make_shared<XdgAutostartEntry>(user_config_dir() / "autostart", machine_config_dirs(),
                                               own_executable());
}

}  // namespace qvx::platform::linux_gtk
