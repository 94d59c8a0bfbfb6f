/*
 * Puts the open preview session on screen and takes it away again. Showing copies what the page
 * needs out of the session under its lock, then creates, sizes and places the window beside the
 * cursor, sends the payload and waits for the page before the window is raised and the dismiss
 * hotkey armed. Hiding disarms that hotkey, and the focus goes back to the window saved at the
 * start of the show. The preview flow reaches these functions through hooks installed once by
 * install_audio_preview_window_hooks.
 */
#include "commands/overlays/audio_preview_overlay.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/audio_gen/preview_flow.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "commands/overlays/overlay_common.hpp"
#include "commands/overlays/overlay_placement.hpp"
#include "commands/overlays/result_overlay.hpp"
#include "core/log.hpp"
#include "domain/enum_names.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::overlays {
namespace {

using json = nlohmann::ordered_json;
namespace files = infrastructure::audio_gen;

std::shared_ptr<state::AppState> preview_state_of(state::AppHandle& app) {
    return app.managed.try_get<state::AppState>();
}

}  // namespace

// Takes are sent by index and file name only; their audio stays in the session. The caller must
// hold the session's lock while this reads it.
json audio_preview_payload(const files::AudioPreviewSession& session, const OverlayStyle& style) {
    json payload = json::object();
    json takes = json::array();
    for (const auto& take : session.takes) takes.push_back(json{{"index", take.index}, {"file_name", take.file_name}});
    payload["session_id"] = session.session_id;
    payload["takes"] = std::move(takes);
    payload["output_format"] = session.config.output_format;
    payload["action_name"] = session.action_name;
    payload["generation_type"] = std::string(domain::enum_text(session.config.generation_type));
    payload["auto_play"] = session.config.auto_play;
    payload["popup_scale"] = finite_or_null(style.scale);
    put_style_members(payload, style, true);
    return payload;
}

// The value is true when the window was created by this call, which tells the show to give the
// page time to load.
Result<bool> ensure_audio_preview_window(state::AppHandle& app) {
    return ensure_overlay_window(app, OverlayKind::AudioPreview);
}

// Does nothing when the application state or its hotkey state is not there.
void set_audio_preview_dismiss_active(state::AppHandle& app, bool active) {
    auto state = preview_state_of(app);
    if (!state) return;
    auto hotkeys = application::delivery::hotkey_state_of(*state);
    if (!hotkeys) return;
    infrastructure::hotkeys::set_audio_preview_dismiss_active(*hotkeys, active);
    log::debug("Audio preview dismiss hotkey active: {}", active);
}

