#pragma once
// The recording overlay ("recording-overlay"): a small click-through pop-up
// beside the cursor in its "recording" or "processing" state, and the paste
// trigger overlay ("paste-trigger-overlay") with its 30-second countdown.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::overlays {

Result<bool> create_recording_overlay_window(state::AppHandle& app);
// The "overlay-state" payload ("processing" or "recording"), keys sorted.
nlohmann::ordered_json overlay_state_payload(state::AppHandle& app, const std::string& state_name);
// The processing state next to the physical point; blocks until the page answered
// (or every retry was made). Never on the main thread.
void show_overlay_processing_sync(const state::AppHandlePtr& app, double x, double y);
// Hides and parks the recording overlay and switches the processing cancel off.
void hide_overlay_sync(state::AppHandle& app);
// The last scale a show used (0 before the first show).
double recording_overlay_scale();

// The paste-trigger overlay for the pending paste `pending_id`, with its countdown.
void show_paste_trigger_overlay(const state::AppHandlePtr& app, const std::string& message,
                                std::uint32_t countdown_secs, std::uint64_t pending_id);
// Stops the countdown and parks the overlay.
void hide_paste_trigger_overlay(state::AppHandle& app);
// Hides it and gives the focus back when it had it.
void dismiss_paste_trigger_overlay(state::AppHandle& app);

void register_recording_overlay_commands(CommandTable& table);

}  // namespace qvx::commands::overlays
