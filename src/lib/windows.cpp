#include "lib/windows.hpp"

#include <cmath>

#include "core/log.hpp"

namespace qvx::lib {

platform::WindowConfig main_window_config() {
    platform::WindowConfig c;
    c.label = kMainLabel;
    c.page = "index.html";
    c.width = 545;
    c.height = 200;
    c.title = "Quorvalentix";
    c.resizable = true;
    c.centered = false;
    return c;
}

platform::WindowConfig splash_window_config() {
    platform::WindowConfig c = main_window_config();
    c.label = kSplashLabel;
    c.page = "splash.html";
    c.resizable = false;
    c.centered = true;
    return c;
}

Result<void> create_configured_windows(platform::WindowSystem& windows) {
    for (const auto& config : {main_window_config(), splash_window_config()}) {
        auto window = windows.create_window(config);
        if (!window) return fail("cannot create window '" + config.label + "': " + window.error());
    }
    return ok();
}

std::atomic<bool>& started_minimized() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& splash_closed() {
    static std::atomic<bool> flag{false};
    return flag;
}

void show_main_window(state::AppHandle& app) {
    auto window = app.windows().get_window(kMainLabel);
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void close_splash(state::AppHandle& app) {
    if (!splash_closed().exchange(true)) {
        if (auto splash = app.windows().get_window(kSplashLabel)) (void)splash->close();
        if (auto main = app.windows().get_window(kMainLabel)) (void)main->center();
    }
    show_main_window(app);
}

Guarded<PendingMainWindowSize>& pending_main_window_size() {
    static Guarded<PendingMainWindowSize> record{"Pending main window size lock poisoned: "};
    return record;
}

void apply_main_window_size(state::AppHandle& app, double width, double height) {
    auto window = app.windows().get_window(kMainLabel);
    if (!window) return;
    int w = static_cast<int>(std::lround(std::max(1.0, width)));
    int h = static_cast<int>(std::lround(std::max(1.0, height)));
    (void)window->set_size({w, h});
}

}  // namespace qvx::lib
