/*
 * Opens web and mail addresses and shows the log file through the desktop shell. An address is
 * handed over once its scheme, found by libcurl or by a plain scan, is in the allow-list. Both
 * commands turn a missing shell or a failing shell call into a translated rejection, and reply
 * null on success. The namespace qvx::commands::desktop has its own copies of these functions and
 * registers the same two command names, so an edit here doesn't change the behaviour there.
 */
#include "commands/desktop_shell_commands.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/paths.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands {

namespace locale = infrastructure::locale;

namespace {

// Compared with lower-cased schemes by exact match; an entry with a capital letter would match
// nothing.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto",
                                                               "x-apple.systempreferences"};
// Schemes whose addresses have an authority ("scheme://host/..."): such an address must
// parse as a whole. Any other scheme's address is opaque ("mailto:someone@example.com").
constexpr std::array<std::string_view, 6> kHierarchicalSchemes = {"http", "https", "ftp", "ws", "wss", "file"};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: passing a negative char to std::tolower is undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The scheme of a hierarchical address as libcurl's parser sees it (lower-cased).
std::optional<std::string> parsed_scheme(std::string_view text) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    const std::string owned(text);
    std::optional<std::string> scheme;
    // The flags let libcurl parse schemes it has no support for and addresses containing spaces,
    // leaving the decision to the allow-list. Text with no scheme is refused.
    if (curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) ==
        CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &value, 0) == CURLUE_OK && value) {
            scheme = lower_ascii(value);
            curl_free(value);
        }
    }
    // Reached whether or not parsing worked, so the handle is freed on both paths; a return added
    // above would leak it.
    curl_url_cleanup(handle);
    return scheme;
}

// The scheme of an opaque address: a letter, then letters, digits, "+", "-" or ".",
// up to the first ":" (lower-cased). libcurl only parses addresses with "//".
std::optional<std::string> opaque_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string lowered = lower_ascii(scheme);
    // An "http" or "https" address gets this far after libcurl refused it. Returning its scheme
    // would let a malformed address through.
    if (contains(kHierarchicalSchemes, lowered)) return std::nullopt;
    return lowered;
}

// An empty data_dir means no folder was set, and the configuration folder is used.
std::filesystem::path data_dir_of(const state::AppState& app_state) {
    return app_state.data_dir.empty() ? config::resolve_config_dir() : app_state.data_dir;
}

CommandResult open_url(CommandContext& ctx) {
    QVX_TRY_ARG(url, ctx.arg<std::string>("url"));
    auto opened = open_url_in_browser(ctx.app().platform.shell.get(), url);
    if (!opened) return reject(opened.error());
    return nullptr;
}

CommandResult reveal_log_file(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    platform::DesktopShell* shell = ctx.app().platform.shell.get();
    std::filesystem::path folder = data_dir_of(*app_state);
    std::filesystem::path log_file = folder / "app.log";
    // Preset to the failure for a missing shell, which the block below replaces when there is one.
    Result<void> shown = fail(platform::kNoDesktopShell);
    if (shell) {
        std::error_code ec;
        // The log file is highlighted if it exists; before the first log is written, or if the
        // check fails, its folder is opened.
        shown = std::filesystem::is_regular_file(log_file, ec) ? shell->reveal_file(log_file)
                                                               : shell->open_folder(folder);
    }
    if (!shown) {
        return reject(locale::fill_placeholder(locale::translate_key("error.open_explorer_failed"), "{error}",
                                               shown.error()));
    }
    return nullptr;
}

}  // namespace

bool is_openable_url(std::string_view text) {
    std::optional<std::string> scheme = parsed_scheme(text);
    if (!scheme) scheme = opaque_scheme(text);
    return scheme && contains(kOpenableSchemes, *scheme);
}

Result<void> open_url_in_browser(platform::DesktopShell* shell, const std::string& url) {
    log::info("[cmd] open_url called");
    if (!is_openable_url(url)) {
        log::warn("[cmd] open_url refused a non-web URL");
        return fail(locale::translate_key("error.open_url"));
    }
    // A null shell is allowed and becomes an ordinary failure, so callers needn't test it first.
    Result<void> opened = shell ? shell->open_target(url) : fail(platform::kNoDesktopShell);
    if (!opened) return fail(locale::translate_key("error.open_url") + ": " + opened.error());
    return ok();
}

void register_desktop_shell_commands(CommandTable& table) {
    table.add_sync("open_url", open_url);
    table.add_sync("reveal_log_file", reveal_log_file);
}

}  // namespace qvx::commands
