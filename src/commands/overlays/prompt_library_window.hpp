#pragma once
// The prompt-library overlay ("prompt-library-overlay"): a small window at the
// cursor that lists the prompts and runs or copies the one the user picks. It
// opens without taking the keyboard focus; the page makes it focusable while
// the user types in it and gives the focus back afterwards. Escape hides it
// unless the page is editing.
#include <chrono>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "platform/window_system.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::overlays {

inline constexpr const char* kPlOverlayLabel = "prompt-library-overlay";
inline constexpr double kPlOverlayWidth = 420;
inline constexpr double kPlOverlayDefaultHeight = 520;
inline constexpr double kPlOverlayMinHeight = 150;
inline constexpr double kPlOverlayMaxHeight = 700;

// Creates the window unless it exists: true when it was created now.
Result<bool> ensure_pl_overlay_window(state::AppHandle& app);

// The height the page last asked for (logical, before scaling); none before the first.
std::optional<double> saved_pl_overlay_size();
// Forgets the remembered height (a fresh process, in tests).
void reset_pl_overlay_size_for_tests();

// The window's outer size when both sides lie between 1 and 32767.
std::optional<std::pair<int, int>> plausible_window_size(platform::WebWindow& window);

// The height a show uses, logical: the remembered height, else the window's own, times
// the scale and clamped to 150..700 times the scale; 520 times the scale when neither is known.
double pl_overlay_show_height(std::optional<double> remembered, std::optional<double> current_logical, double scale);

// Opens the overlay with its top-left corner at the physical point (x, y). Blocks for
// the page's handshake: call off the main thread.
Result<void> show_pl_overlay(state::AppHandle& app, double x, double y);

// Hides and parks the overlay: not focusable again, the focus back where it was when
// the overlay had it, and Escape disarmed.
void hide_pl_overlay_window(state::AppHandle& app);

// Remembers the page's height and resizes the window; a parked window is only sized.
void resize_pl_overlay(state::AppHandle& app, double height);

// Lets the window take the keyboard (and takes it), or gives it back to the program the
// user worked in; Escape is the page's while it is focusable.
void set_pl_overlay_focusable(state::AppHandle& app, bool focusable);

// A run picked in the overlay works on the selection of the program the overlay opened
// over: gives that program the keyboard back when the overlay (or nothing) still has it,
// and waits until the window manager reports it active, kPlFocusReturnLimit at most.
// False when there is no such window or it did not come back in time. Blocks: call off
// the main thread.
inline constexpr std::chrono::milliseconds kPlFocusReturnLimit{2000};
bool return_focus_for_pl_run(state::AppHandle& app);

// show_pl_overlay_at, hide_pl_overlay, show_pl_result_overlay, resize_pl_overlay and
// set_pl_overlay_focusable.
void register_prompt_library_window_commands(CommandTable& table);

}  // namespace qvx::commands::overlays
