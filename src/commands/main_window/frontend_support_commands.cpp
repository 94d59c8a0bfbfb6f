/*
 * Serves the main window's supporting requests: interface texts and language, history, the
 * configuration's read-only state, the log and Escape ownership. Commands that need settings read
 * them under the settings lock, and the text and history commands copy what they need and release
 * it before doing the slower work. The data directory for texts and the log comes from one helper,
 * so both follow the same override. Two helpers outside the anonymous namespace trim log text and
 * shorten the displayed path.
 */
#include "commands/main_window/frontend_support_commands.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "commands/main_window/ui_language_hook.hpp"
#include "commands/main_window/window_escape.hpp"
#include "config/paths.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/locale_list.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::main_window {

namespace locale = infrastructure::locale;

namespace {

// Upper bound on the lines handed to the front end, counted from the end of the log.
constexpr std::size_t kRecentLogLines = 500;

// A data directory set in the app state wins; an empty one falls back to the configuration
// directory.
std::filesystem::path support_data_dir_of(const state::AppState& app_state) {
    return app_state.data_dir.empty() ? config::resolve_config_dir() : app_state.data_dir;
}

// Loads the texts of the configured language, makes them the active locale and returns them as one
// flat JSON object.
CommandResult get_ui_text(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    log::info("[cmd] get_ui_text called");
    std::string language;
    {
        // The block ends the lock before the locale is loaded and the hook runs, so neither
        // happens while the settings are held.
        auto guard = state::lock_settings(*app_state);
        if (!guard) return reject(guard.error());
        language = (*guard)->app.language;
    }
    locale::TextMap texts = locale::set_active_locale(support_data_dir_of(*app_state), language);
    // The hook is optional: without a registered one, or with an empty callback, the texts are
    // still returned.
    if (auto hook = ctx.app().managed.try_get<UiLanguageHook>(); hook && hook->on_language) {
        hook->on_language(language, texts);
    }
    json reply = json::object();
    for (const auto& [key, text] : texts) reply[key] = text;
    return reply;
}

// The interface language the session asks for, as a POSIX locale name or a tag.
std::string os_interface_language() {
    // The order is the POSIX precedence for messages: LC_ALL overrides LC_MESSAGES, which
    // overrides LANG. A variable that is set but empty counts as unset and the next one is tried.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

// Replies with the available locale that matches the session's language, or null when no language
// is set or none matches. The front end must therefore handle null as an ordinary answer.
CommandResult get_os_locale(CommandContext&) {
    log::info("[cmd] get_os_locale called");
    std::string os_name = os_interface_language();
    // "C" and "POSIX" name no language.
    if (os_name.empty() || os_name == "C" || os_name.rfind("C.", 0) == 0 || os_name == "POSIX") return nullptr;
    auto available = locale::list_available_locales(config::resolve_config_dir());
    auto match = locale::match_os_locale(os_name, available);
    if (!match) return nullptr;
    log::info("[cmd] get_os_locale: OS language {} → {}", os_name, *match);
    return *match;
}

// The recorded runs and clipboard captures, newest first.
CommandResult get_history(CommandContext& ctx) {
    log::info("[cmd] get_history called");
    QVX_TRY_ARG(app_state, ctx.app_state());
    // Only the history part of the settings is copied, so the lock is free again while the history
    // is read.
    config::HistoryConfig settings;
    {
        auto guard = state::lock_settings(*app_state);
        if (!guard) return reject(guard.error());
        settings = (*guard)->history;
    }
    auto reply = infrastructure::catalogs::history_reply(settings, *app_state->history);
    if (!reply) return reject(reply.error());
    return *reply;
}

// Replies true while the settings are marked read-only; accept_config_incompatibility clears that
// mark.
CommandResult check_config_status(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto guard = state::lock_settings(*app_state);
    if (!guard) return reject(guard.error());
    return (*guard)->read_only;
}

// Lifts the read-only mark and writes the settings to disk. The lock is held through the save, so
// no other holder of it sees the cleared flag before the outcome is known.
CommandResult accept_config_incompatibility(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto guard = state::lock_settings(*app_state);
    if (!guard) return reject(guard.error());
    auto& settings = **guard;
    bool was_read_only = settings.read_only;
    // Cleared before saving because the same object is passed to the save.
    settings.read_only = false;
    std::filesystem::path path =
        app_state->settings_path.empty() ? config::settings_file_path() : app_state->settings_path;
    if (auto saved = config::save_settings(settings, path); !saved) {
        // A failed save restores the earlier value, so the in-memory mark does not claim an
        // acceptance that never reached the disk.
        settings.read_only = was_read_only;
        log::warn("[config] Continue after a configuration conflict: save failed: {}", saved.error());
        return reject(saved.error());
    }
    return nullptr;
}

// A failed settings lock counts as enabled, so the log stays readable when the settings cannot be
// read.
bool file_logging_enabled(const state::AppState& app_state) {
    auto guard = state::lock_settings(app_state);
    return !guard || (*guard)->logging.enabled;
}

// A file that cannot be opened yields an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are, including carriage returns.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns an empty string when file logging is off, even if an older log file exists. Otherwise
// the text is cut to its last lines first and redacted afterwards, so redaction covers just the
// part that is returned.
CommandResult get_recent_log(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    if (!file_logging_enabled(*app_state)) return std::string();
    std::string text = read_text_file(support_data_dir_of(*app_state) / "app.log");
    return redact_secrets(recent_log_lines(text, kRecentLogLines));
}

CommandResult get_log_file_path(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    std::filesystem::path path = support_data_dir_of(*app_state) / "app.log";
    return display_log_path(path, ctx.app().platform.home_dir);
}

CommandResult set_window_owns_escape(CommandContext& ctx) {
    QVX_TRY_ARG(window, ctx.require_webview_window());
    QVX_TRY_ARG(owned, ctx.arg<bool>("owned"));
    // Not every window label has a flag. For a label without one the command changes nothing and
    // still replies with null.
    if (auto* flag = window_escape_flag(window->label())) flag->store(owned);
    return nullptr;
}

CommandResult note_window_pointer_down(CommandContext& ctx) {
    QVX_TRY_ARG(window, ctx.require_webview_window());
    (void)window;
    return nullptr;
}

CommandResult e2e_fire_trigger(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    (void)app_state;
    QVX_TRY_ARG(action_id, ctx.optional_arg<std::string>("actionId"));
    (void)action_id;
    return reject(locale::translate_key("error.dev_only_command"));
}

CommandResult e2e_clear_repaste_target(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    (void)app_state;
    return reject(locale::translate_key("error.dev_only_command"));
}

}  // namespace

// Returns the last max_lines lines joined by newlines. With "a\nb\nc\n" and a limit of 2, three
// lines are found, the loop starts at index 1 and the result is "b\nc". A final newline adds no
// empty line, because nothing is left after it.
std::string recent_log_lines(const std::string& text, std::size_t max_lines) {
    // The views point into the caller's text, which must outlive them; no line is copied until it
    // is kept.
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Text within the limit comes back unchanged, with its carriage returns and final newline;
    // only a shortened text is normalized.
    if (lines.size() <= max_lines) return text;
    std::string kept;
    for (std::size_t i = lines.size() - max_lines; i < lines.size(); ++i) {
        if (i > lines.size() - max_lines) kept += '\n';
        kept += lines[i];
    }
    return kept;
}

std::string display_log_path(const std::filesystem::path& path, const std::string& home_dir) {
    if (!home_dir.empty()) {
        std::filesystem::path home(home_dir);
        auto relative = path.lexically_relative(home);
        // Shortens only paths below the home directory. With home /home/u, /home/u/data/app.log
        // becomes ~/data/app.log, while /var/app.log gives a relative path starting with ".." and
        // is shown in full. The comparison is lexical, so symbolic links are not resolved.
        if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) {
            return "~/" + relative.generic_string();
        }
    }
    return path.string();
}

void register_frontend_support_commands(CommandTable& table) {
    table.add_sync("get_ui_text", get_ui_text);
    table.add_sync("get_os_locale", get_os_locale);
    table.add_sync("check_config_status", check_config_status);
    table.add_sync("get_history", get_history);
    table.add_sync("accept_config_incompatibility", accept_config_incompatibility);
    table.add_sync("get_recent_log", get_recent_log);
    table.add_sync("get_log_file_path", get_log_file_path);
    table.add_sync("set_window_owns_escape", set_window_owns_escape);
    table.add_sync("note_window_pointer_down", note_window_pointer_down);
    table.add_sync("e2e_fire_trigger", e2e_fire_trigger);
    table.add_sync("e2e_clear_repaste_target", e2e_clear_repaste_target);
    // The width commands are registered through this call into the same table, so callers need
    // only this one function.
    register_main_window_width_commands(table);
}

}  // namespace qvx::commands::main_window
