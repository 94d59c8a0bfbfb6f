/*
 * Passes addresses, the log file and the licence page to the desktop shell, lists programs with
 * windows, and acts on Escape pressed in one of the program's windows. An address from the front
 * end reaches the shell after its scheme has been extracted, by libcurl or by a plain scan, and
 * found in an allow-list. The licence page skips that check, because its file address is built
 * here from the resource folder. The shell pointer may be null, and the commands that need it then
 * fail with kNoDesktopShell inside their translated message. Two switch commands share a handler
 * that refuses them.
 */
#include "commands/desktop/desktop_shell_commands.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/paths.hpp"
#include "core/log.hpp"
#include "infrastructure/desktop/foreground_app.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/hotkeys/trigger_dispatch.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::desktop {

namespace locale = infrastructure::locale;

namespace {

// Matching is exact and the schemes are lower-cased beforehand, so entries here must be in lower
// case.
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto",
                                                               "x-apple.systempreferences"};
// Schemes whose addresses have an authority ("scheme://host/..."): such an address must
// parse as a whole. Any other scheme's address is opaque ("mailto:someone@example.com").
constexpr std::array<std::string_view, 6> kHierarchicalSchemes = {"http", "https", "ftp", "ws", "wss", "file"};

// Works byte by byte. The lambda takes unsigned char because std::tolower has undefined behaviour
// for negative values, which a plain char above 0x7F can be.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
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
    // libcurl needs zero-terminated text, which a string_view doesn't promise, hence the copy.
    const std::string owned(text);
    std::optional<std::string> scheme;
    // Schemes libcurl can't transfer are still parsed, so the allow-list decides about them and
    // not the library's build. Spaces are tolerated. No default scheme is requested, so
    // "example.com" fails here.
    if (curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) ==
        CURLUE_OK) {
        char* value = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &value, 0) == CURLUE_OK && value) {
            scheme = lower_ascii(value);
            // The string was allocated by libcurl and must go back through curl_free; lower_ascii
            // has already made an owned copy.
            curl_free(value);
        }
    }
    curl_url_cleanup(handle);
    return scheme;
}

// The scheme of an opaque address: a letter, then letters, digits, "+", "-" or ".",
// up to the first ":" (lower-cased). libcurl only parses addresses with "//".
std::optional<std::string> opaque_scheme(std::string_view text) {
    std::size_t colon = text.find(':');
    // Rejecting a colon at position 0 also guarantees that scheme.front() below reads an existing
    // character.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string lowered = lower_ascii(scheme);
    if (contains(kHierarchicalSchemes, lowered)) return std::nullopt;
    return lowered;
}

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
    // Starts as a failure so that a missing shell takes the same error path as a shell call that
    // fails.
    Result<void> shown = fail(platform::kNoDesktopShell);
    if (shell) {
        std::error_code ec;
        // With the error_code overload a missing or unreadable log doesn't throw; it counts as no
        // file, and the folder is opened instead.
        shown = std::filesystem::is_regular_file(log_file, ec) ? shell->reveal_file(log_file)
                                                               : shell->open_folder(folder);
    }
    if (!shown) {
        return reject(locale::fill_placeholder(locale::translate_key("error.open_file_manager_failed"), "{error}",
                                               shown.error()));
    }
    return nullptr;
}

// Storage shared by resource_folder and set_resource_folder_for_tests. An empty value means the
// executable's folder is used.
std::optional<std::filesystem::path>& resource_folder_override() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// A file:// address for a local path: every byte but the unreserved ones and the
// separators is percent-encoded, so a space, '#' or '?' in the path stays part of it.
std::string file_address(const std::filesystem::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Iterating as unsigned char keeps c >> 4 between 0 and 15 for bytes above 0x7F; a negative
    // value would index outside kHex.
    for (unsigned char c : file.string()) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

CommandResult open_licenses_page(CommandContext& ctx) {
    log::info("[cmd] open_licenses_page called");
    auto folder = resource_folder();
    if (!folder) return reject(locale::translate_key("error.license_file_not_found"));
    const std::filesystem::path file = *folder / "third-party-licenses.html";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || ec) return reject(locale::translate_key("error.license_file_not_found"));
    const std::string address = file_address(file);
    platform::DesktopShell* shell = ctx.app().platform.shell.get();
    Result<void> opened = shell ? shell->open_target(address) : fail(platform::kNoDesktopShell);
    if (!opened) return reject(locale::translate_key("error.open_licenses_page") + ": " + opened.error());
    return nullptr;
}

// Both sources are optional: without trigger_pause nothing is excluded, and without foreground_app
// the reply is an empty list.
CommandResult get_running_window_apps(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    std::vector<std::string> excluded;
    if (app_state->trigger_pause) excluded = app_state->trigger_pause->excluded_apps();
    std::vector<std::string> names;
    if (app_state->foreground_app) names = app_state->foreground_app->list_visible_window_apps();
    return json(running_window_apps(names, excluded));
}

