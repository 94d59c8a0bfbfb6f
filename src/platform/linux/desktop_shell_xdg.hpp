#pragma once
// The desktop shell on Linux. Addresses and files open with "xdg-open", started with
// an argument vector (never through a shell) and not waited for; a reaper thread
// collects its exit so no zombie stays behind. A file is revealed through the file
// manager's freedesktop D-Bus interface (org.freedesktop.FileManager1.ShowItems on
// the session bus); without it, its folder is opened with xdg-open.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace qvx::platform::linux_gtk {

class XdgDesktopShell final : public DesktopShell {
public:
    // `dbus_timeout`: how long the file manager may take to answer ShowItems.
    explicit XdgDesktopShell(std::chrono::milliseconds dbus_timeout = std::chrono::milliseconds(3000));

    Result<void> open_target(const std::string& target) override;
    Result<void> reveal_file(const std::filesystem::path& file) override;
    Result<void> open_folder(const std::filesystem::path& folder) override;

private:
    std::chrono::milliseconds dbus_timeout_;
};

std::shared_ptr<DesktopShell> make_xdg_desktop_shell();

// Starts the program (looked up on PATH) with these arguments and does not wait for
// it; a detached thread reaps it when it ends. The failure is the system's error text.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace qvx::platform::linux_gtk
