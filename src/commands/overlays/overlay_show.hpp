#pragma once
// What every overlay show shares: the look from the settings, the topmost
// reveal without activation, and the ready handshake with the page.
//
// The handshake: send the show event, wait 800 ms for "overlay-ready" with the
// window's label; send again and wait 1500 ms; then destroy and rebuild the
// window, show it again, send a third time and wait 1500 ms. The listener of
// each wait is in place before its event is sent, so a page that answers at
// once is never missed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/overlays/overlay_common.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::overlays {

struct OverlayStyle {
    std::string bg_color;
    std::string text_color;
    std::string box_color;
    std::shared_ptr<const nlohmann::ordered_json> appearance;  // the 17 ui_* keys, sorted
    double scale = 1.4;
    double opacity = 1.0;
    bool opacity_full = false;  // "full" / "background"
};

// The kind's scale from the settings; 1.4 when they cannot be read.
double overlay_scale_for_kind(state::AppHandle& app, OverlayKind kind);
OverlayStyle resolve_overlay_style(state::AppHandle& app, OverlayKind kind);
std::string opacity_mode_to_json(bool full);

// A number, or null when it is not finite (the JSON writer's rule).
nlohmann::ordered_json finite_or_null(double value);
// The look members every show payload carries: "opacity", "opacity_mode", "bg_color",
// "text_color", "box_color" (when with_box) and "theme".
void put_style_members(nlohmann::ordered_json& payload, const OverlayStyle& style, bool with_box);

// Copies the ordered members of a JSON value into key order (the show payloads
// are written sorted by key).
nlohmann::ordered_json sorted_json(const nlohmann::ordered_json& value);

// Shows the window, keeps it above, raises it; none of it takes the focus.
// Failures are logged with the tag and never stop the next step.
void show_overlay_topmost(platform::WebWindow& window, std::string_view tag);

// ---- readiness ----

// One wait's listener for "overlay-ready" from one label.
class OverlayReadyWaiter {
public:
    explicit OverlayReadyWaiter(std::string label);
    ~OverlayReadyWaiter();
    OverlayReadyWaiter(const OverlayReadyWaiter&) = delete;
    OverlayReadyWaiter& operator=(const OverlayReadyWaiter&) = delete;

    bool fired() const;
    // Waits, on the application's clock, until the page answered or the time passed.
    bool wait(Clock& clock, std::chrono::milliseconds timeout);

    struct Cell;

private:
    std::shared_ptr<Cell> cell_;
};

// Hands an "overlay-ready" payload to every waiting listener of its label.
void overlay_ready_received(const nlohmann::ordered_json& payload);
// Whether the page of this overlay has answered a show since its window was made; a new window
// (overlay_window_created) starts without.
bool overlay_answered_since_created(const std::string& label);
void overlay_window_created(const std::string& label);

// Listens, then waits; true when the page of `label` answered in time.
bool wait_overlay_ready(state::AppHandle& app, const std::string& label, std::chrono::milliseconds timeout);

struct OverlayRebuild {
    // The overlay's ensure operation: whether it created the window now.
    std::function<Result<bool>()> recreate;
    // Sizes, places and reveals the rebuilt window.
    std::function<void()> reshow;
};

// The handshake. `log_name` is "emit_and_wait_ready" or "emit_and_wait_ready_sync".
// Blocks the calling thread: never call it on the main thread.
bool emit_and_wait_ready(state::AppHandle& app, const std::string& label, const std::string& event,
                         const nlohmann::ordered_json& payload, const OverlayRebuild& rebuild,
                         std::string_view log_name = "emit_and_wait_ready");

// Runs `task` on a thread of its own (timers and countdowns sleep there, not on the
// shared runtime's few threads).
void spawn_overlay_task(std::function<void()> task);

}  // namespace qvx::commands::overlays
