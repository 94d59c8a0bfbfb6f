/*
 * Answers the front end's shell requests: health, window behaviour, platform capabilities,
 * languages, splash and quitting. register_shell_commands enters the handlers in the command table
 * under the names they are called by. A handler takes what it needs from its CommandContext,
 * passes the work to the window, locale or exit code, and replies with JSON, null when there is
 * nothing to report. The close choice, the window mode and the main window's pending size are
 * shared with other code, so they are written under their locks.
 */
#include "lib/shell_commands.hpp"

#include <cstdlib>
#include <string_view>

#include "commands/maintenance/update_commands.hpp"
#include "config/paths.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/locale/locale_list.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "lib/exit.hpp"
#include "lib/notices.hpp"
#include "lib/windows.hpp"

namespace qvx::lib {

using commands::CommandContext;
using commands::CommandResult;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The null test comes first because a string_view must not be built from a null pointer. The match
// is exact, including case.
bool env_is(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v != nullptr && value == v;
}

// A variable that exists but is empty counts as not set.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The state is fetched but not read: the reply "ok" thereby also means that the state could be
// had.
CommandResult get_health(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    (void)state;
    log::info("[cmd] get_health called — IPC + State ready");
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "ok";
    reply["version"] = QVX_VERSION;
    return reply;
}

CommandResult set_close_on_x(CommandContext& ctx) {
    QVX_TRY_ARG(close, ctx.arg<bool>("close"));
    QVX_TRY_ARG(record, ctx.close_on_x_state());
    if (auto guard = record->close.lock()) **guard = close;
    return nullptr;
}

// The mode is recorded even when there is no main window; the taskbar change is then skipped and
// the command still succeeds.
CommandResult set_window_mode(CommandContext& ctx) {
    QVX_TRY_ARG(text, ctx.arg<std::string>("mode"));
    QVX_TRY_ARG(record, ctx.window_mode_state());
    state::WindowMode mode = state::parse_window_mode(text);
    if (auto guard = record->mode.lock()) **guard = mode;
    if (auto main = ctx.app().windows().get_window(kMainLabel)) {
        // Without a tray host the taskbar button is the only way back to the window.
        (void)main->set_skip_taskbar(mode == state::WindowMode::AlwaysTray && tray_host_available(ctx.app()));
    }
    return nullptr;
}

// The size is in logical units. For 800 by 600 on a minimized window, {true, 800, 600} is stored
// and nothing is resized yet; on a visible window {false, 800, 600} is stored and the size is
// applied at once.
CommandResult clamp_main_window_to_screen(CommandContext& ctx) {
    QVX_TRY_ARG(width, ctx.arg<double>("logicalW"));
    QVX_TRY_ARG(height, ctx.arg<double>("logicalH"));
    auto main = ctx.app().windows().get_window(kMainLabel);
    if (!main) return nullptr;
    // A window that can't tell its state is treated as not minimized, so the size is applied now.
    bool minimized = main->is_minimized().value_or(false);
    bool stored = false;
    if (auto guard = pending_main_window_size().lock()) {
        **guard = PendingMainWindowSize{minimized, width, height};
        stored = true;
    }
    // Waiting for the restore is right only if the size was really stored; if the lock failed, it
    // is applied now rather than lost. The lock is already released here, so
    // apply_main_window_size runs without it.
    if (minimized && stored) {
        log::debug("[window] main window minimized — size {}×{} kept for its restore", width, height);
        return nullptr;
    }
    apply_main_window_size(ctx.app(), width, height);
    return nullptr;
}

CommandResult get_platform_capabilities(CommandContext& ctx) {
    OrderedJson reply = OrderedJson::object();
    // The desktop's own session, even when this program talks X11 through Xwayland: there
    // the global hotkeys fire only while an X11 window has the focus.
    reply["wayland_session"] = is_wayland_session();
    // These values are fixed and don't depend on the session found above.
    reply["wayland_global_shortcuts_available"] = false;
    reply["wayland_global_shortcuts_configurable"] = false;
    reply["wayland_input_injection_available"] = false;
    reply["macos_accessibility_missing"] = false;
    reply["macos_input_monitoring_missing"] = false;
    reply["macos_microphone_denied"] = false;
    reply["tray_available"] = tray_host_available(ctx.app());
    reply["os_hotkey_probe_available"] = true;
    reply["wayland_gnome_hotkey_bridge"] = "unsupported";
    reply["appimage_desktop_integration"] = "unsupported";
    reply["appimage_app_id_from_other_entry"] = false;
    reply["wayland_hotkeys_kept_by_desktop"] = OrderedJson::array();
    // What this build can reach: pages offer the update check and phrase sharing only with an address.
    reply["update_server_available"] = commands::maintenance::update_server_configured(ctx.app());
    reply["phrase_sharing_available"] = infrastructure::catalogs::phrase_share_url(QVX_PRODUCT_URL).has_value();
    return reply;
}

// Needs no AppState: it resolves the configuration folder itself and lists the locales anew on
// each call.
CommandResult get_available_languages(CommandContext&) {
    log::info("[cmd] get_available_languages called");
    OrderedJson reply = OrderedJson::array();
    for (const auto& entry : infrastructure::locale::list_available_locales(config::resolve_config_dir())) {
        reply.push_back(OrderedJson{{"code", entry.code}, {"name", entry.name}});
    }
    return reply;
}

// Always rejects, in line with "wayland_global_shortcuts_configurable" being false in
// get_platform_capabilities.
CommandResult configure_wayland_shortcuts(CommandContext&) {
    log::info("[cmd] configure_wayland_shortcuts called");
    return commands::reject(infrastructure::locale::translate_key("error.unsupported_platform"));
}

CommandResult close_splash_command(CommandContext& ctx) {
    close_splash(ctx.app());
    return nullptr;
}

CommandResult startup_notices_ready_command(CommandContext& ctx) {
    startup_notices_ready(ctx.app());
    return nullptr;
}

CommandResult quit_application(CommandContext& ctx) {
    log::info("[cmd] quit_application — quitting from the frontend");
    exit_application(ctx.app());
    return nullptr;
}

}  // namespace

// XDG_SESSION_TYPE decides when it names a session: "x11" gives false even if WAYLAND_DISPLAY is
// set. When it is unset, empty or "tty", WAYLAND_DISPLAY decides, so a compositor started from a
// text console still counts as Wayland.
bool is_wayland_session() {
    if (env_is("XDG_SESSION_TYPE", "wayland")) return true;
    if (env_set("XDG_SESSION_TYPE") && !env_is("XDG_SESSION_TYPE", "tty")) return false;
    return env_set("WAYLAND_DISPLAY");
}

void register_shell_commands(commands::CommandTable& table) {
    table.add_sync("get_health", get_health);
    table.add_sync("set_close_on_x", set_close_on_x);
    table.add_sync("set_window_mode", set_window_mode);
    table.add_sync("clamp_main_window_to_screen", clamp_main_window_to_screen);
    table.add_sync("get_platform_capabilities", get_platform_capabilities);
    table.add_sync("get_available_languages", get_available_languages);
    table.add_sync("configure_wayland_shortcuts", configure_wayland_shortcuts);
    table.add_sync("close_splash", close_splash_command);
    table.add_sync("startup_notices_ready", startup_notices_ready_command);
    table.add_async("quit_application", quit_application);
}

}  // namespace qvx::lib
