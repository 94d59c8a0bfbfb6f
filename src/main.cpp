// The Linux program: builds the platform from the GTK backends and runs the shell.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/start_timing.hpp"
#include "infrastructure/maintenance/update_source.hpp"
#include "infrastructure/providers/provider_network.hpp"
#include "lib/run.hpp"
#include "platform/linux/audio_input_pulse.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/desktop_x11.hpp"
#include "platform/linux/desktop_shell_xdg.hpp"
#include "platform/linux/file_dialogs_gtk.hpp"
#include "platform/linux/gtk_window_system.hpp"
#include "platform/linux/key_sender_x11.hpp"
#include "platform/linux/hotkey_probe_x11.hpp"
#include "platform/linux/input_hooks_x11.hpp"
#include "platform/linux/program_output.hpp"
#include "platform/linux/secret_store_libsecret.hpp"
#include "platform/linux/tray_appindicator.hpp"
#include "platform/icon_theme.hpp"
#include "platform/platform.hpp"
#include "platform/web_acceleration.hpp"

int main(int argc, char** argv) {
    qvx::start_timing::mark_start_phase("libraries loaded");
    XInitThreads();  // the clipboard, key and input backends talk to X from threads of their own
    namespace gtk = qvx::platform::linux_gtk;
    gtk::install_glib_log_bridge();
    g_set_prgname("quorvalentix");
    g_set_application_name("Quorvalentix");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "quorvalentix: cannot open the display\n");
        return 1;
    }
    qvx::start_timing::mark_start_phase("gtk initialised");

    std::vector<std::string> args(argv + 1, argv + argc);  // after GTK took its own options
    gtk::GtkOptions options;
    options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    options.acceleration = qvx::platform::choose_web_acceleration(qvx::platform::probe_web_acceleration());

    qvx::platform::Platform platform;
    platform.windows = gtk::make_gtk_window_system(options);
    qvx::start_timing::mark_start_phase("web context ready");
    gtk::AppIndicatorOptions tray_options;
    std::error_code no_exe;
    tray_options.icon_theme_path = qvx::platform::own_icon_theme_path(
        std::filesystem::read_symlink("/proc/self/exe", no_exe), qvx::config::resolve_config_dir()).string();
    // Every window carries the program's own icon (title bar, taskbar, window switcher).
    if (!tray_options.icon_theme_path.empty())
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray_options.icon_theme_path.c_str());
    gtk_window_set_default_icon_name(qvx::platform::kOwnIconName);
    platform.tray = gtk::make_appindicator_tray(tray_options);
    platform.autostart = gtk::make_xdg_autostart();
    platform.secrets = std::make_shared<qvx::platform::LibsecretSecretStore>();
    platform.file_dialogs = gtk::make_gtk_file_dialogs();
    if (const char* answer = std::getenv(gtk::kAutomationFileDialogVariable); options.automation && answer && *answer)
        platform.file_dialogs = gtk::make_answering_file_dialogs(answer);
    platform.shell = gtk::make_xdg_desktop_shell();
    platform.clock = qvx::shared_default_clock();
    platform.desktop = qvx::platform::linux_x11::make_x11_desktop();
    platform.keys = qvx::platform::linux_x11::make_x11_key_sender();
    platform.clipboard = qvx::platform::linux_x11::make_x11_clipboard();
    platform.input_hooks = qvx::platform::linux_x11::make_x11_input_hooks();
    platform.hotkey_probe = qvx::platform::linux_x11::make_x11_hotkey_probe();
    platform.audio_input = qvx::platform::make_pulse_audio_input();
    platform.run_output = [](const std::vector<std::string>& argv) {
        return qvx::platform::linux_x11::run_program_output(argv);
    };
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP"); desktop && *desktop)
        platform.current_desktop = desktop;
    else if (const char* session = std::getenv("DESKTOP_SESSION"))
        platform.current_desktop = session;
    if (const char* home = std::getenv("HOME")) platform.home_dir = home;
    // Under automation only: one more trust anchor (a PEM file) for the providers, so a test's
    // HTTPS servers on loopback can stand for a provider's host.
    std::string automation_pem;
    if (const char* ca = std::getenv("QVX_AUTOMATION_TRUSTED_CA"); options.automation && ca && *ca) {
        std::ifstream in(ca, std::ios::binary);
        automation_pem.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!automation_pem.empty())
            qvx::infrastructure::providers::set_default_provider_network({automation_pem, std::nullopt});
    }
    // Under automation only: the update server (host:port, with the key its packages are signed
    // with) is a test's HTTPS server on loopback, trusted through the same anchor.
    if (const char* host = std::getenv("QVX_AUTOMATION_UPDATE_SERVER"); options.automation && host && *host) {
        const char* key = std::getenv("QVX_AUTOMATION_UPDATE_KEY");
        qvx::infrastructure::maintenance::set_update_server_override(
            {host, key ? key : "",
             automation_pem.empty() ? std::nullopt : std::optional<std::string>(automation_pem)});
    }
    qvx::start_timing::mark_start_phase("platform built");
    const int code = qvx::lib::run(std::move(platform), std::move(args));
    // Tasks past the exit's bound still run on threads that use the program's state: the
    // process ends here, without the static destructors that state would meet.
    if (qvx::lib::tasks_left_at_exit()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
