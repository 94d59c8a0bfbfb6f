#pragma once
// The configured windows and the few window steps the shell owns: creating
// "main" and "splashscreen", bringing the main window forward, closing the splash.
#include <atomic>

#include "core/guarded.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::lib {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSplashLabel = "splashscreen";

platform::WindowConfig main_window_config();
platform::WindowConfig splash_window_config();

// Creates both configured windows, hidden.
Result<void> create_configured_windows(platform::WindowSystem& windows);

// Shows, restores and focuses the main window.
void show_main_window(state::AppHandle& app);

// Closes the splash (once) and shows the main window.
void close_splash(state::AppHandle& app);

// Start-up flags the splash handling reads.
std::atomic<bool>& started_minimized();
std::atomic<bool>& splash_closed();

// The size asked for while the main window was minimised, applied on restore.
struct PendingMainWindowSize {
    bool pending = false;
    double width = 0;
    double height = 0;
};
Guarded<PendingMainWindowSize>& pending_main_window_size();

// Sets the main window to a logical size.
void apply_main_window_size(state::AppHandle& app, double width, double height);

}  // namespace qvx::lib
