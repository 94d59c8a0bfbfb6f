#pragma once
// The program in front and the programs that have windows open. The trigger
// pause asks which program is in front and whether it runs full screen; the
// settings page lists the open programs so the user can pick some to exclude.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::infrastructure::desktop {

struct ForegroundAppInfo {
    // Executable file name of the foreground window's program, as the file
    // system spells it; empty when it cannot be found.
    std::string app_name;
    bool is_fullscreen = false;
    // The foreground window is one of this program's own windows.
    bool is_own_process = false;
};

class ForegroundAppProvider {
public:
    virtual ~ForegroundAppProvider() = default;
    // None when no window is in front (or its process cannot be told).
    virtual std::optional<ForegroundAppInfo> detect_foreground_app() = 0;
    // Executable names of the programs with visible top-level windows, one per
    // process, this program left out; in no particular order.
    virtual std::vector<std::string> list_visible_window_apps() = 0;
};

// Answers "nothing in front" and lists nothing; used where no desktop is known.
class NoForegroundApp final : public ForegroundAppProvider {
public:
    std::optional<ForegroundAppInfo> detect_foreground_app() override { return std::nullopt; }
    std::vector<std::string> list_visible_window_apps() override { return {}; }
};

// Trimmed, lower-cased, one trailing ".exe" removed.
std::string normalize_app_name(std::string_view name);
// False when a normalises to the empty text; else whether both normalise equal.
bool app_names_equal(std::string_view a, std::string_view b);
// The last non-empty piece of a path split at "/" and "\", trimmed.
std::optional<std::string> file_name_from_path(std::string_view path);

}  // namespace qvx::infrastructure::desktop
