#pragma once
// The commands that hand things to the desktop: opening a web or mail address or the
// licence page with its default program, showing app.log in the file manager, the
// list of running programs, Escape seen in one of our windows, and the switches of
// other desktops that this build refuses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "platform/desktop_shell.hpp"

namespace qvx::commands::desktop {

void register_desktop_shell_commands(CommandTable& table);

// Whether the text is an address the desktop may open for the front end: it parses
// and its (lower-cased) scheme is http, https, mailto or x-apple.systempreferences.
bool is_openable_url(std::string_view text);

// The body of `open_url`: an allowed address is handed to the shell exactly as given.
// Failures are the translated texts the front end shows.
Result<void> open_url_in_browser(platform::DesktopShell* shell, const std::string& url);

// The folder of the program's own files (that of the executable); tests may set another.
std::optional<std::filesystem::path> resource_folder();
void set_resource_folder_for_tests(std::optional<std::filesystem::path> folder);

// The listing of get_running_window_apps: last path parts, one per program, the
// excluded ones left out, sorted by their lower-case form.
std::vector<std::string> running_window_apps(const std::vector<std::string>& names,
                                             const std::vector<std::string>& excluded);

}  // namespace qvx::commands::desktop
