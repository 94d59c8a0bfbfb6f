#pragma once
// The configured windows and the few window steps the shell owns: creating
// "main" and "splashscreen", bringing the main window forward, closing the splash.
#include <atomic>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <optional>

#include "core/guarded.hpp"
#include "platform/window_system.hpp"
#include "commands/main_window/main_window_width.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSplashLabel = "splashscreen";

platform::WindowConfig main_window_config();
platform::WindowConfig splash_window_config();

// Creates both configured windows, hidden.
Result<void> create_configured_windows(platform::WindowSystem& windows);

// Shows, restores and focuses the main window once the splash is gone; before
// that the show is remembered and carried out by close_splash.
void show_main_window(state::AppHandle& app);

// Whether the tray icon can be seen: there is a tray and the desktop runs a host
// that shows it. Without one the main window must keep a taskbar button and is
// minimised where it would be hidden, so the user can always bring it back.
bool tray_host_available(state::AppHandle& app);
// The main window goes without a taskbar button: mode "always_tray" with a tray host.
bool main_window_skips_taskbar(state::AppHandle& app);

// The first call places the main window (its saved position when that is on a
// screen, else centred 100 px below the monitor's top), shows it unless the
// program started minimised, closes the splash and starts the overlay pre-warm.
// Later calls only carry out a pending show. Safe from any thread, any number of times.
void close_splash(state::AppHandle& app);

// The --minimized start: no window on screen; the hidden main window is placed
// at its saved position and given the window mode of `settings_path`.
void run_minimized_start(state::AppHandle& app, const std::filesystem::path& settings_path);

// The saved position when a monitor overlaps the window (size w x h) by at least
// 50 px both ways; otherwise logs it as off-screen and gives nothing.
std::optional<platform::Position> check_saved_position(state::AppHandle& app, int x, int y, int w, int h);
void place_window_at(platform::WebWindow& window, int x, int y);

// Creates the overlay windows hidden, one by one, the first time it is called.
void start_overlay_prewarm_once(const state::AppHandlePtr& app);

// Start-up flags the splash handling reads.
std::atomic<bool>& started_minimized();
std::atomic<bool>& splash_closed();
// Counts the program's starts in this process; a timer of an earlier start
// compares it before it acts.
std::atomic<std::uint64_t>& start_generation();
std::atomic<bool>& main_show_pending();
std::atomic<bool>& overlay_prewarm_started();

// The size asked for while the main window was minimised, applied on restore.
struct PendingMainWindowSize {
    bool pending = false;
    double width = 0;
    double height = 0;
};
Guarded<PendingMainWindowSize>& pending_main_window_size();

// The main window's monitor work area and its fitted resize live with the main window's
// commands, which use them too.
using commands::main_window::WorkArea;
using commands::main_window::window_monitor_work_area;
using commands::main_window::apply_main_window_size;

// On the main window's Resized event: a size asked for while it was minimized is
// applied once it is restored.
void apply_pending_main_window_size(state::AppHandle& app);

}  // namespace qvx::lib
