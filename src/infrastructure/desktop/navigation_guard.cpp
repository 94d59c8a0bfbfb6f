#include "infrastructure/desktop/navigation_guard.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"

namespace qvx::infrastructure::desktop {

std::optional<UrlParts> split_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char& c : scheme) {
        auto uc = static_cast<unsigned char>(c);
        if (!std::isalnum(uc) && c != '+' && c != '-' && c != '.') return std::nullopt;
        c = static_cast<char>(std::tolower(uc));
    }
    UrlParts parts;
    parts.scheme = std::move(scheme);
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // The authority ends here first, so an "@" or ":" in the path or query is not mistaken for
        // part of it.
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host = authority;
        // A bracketed IPv6 host has colons of its own, so it is cut after "]" and not at the first
        // colon.
        if (!host.empty() && host.front() == '[') {
            auto close = host.find(']');
            host = close == std::string_view::npos ? host : host.substr(0, close + 1);
        } else if (auto port = host.find(':'); port != std::string_view::npos) {
            host = host.substr(0, port);
        }
        if (!host.empty()) {
            std::string lowered(host);
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            parts.host = std::move(lowered);
        }
    }
    // Without "//" the rest is all path: "about:blank" has no host and the path "blank", which the
    // guard compares.
    auto end = rest.find_first_of("?#");
    parts.path = std::string(rest.substr(0, end));
    return parts;
}

bool handle_navigation(std::string_view label, std::string_view url, const NavigationNames& names) {
    auto parts = split_url(url);
    bool allowed = false;
    std::string scheme = parts ? parts->scheme : std::string();
    if (parts) {
        if (scheme == names.custom_scheme) {
            allowed = parts->host && *parts->host == "localhost";
        } else if (scheme == "http" || scheme == "https") {
            // With no pseudo-host configured, http and https are refused altogether.
            allowed = names.pseudo_host && parts->host && *parts->host == *names.pseudo_host;
        } else if (scheme == "about") {
            allowed = parts->path == "blank";
        }
    }
    if (!allowed) log::warn("[nav-guard] blocked navigation of '{}' to scheme '{}'", label, scheme);
    return allowed;
}

}  // namespace qvx::infrastructure::desktop
