#pragma once
// The hotkey environment of a Linux X11 desktop: the registration probe and the
// layout questions through the platform's HotkeyProbe, the running desktop's
// own bindings from its stores, and the running programs from /proc. The two
// slow scans are cached for 30 seconds.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "infrastructure/os_hotkey_env/desktop_shortcut_readers.hpp"
#include "infrastructure/os_hotkey_env/os_hotkey_environment.hpp"
#include "platform/hotkey_probe.hpp"

namespace qvx::infrastructure::os_hotkey_env {

// Runs a program by its argument vector and gives its standard output, or none.
using OutputRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

struct DesktopSources {
    // XDG_CURRENT_DESKTOP / DESKTOP_SESSION as the session gives them.
    std::string current_desktop;
    std::filesystem::path config_home;  // ~/.config
    // Runs `gsettings`; empty: the GSettings schemas are not read.
    OutputRunner run;
};

// $XDG_CONFIG_HOME when it is an absolute path, else HOME/.config.
std::filesystem::path user_config_home(const std::string& home_dir);

// The GSettings schemas with key bindings, by desktop family.
std::vector<std::string> keybinding_schemas(std::string_view desktop);

// The desktop's bindings as labels: the readers of the desktop the sources name;
// a desktop not recognised gives an empty map.
ShortcutLabels read_desktop_shortcuts(const DesktopSources& sources);

// Lower-case names of the running programs under `proc_root` (/proc): each
// process's executable file name and its command name.
std::set<std::string> read_running_processes(const std::filesystem::path& proc_root);

struct LinuxHotkeyEnvironmentOptions {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<platform::HotkeyProbe> probe;  // none: no probe, no layout answers
    DesktopSources desktop;
    std::filesystem::path proc_root = "/proc";
    // Canonical hotkeys the program's own hotkey service holds right now; they are
    // the program's own, not another program's.
    std::function<std::vector<std::string>()> own_grabs;
};

class LinuxOsHotkeyEnvironment final : public OsHotkeyEnvironment {
public:
    explicit LinuxOsHotkeyEnvironment(LinuxHotkeyEnvironmentOptions options);

    void set_own_grabs(std::function<std::vector<std::string>()> own_grabs);

    std::string name() const override { return "linux"; }
    OsEnvName os_env_name() const override;
    std::optional<std::vector<ProbeStatus>> probe_hotkey_registration(
        const std::vector<domain::ParsedHotkey>& hotkeys) const override;
    bool supports_registration_probe() const override { return options_.probe != nullptr; }
    std::map<std::string, std::string> system_shortcut_labels() const override;
    std::set<std::string> released_system_shortcuts() const override { return {}; }
    std::map<std::string, std::string> scan_shortcut_files() const override { return {}; }
    std::set<std::string> scan_running_processes() const override;
    std::optional<std::string> find_altgr_character(const domain::ParsedHotkey& hotkey) const override;
    void reset_os_scan_cache() const override;
    std::optional<std::string> typed_character(std::uint8_t virtual_key) const override;

private:
    template <typename T>
    struct Cache {
        std::mutex mutex;
        std::optional<Clock::MonoTime> stamp;
        T value;
    };

    bool fresh(const std::optional<Clock::MonoTime>& stamp) const;

    LinuxHotkeyEnvironmentOptions options_;
    mutable std::mutex own_mutex_;
    mutable Cache<ShortcutLabels> labels_;
    mutable Cache<std::set<std::string>> processes_;
};

}  // namespace qvx::infrastructure::os_hotkey_env
