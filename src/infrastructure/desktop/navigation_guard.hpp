#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvx::infrastructure::desktop {

// The parts of a URL the guard looks at.
struct UrlParts {
    std::string scheme;  // lower case
    std::optional<std::string> host;
    std::string path;
};

// Splits scheme, host and path; nullopt when the text has no scheme.
std::optional<UrlParts> split_url(std::string_view url);

// The names under which the shell serves the embedded front end: its custom
// scheme on host "localhost", and, where the shell has one, a local pseudo-host
// served over http/https. The GTK shell has no pseudo-host.
struct NavigationNames {
    std::string custom_scheme = "qvx";
    std::optional<std::string> pseudo_host;
};

// Allows navigations to the program's own pages and about:blank; refuses and
// logs everything else.
bool handle_navigation(std::string_view label, std::string_view url, const NavigationNames& names = {});

}  // namespace qvx::infrastructure::desktop
