#pragma once
// The commands that hand things to the desktop: opening a web or mail address with
// its default program, and showing app.log in the file manager.
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "core/result.hpp"
#include "platform/desktop_shell.hpp"

namespace qvx::commands {

void register_desktop_shell_commands(CommandTable& table);

// Whether the text is an address the desktop may open for the front end: it parses
// and its (lower-cased) scheme is http, https, mailto or x-apple.systempreferences.
bool is_openable_url(std::string_view text);

// The body of `open_url`: an allowed address is handed to the shell exactly as given.
// Failures are the translated texts the front end shows.
Result<void> open_url_in_browser(platform::DesktopShell* shell, const std::string& url);

}  // namespace qvx::commands
