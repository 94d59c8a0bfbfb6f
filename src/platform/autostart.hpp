#pragma once
// Start at log-in: the program's entry that starts it with "--minimized" when
// the user logs in. On Linux it is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvalentix.desktop (~/.config/autostart), and the
// machine-wide folders of $XDG_CONFIG_DIRS (/etc/xdg/autostart) are the second
// place an entry is looked for. Tests use platform/fake/fake_autostart.hpp.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qvx::platform {

inline constexpr const char* kAutostartLaunchArgument = "--minimized";
inline constexpr const char* kAutostartEntryFile = "quorvalentix.desktop";

class Autostart {
public:
    virtual ~Autostart() = default;
    // Writes the user's entry (replacing an older one).
    virtual Result<void> enable() = 0;
    // Removes the user's entry; an error when there is none to remove.
    virtual Result<void> disable() = 0;
    // Whether an entry exists: the user's first, then the machine-wide ones.
    // An error when a place could not be looked at.
    virtual Result<bool> entry_present() = 0;
    // Whether the user's own entry exists but would start another executable
    // than this one (a copy run from the build tree before the program was
    // installed, or one since removed), so it should be written again.
    virtual Result<bool> user_entry_outdated() = 0;
};

// The Exec value that starts `executable` with the launch argument: the path
// quoted and escaped by the desktop-entry rules. Fails for a path holding a
// line break or a control character.
Result<std::string> autostart_exec_value(const std::string& executable);

// The whole text of the .desktop entry: Exec starts `executable` with the
// launch argument, and TryExec names it, so a session skips an entry whose
// program is gone.
Result<std::string> autostart_desktop_entry(const std::string& executable);

// The XDG entry files: the user's folder (written and removed) and the
// machine-wide folders (only looked at).
class XdgAutostartEntry final : public Autostart {
public:
    XdgAutostartEntry(std::filesystem::path user_dir, std::vector<std::filesystem::path> machine_dirs,
                      std::string executable);
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> entry_present() override;
    Result<bool> user_entry_outdated() override;

    const std::filesystem::path& user_entry() const { return user_entry_; }

private:
    std::filesystem::path user_entry_;
    std::vector<std::filesystem::path> machine_dirs_;
    std::string executable_;
};

}  // namespace qvx::platform
