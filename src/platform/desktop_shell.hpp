#pragma once
// The desktop's default handlers: opening an address or a file with the program the
// user has chosen for it, and showing a file or folder in the file manager. None of
// the calls waits for the started program; a failure is the error of starting it.
// On Linux: xdg-open and the file manager's D-Bus interface
// (platform/linux/desktop_shell_xdg.hpp). Tests use platform/fake/fake_desktop_shell.hpp.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace qvx::platform {

// The failure of every call when the platform has no desktop shell.
inline constexpr const char* kNoDesktopShell = "no desktop shell is available on this system";

class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Hands the text, unchanged and as one argument, to the default handler
    // (a web address to the browser, a mailto address to the mail program, a path to
    // the program that opens its type).
    virtual Result<void> open_target(const std::string& target) = 0;
    // Opens the file manager on the file's folder with the file selected; where the
    // file manager cannot select it, opens the folder.
    virtual Result<void> reveal_file(const std::filesystem::path& file) = 0;
    // Opens the folder in the file manager.
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace qvx::platform