CommandResult overlay_escape(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = state::lock_hotkey_service(*app_state);
    if (!service) return reject(service.error());
    // The first * unwraps the result and the second the guard, so this tests the service pointer
    // itself. Escape is handled here just when a service exists that is neither running nor
    // suspended; otherwise the command succeeds without doing anything.
    if (!**service || (**service)->running() || (**service)->suspended()) return nullptr;
    std::optional<std::string> target;
    {
        // The hotkey state is locked while the service lock is held, so code needing both must
        // keep this order. The block releases the state before the dispatch is spawned.
        auto hotkeys = (**service)->state()->lock();
        if (!hotkeys) {
            log::error("Hotkey state lock poisoned in overlay_escape");
            return nullptr;
        }
        target = infrastructure::hotkeys::resolve_escape_target(**hotkeys, false);
    }
    if (!target) return nullptr;
    log::info("[cancel_diag] Escape in one of our windows → {}", *target);
    infrastructure::hotkeys::spawn_escape_dispatch((**service)->callback(), *target);
    return nullptr;
}

// Registered so that a call to this name succeeds with null; there is nothing to do.
CommandResult hand_focus_back_after_step_aside(CommandContext&) { return nullptr; }

// Serves two command names, which is why the log line uses ctx.name(). The argument is read first,
// so a bad "enabled" gives an argument error and not the unsupported-platform text.
CommandResult refuse_linux_switch(CommandContext& ctx) {
    QVX_TRY_ARG(enabled, ctx.arg<bool>("enabled"));
    log::info("[cmd] {}({})", ctx.name(), enabled);
    return reject(locale::translate_key("error.unsupported_platform"));
}

}  // namespace

std::optional<std::filesystem::path> resource_folder() {
    if (resource_folder_override()) return resource_folder_override();
    std::error_code ec;
    // On Linux this link names the running executable, so the result doesn't depend on the working
    // directory. If it can't be read, there is no resource folder.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

void set_resource_folder_for_tests(std::optional<std::filesystem::path> folder) {
    resource_folder_override() = std::move(folder);
}

// Reduces paths to file names, then drops duplicates and excluded programs. For "/usr/bin/zed",
// "/opt/Atom" and "/usr/local/bin/zed" with no exclusions the result is "Atom", "zed".
std::vector<std::string> running_window_apps(const std::vector<std::string>& names,
                                             const std::vector<std::string>& excluded) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto base = infrastructure::desktop::file_name_from_path(name);
        if (!base || base->empty()) continue;
        // Compares with the names kept so far, so the first spelling of a program is the one
        // listed.
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const std::string& kept) { return infrastructure::desktop::app_names_equal(*base, kept); });
        if (seen) continue;
        const bool is_excluded = std::any_of(excluded.begin(), excluded.end(), [&](const std::string& entry) {
            return infrastructure::desktop::app_names_equal(entry, *base);
        });
        // The move comes last because both searches above still read *base.
        if (!is_excluded) out.push_back(std::move(*base));
    }
    // Stable, so names that differ just in case keep the order in which they were found.
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return lower_ascii(a) < lower_ascii(b); });
    return out;
}

bool is_openable_url(std::string_view text) {
    std::optional<std::string> scheme = parsed_scheme(text);
    if (!scheme) scheme = opaque_scheme(text);
    return scheme && contains(kOpenableSchemes, *scheme);
}

Result<void> open_url_in_browser(platform::DesktopShell* shell, const std::string& url) {
    log::info("[cmd] open_url called");
    // The check sits here and not in the command, so direct callers of this function go through it
    // too. The refusal text names no cause; the log records that it happened.
    if (!is_openable_url(url)) {
        log::warn("[cmd] open_url refused a non-web URL");
        return fail(locale::translate_key("error.open_url"));
    }
    Result<void> opened = shell ? shell->open_target(url) : fail(platform::kNoDesktopShell);
    if (!opened) return fail(locale::translate_key("error.open_url") + ": " + opened.error());
    return ok();
}

void register_desktop_shell_commands(CommandTable& table) {
    table.add_sync("open_url", open_url);
    table.add_sync("reveal_log_file", reveal_log_file);
    table.add_async("open_licenses_page", open_licenses_page);
    table.add_async("get_running_window_apps", get_running_window_apps);
    table.add_async("overlay_escape", overlay_escape);
    table.add_async("hand_focus_back_after_step_aside", hand_focus_back_after_step_aside);
    table.add_async("set_appimage_desktop_integration", refuse_linux_switch);
    table.add_async("set_gnome_hotkey_bridge", refuse_linux_switch);
}

}  // namespace qvx::commands::desktop
