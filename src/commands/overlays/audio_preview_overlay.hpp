#pragma once
// The audio-preview overlay ("audio-preview"): the open preview session's takes in a
// small persistent window beside the cursor, shown on top without taking the focus,
// with the show handshake of every overlay, Escape armed while it shows, and the hide
// that gives the focus back.
#include <nlohmann/json_fwd.hpp>

#include "commands/overlays/overlay_show.hpp"
#include "core/result.hpp"
#include "infrastructure/audio_gen/preview_store.hpp"
#include "state/app_handle.hpp"

namespace qvx::commands::overlays {

inline constexpr const char* kAudioPreviewLabel = "audio-preview";
inline constexpr int kAudioPreviewWidth = 480;
inline constexpr int kAudioPreviewHeight = 304;

// The "audio-preview-show" payload of a session.
nlohmann::ordered_json audio_preview_payload(const infrastructure::audio_gen::AudioPreviewSession& session,
                                             const OverlayStyle& style);

Result<bool> ensure_audio_preview_window(state::AppHandle& app);
// Shows the open session; nothing for no session or one without audio. Blocks for the
// handshake: call off the main thread.
void show_audio_preview_overlay(const state::AppHandlePtr& app);
void hide_audio_preview_overlay(const state::AppHandlePtr& app);
void hide_preview_and_return_focus(const state::AppHandlePtr& app, bool always);
void set_audio_preview_dismiss_active(state::AppHandle& app, bool active);

// Points the preview sessions at this window.
void install_audio_preview_window_hooks();

}  // namespace qvx::commands::overlays
