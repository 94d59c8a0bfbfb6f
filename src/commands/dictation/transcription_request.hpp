#pragma once
// What a transcription runs as before anything is sent: its action (if any), request id
// and label, speech-to-text connection and language list, delivery options, and the
// speech-to-text options of its trigger kind. Shared by transcribe_audio and the
// background transcription's start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application/action_orchestrator/run_helpers.hpp"
#include "application/speech/stt_prepare.hpp"
#include "core/result.hpp"
#include "domain/action_definition.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::dictation {

inline constexpr const char* kSttPasteRequestId = "stt_paste";

struct TranscriptionRequest {
    std::optional<domain::ActionDefinition> action;
    std::string request_id;
    std::string label;
    std::optional<std::string> stt_connection_id;
    std::optional<std::vector<domain::SttLanguage>> stt_languages;
    std::uint32_t overlay_duration_secs = 5;
    domain::TimerStyle overlay_timer_style = domain::TimerStyle::Countdown;
    bool auto_enter = false;
    domain::OverlayMode overlay_mode = domain::OverlayMode::Button;
    domain::OverlayDisplayType overlay_display_type = domain::OverlayDisplayType::Popup;
    domain::OverlayPosition overlay_position = domain::OverlayPosition::Cursor;
};

// The built-in dictation request ("stt_paste", "Microphone to Text", 5 s countdown, button,
// pop-up at the cursor) with the given connection.
TranscriptionRequest make_stt_paste_request(std::optional<std::string> stt_connection_id);

Result<TranscriptionRequest> resolve_transcription_request(const state::AppState& state,
                                                           const std::optional<std::string>& action_id,
                                                           const std::optional<std::string>& stt_connection_id,
                                                           bool is_promptbar);

// The speech-to-text options of the run's trigger kind: the action's, else the prompt
// bar's, else the global ones.
Result<application::action_orchestrator::SttRunOptions> resolve_run_capture_options(
    const state::AppState& state, const std::optional<domain::ActionDefinition>& action, bool is_promptbar);

// The retry and clean-up settings of a speech-to-text call made with these run options.
application::speech::SttRetrySettings stt_retry_settings_of(const application::action_orchestrator::SttRunOptions& options);

// The text only when present and not empty.
std::optional<std::string> non_empty_string(const std::optional<std::string>& text);

}  // namespace qvx::commands::dictation
