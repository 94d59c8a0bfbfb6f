#pragma once
// The result pop-up ("result-overlay"): a finished result near the cursor or in
// a corner, with its token counts, response time and auto-close timer, and the
// short notices that go inside a result still on screen or get a pop-up of
// their own at the cursor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/overlays/overlay_placement.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "core/result.hpp"
#include "domain/ai_provider.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands {
class CommandTable;
}

namespace qvx::commands::overlays {

// The most bytes the pop-up's "text" holds; a longer text travels whole as "full_text".
inline constexpr std::size_t kResultOverlayTextLimit = 50000;

struct ResultShow {
    std::string text;
    OverlayPosition position = OverlayPosition::Cursor;
    std::uint32_t duration_secs = 0;
    bool timer_countdown = true;  // "countdown", else "bar"
    std::optional<domain::TokenUsage> token_usage;
    std::optional<double> response_duration_secs;
    std::optional<std::string> input_text;
    std::optional<std::string> connection_id;
    bool accepts_notices = true;
    // A folder the pop-up offers to open (its button runs "open_result_overlay_folder").
    std::optional<std::filesystem::path> open_folder;
};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// The "result-overlay-show" payload, keys sorted.
nlohmann::ordered_json result_overlay_payload(const ResultShow& show, double popup_scale, const OverlayStyle& style);

// Shows the result; waits for the page's handshake. Call off the main thread.
Result<void> show_result_overlay_impl(const state::AppHandlePtr& app, const ResultShow& show);

// A notice inside the pop-up while it shows a result with at least 5 s left, else a
// 5-second pop-up of its own at the cursor. Never fails; failures are logged.
void show_notice(const state::AppHandlePtr& app, const std::string& text, bool timer_countdown, bool about_next_run);
// show_notice on a thread of its own.
void spawn_notice_task(const state::AppHandlePtr& app, std::string text, bool timer_countdown);
// A pop-up of its own at the cursor that names the folder files were saved to and offers
// to open it; shown on a thread of its own.
void spawn_saved_folder_notice(const state::AppHandlePtr& app, std::string text, std::filesystem::path folder);

// Hides the pop-up: generation + 1, notice flags off, parked, Escape disarmed.
void hide_result_overlay_window(state::AppHandle& app);
// The user-facing close: hides, and gives the focus back when the pop-up had it.
void close_result_overlay_window(state::AppHandle& app);
// Hides unless a notice about the next run asked to stay (that mark is used up); whether it hid.
bool hide_result_overlay_unless_kept(state::AppHandle& app);
// Voids the running auto-close timer; the pop-up stays.
void cancel_result_overlay_timer();

// Read-outs of the pop-up state, for tests and the notice display.
bool result_accepts_notices();
bool result_kept_for_next_run();

// Adds the command `name` that shows a result pop-up from its arguments "text",
// "position" (a placement name) and "durationSecs".
void add_show_result_command(CommandTable& table, std::string name);

void register_result_overlay_commands(CommandTable& table);

}  // namespace qvx::commands::overlays
