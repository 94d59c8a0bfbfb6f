#pragma once
// The persistent overlay windows: their table, creation and parking, the two
// per-overlay tables (the window to give the focus back to, and a generation
// counter that voids stale timers), and the capture and return of the keyboard
// focus around an overlay.
//
// Overlay windows are never closed here: hiding parks them far off screen, so
// the next show only moves, sizes and reveals a window whose page is loaded.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::overlays {

enum class OverlayKind : int { Recording = 0, Result = 1, Chat = 2, PasteTrigger = 3, PromptLibrary = 4, AudioPreview = 5 };
inline constexpr std::size_t kOverlayKindCount = 6;

// "Recording", "Result", ... as log lines name them.
std::string_view overlay_kind_name(OverlayKind kind);

struct OverlayWindowSpec {
    OverlayKind kind;
    const char* label;
    const char* route;
    int width;   // logical pixels at creation
    int height;
    bool resizable;
    bool focusable;
    bool shown_at_creation;
};

const OverlayWindowSpec& overlay_spec(OverlayKind kind);

// Where hidden overlays wait, logical pixels; a window whose top edge divided by
// its scale factor is at or below kParkedBelow counts as parked.
inline constexpr int kParkCoordinate = -10000;
inline constexpr double kParkedBelow = -5000;

// Builds the overlay window of the row: undecorated, transparent, on top, kept out
// of the taskbar and pager, parked, sharing the main window's web process.
// Error: "<error.overlay_create> '<label>': <build error>".
Result<std::shared_ptr<platform::WebWindow>> create_overlay_window(state::AppHandle& app, const OverlayWindowSpec& spec);

// Creates the window of the kind unless it exists: true when it was created now.
// The recording overlay is also made click-through.
Result<bool> ensure_overlay_window(state::AppHandle& app, OverlayKind kind);
inline Result<bool> ensure_result_overlay_window(state::AppHandle& app) {
    return ensure_overlay_window(app, OverlayKind::Result);
}

// Hides the window and moves it to the parking place; nothing for a missing label.
void hide_and_park(state::AppHandle& app, const std::string& label);

// ---- the per-overlay tables ----

std::uint64_t overlay_generation(OverlayKind kind);
// Adds 1 and returns the new value.
std::uint64_t bump_overlay_generation(OverlayKind kind);
// The window remembered for the kind (0 = none).
platform::WindowId saved_foreground(OverlayKind kind);

// ---- focus ----

// Remembers the active window for the kind; when that is a hidden window of this
// process, the top-most window that can take the focus instead.
void save_foreground_hwnd(state::AppHandle& app, OverlayKind kind);
// The top-most mapped top-level window of another program that can take the focus;
// `accept` is taken even when it is a dialog or a tool window.
std::optional<platform::WindowId> find_restore_target_window(state::AppHandle& app,
                                                             std::optional<platform::WindowId> accept);
// The window belongs to this process and is not mapped.
bool is_own_hidden_window(state::AppHandle& app, platform::WindowId id);
// The overlay with that label has the keyboard focus, or the active window is a
// hidden window of this process.
bool overlay_had_focus(state::AppHandle& app, const std::string& label);
// Activates the remembered window of the kind at once.
void restore_foreground_hwnd(state::AppHandle& app, OverlayKind kind);
// Activates on the main thread: the remembered window, or a window of another
// program that now lies above it.
void restore_foreground_after_close(const state::AppHandlePtr& app, OverlayKind kind);

// The named event with a null payload to the one window with that label.
Result<void> emit_to_window(state::AppHandle& app, const std::string& label, const std::string& event);

// ---- hotkey flags ----

// The hotkey-state flags the overlays arm and disarm. The hotkey service installs
// the setter; until then a flag change is only logged.
enum class OverlayHotkeyFlag { ResultOverlayDismiss, ProcessingCancel, ClearCancelArmed };
using OverlayHotkeyFlagSetter = std::function<void(state::AppHandle& app, OverlayHotkeyFlag flag, bool on)>;
void set_overlay_hotkey_flag_setter(OverlayHotkeyFlagSetter setter);
void set_overlay_hotkey_flag(state::AppHandle& app, OverlayHotkeyFlag flag, bool on);

}  // namespace qvx::commands::overlays
