/*
 * Looks up the microphone for recordings of global scope and hands its device id to a standby
 * thread, doing nothing when there is no audio capture.
 */
#include "lib/microphone_standby.hpp"

#include "core/log.hpp"
#include "infrastructure/audio/capture_options.hpp"
#include "infrastructure/audio/input_source.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

void start_microphone_standby(state::AppHandle& app) {
    auto app_state = app.managed.try_get<state::AppState>();
    if (!app_state || !app_state->audio_capture) return;
    auto options = infrastructure::audio::resolve_capture_options(*app_state->settings, app_state->action_catalog.get(),
                                                                  infrastructure::audio::RecordingScope::global,
                                                                  std::nullopt);
    // A failure is logged and not passed on, so the caller cannot tell that standby did not start.
    if (!options) {
        log::warn("[recording] standby skipped: {}", options.error());
        return;
    }
    infrastructure::audio::spawn_mic_standby_thread(app_state->audio_capture->input_context, options->device_id);
}

}  // namespace qvx::lib
