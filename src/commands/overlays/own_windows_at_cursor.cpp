/*
 * Reports which of the application's own windows lie under the cursor, and whether the main and
 * chat windows are focused or out of sight. Nothing is cached: each call asks the window system
 * again, and own_windows_at_cursor reads the cursor once so that its tests share one point.
 * Without the platform's window system both return their default result.
 */
#include "commands/overlays/own_windows_at_cursor.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "commands/overlays/audio_preview_overlay.hpp"
#include "commands/overlays/overlay_common.hpp"

namespace qvx::commands::overlays {
namespace {

constexpr const char* kMainWindowLabel = "main";

// The window is shown and not parked off screen.
bool shown_in_place(platform::WebWindow& window) {
    auto visible = window.is_visible();
    if (!visible || !*visible) return false;
    auto position = window.outer_position();
    // An unknown position counts as not in place, and so does one exactly at kParkedBelow.
    return position && position->y > kParkedBelow;
}

bool window_holds_cursor(state::AppHandle& app, const std::string& label, std::pair<int, int> cursor) {
    auto window = app.windows().get_window(label);
    if (!window || !shown_in_place(*window)) return false;
    // Only a definite yes rules the window out; if the query fails, the rectangle decides.
    if (auto minimized = window->is_minimized(); minimized && *minimized) return false;
    auto position = window->outer_position();
    auto size = window->outer_size();
    if (!position || !size) return false;
    auto scale = window->scale_factor();
    const double k = scale && *scale > 0 ? *scale : 1.0;
    // The cursor is in physical pixels, so the logical frame is scaled first. At scale 1.5, x 100
    // and width 300 give left 150 and right 600. The right and bottom edges are exclusive: a
    // cursor at 600 is outside.
    const double left = std::round(position->x * k), top = std::round(position->y * k);
    const double right = left + std::round(size->width * k), bottom = top + std::round(size->height * k);
    return cursor.first >= left && cursor.first < right && cursor.second >= top && cursor.second < bottom;
}

bool window_focused(state::AppHandle& app, const std::string& label) {
    auto window = app.windows().get_window(label);
    if (!window) return false;
    auto focused = window->is_focused();
    return focused && *focused;
}

}  // namespace

application::delivery::OwnWindowsAtCursor own_windows_at_cursor(state::AppHandle& app) {
    application::delivery::OwnWindowsAtCursor at;
    if (!app.platform.desktop || !app.platform.windows) return at;
    const std::optional<std::pair<int, int>> cursor = app.platform.desktop->cursor_position();
    if (!cursor) return at;
    at.paste_trigger = window_holds_cursor(app, overlay_spec(OverlayKind::PasteTrigger).label, *cursor);
    at.prompt_library = window_holds_cursor(app, overlay_spec(OverlayKind::PromptLibrary).label, *cursor);
    // The result overlay and the audio preview share one flag.
    at.result_or_preview = window_holds_cursor(app, overlay_spec(OverlayKind::Result).label, *cursor) ||
                           window_holds_cursor(app, kAudioPreviewLabel, *cursor);
    at.chat = window_holds_cursor(app, overlay_spec(OverlayKind::Chat).label, *cursor);
    at.main = window_holds_cursor(app, kMainWindowLabel, *cursor);
    return at;
}

application::delivery::OwnWindowsFocus own_windows_focus(state::AppHandle& app) {
    application::delivery::OwnWindowsFocus now;
    if (!app.platform.windows) return now;
    now.main_focused = window_focused(app, kMainWindowLabel);
    if (auto main = app.windows().get_window(kMainWindowLabel)) {
        auto visible = main->is_visible();
        auto minimized = main->is_minimized();
        // A failed query counts as neither hidden nor minimized, and without a main window the
        // flag keeps its default.
        now.main_minimized_or_hidden = (visible && !*visible) || (minimized && *minimized);
    }
    const std::string chat_label = overlay_spec(OverlayKind::Chat).label;
    now.chat_focused = window_focused(app, chat_label);
    auto chat = app.windows().get_window(chat_label);
    // Here a missing window, a parked one or a failed query counts as hidden; being minimized is
    // not asked.
    now.chat_hidden = !chat || !shown_in_place(*chat);
    return now;
}

}  // namespace qvx::commands::overlays