void show_audio_preview_overlay(const state::AppHandlePtr& app_ptr) {
    if (!app_ptr) return;
    state::AppHandle& app = *app_ptr;
    auto state = preview_state_of(app);
    if (!state) return;
    json payload;
    std::optional<std::string> notice;
    const OverlayStyle style = resolve_overlay_style(app, OverlayKind::AudioPreview);
    {
        // The lock covers only the reading of the session. It is released before the window work,
        // which sleeps and waits for the page and would otherwise block every other user of the
        // session.
        auto slot = state::lock_audio_preview(*state);
        if (!slot || !(*slot)->has_value()) return;
        files::AudioPreviewSession& session = ***slot;
        const bool any_audio = std::any_of(session.takes.begin(), session.takes.end(),
                                           [](const files::PreviewTake& t) { return !t.audio.empty(); });
        if (!any_audio) return;
        payload = audio_preview_payload(session, style);
        // Taken out of the session so that a later show does not repeat it. The reset is needed
        // because an optional that was moved from still counts as holding a value.
        notice = std::move(session.pending_notice);
        session.pending_notice.reset();
    }
    // Must come before the window is created or shown, while the user's own window is still in
    // front.
    save_foreground_hwnd(app, OverlayKind::AudioPreview);
    auto created = ensure_audio_preview_window(app);
    // A failed creation does not end the show: emit_and_wait_ready is still handed a way to create
    // the window again.
    if (!created) {
        log::warn("audio_preview: window creation failed: {}", created.error());
    } else if (*created) {
        app.clock().sleep_for(std::chrono::milliseconds(300));
    }
    // The constants are logical sizes: at a scale of 1.5 the 480 by 304 window becomes 720 by 456
    // before the conversion to physical coordinates.
    const double scale = style.scale;
    const double width = kAudioPreviewWidth * scale;
    const double height = kAudioPreviewHeight * scale;
    OverlayPlacement placement;
    placement.anchor = OverlayPlacement::Anchor::Point;
    if (app.platform.desktop) {
        // Without a desktop or a cursor position the point keeps the defaults of OverlayPlacement.
        if (auto cursor = app.platform.desktop->cursor_position()) {
            placement.point_x = cursor->first;
            placement.point_y = cursor->second;
        }
    }
    placement.margin = 12;
    const platform::Size size{to_physical_coordinate(width), to_physical_coordinate(height)};
    // Looks the window up by label on each call, because a rebuild may have put a new one in its
    // place. It holds the application by reference, as the rebuild functions do, so none of them
    // may outlive this call.
    auto place = [&app, placement, size, width, height] {
        auto window = app.windows().get_window(kAudioPreviewLabel);
        if (!window) return;
        (void)window->set_size(size);
        place_overlay_window(app, *window, placement, width, height);
    };
    place();
    OverlayRebuild rebuild;
    rebuild.recreate = [&app] { return ensure_audio_preview_window(app); };
    rebuild.reshow = [&app, place] {
        place();
        if (auto again = app.windows().get_window(kAudioPreviewLabel)) show_overlay_topmost(*again, "audio_preview");
    };
    // Blocks for the handshake. The window is raised only afterwards, so it comes up with the
    // session's takes rather than those of an earlier one.
    emit_and_wait_ready(app, kAudioPreviewLabel, "audio-preview-show", payload, rebuild);
    if (auto window = app.windows().get_window(kAudioPreviewLabel)) show_overlay_topmost(*window, "audio_preview");
    set_audio_preview_dismiss_active(app, true);
    // Sent last, when the page has had its chance to get ready for events.
    if (notice) (void)app.windows().emit_all("audio-preview-error", json{{"message", *notice}});
}

// A dismiss event that fails is only logged, so the hotkey is disarmed in either case. Focus is
// left alone here; hide_preview_and_return_focus deals with it.
void hide_audio_preview_overlay(const state::AppHandlePtr& app) {
    if (!app) return;
    hide_and_park(*app, kAudioPreviewLabel);
    if (auto sent = emit_to_window(*app, kAudioPreviewLabel, "audio-preview-dismiss"); !sent)
        log::warn("hide_audio_preview_overlay: dismiss event failed: {}", sent.error());
    set_audio_preview_dismiss_active(*app, false);
}

void hide_preview_and_return_focus(const state::AppHandlePtr& app, bool always) {
    if (!app) return;
    // Has to be asked before the hide, since a hidden window no longer has the focus. If the user
    // had already moved to another program, the focus stays there unless `always` is set.
    const bool had_focus = !always && overlay_had_focus(*app, kAudioPreviewLabel);
    hide_audio_preview_overlay(app);
    if (always || had_focus) restore_foreground_after_close(app, OverlayKind::AudioPreview);
}

// The preview flow lies in the application layer and calls the window through these functions,
// without depending on the overlay code.
void install_audio_preview_window_hooks() {
    application::audio_gen::PreviewWindowHooks hooks;
    hooks.show = show_audio_preview_overlay;
    hooks.hide = hide_audio_preview_overlay;
    hooks.hide_and_return_focus = hide_preview_and_return_focus;
    hooks.saved = [](const state::AppHandlePtr& app, const std::filesystem::path& folder) {
        spawn_saved_folder_notice(app,
                                  infrastructure::locale::fill_placeholder(
                                      infrastructure::locale::translate_key("status.audio_gen.saved_to_folder"),
                                      "{folder}", folder.string()),
                                  folder);
    };
    application::audio_gen::set_preview_window_hooks(std::move(hooks));
}

}  // namespace qvx::commands::overlays
