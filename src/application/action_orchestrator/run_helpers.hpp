#pragma once
// Small routines the action runs and the recording commands share: refusing an AI run
// while a hotkey dictation or another AI run is going on, whether a chain will call a
// provider, the description of a connection, the speech-to-text options of a run by
// trigger kind, the audio container of some bytes, and copies of recent history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_request.hpp"
#include "application/providers/provider_registry.hpp"
#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/action_definition.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"

namespace qvx::application::action_orchestrator {

// What the hotkey service reports of its running work (read under its lock by the caller;
// none when that lock is poisoned).
struct HotkeyRunState {
    bool cancel_target_is_dictation = false;
    bool recording_cancel_armed = false;
    bool processing_cancel_armed = false;
};

enum class RunningWork { Dictation, AiRun, Nothing };

RunningWork running_hotkey_work_state(const std::optional<HotkeyRunState>& state, bool is_ai_run);
// The processing cancel is armed for something that is not a dictation.
bool is_ai_run_active(const std::optional<HotkeyRunState>& state);

struct RunRefusal {
    std::string message;  // "Finish the dictation first." / "Wait until the running action has finished."
    ActionNoticeKind kind = ActionNoticeKind::DictationRunning;
};
// Nothing when the run may go on.
std::optional<RunRefusal> refuse_ai_run_during_dictation(const std::optional<HotkeyRunState>& state, bool is_ai_run);

// Whether a follower of the action will call an AI provider (at most 20 followers are
// walked; a missing, repeated or audio-input follower ends the walk with false).
bool chain_has_ai_step(const domain::ActionDefinition& action, Guarded<infrastructure::catalogs::ActionCatalogStore>& catalog);

// The given speech-to-text connection id, else the default one; none on a poisoned lock.
std::optional<std::string> connection_id_or_default(Guarded<config::SettingsSchema>& settings,
                                                    const std::optional<std::string>& connection_id);
// Name and model of the connection and its preset's local flag (unknown when missing).
ConnectionDisplay describe_connection(Guarded<domain::ConnectionCatalog>& catalog, providers::ProviderRegistrySlot& registry,
                                      const std::optional<std::string>& connection_id);

// 2 or 3 lower-case letters a to z.
bool is_language_code(std::string_view text);

struct SttRunOptions {
    std::string fallback_model;
    std::optional<std::uint32_t> fallback_retry_count;
    std::uint32_t retry_count = 0;
    bool unwrap_json = false;
    bool filter_cjk_hallucinations = false;
    bool background_transcription = false;
    std::optional<std::string> input_language;
    std::optional<std::string> output_language;
};

inline constexpr std::string_view kChatSttTriggerId = "__chat_stt__";
inline constexpr std::string_view kQuickPromptTriggerId = "__quick_prompt__";

SttRunOptions build_stt_run_options(const config::SettingsSchema& settings, bool omit_output_language,
                                    const domain::ActionDefinition* action, std::string_view trigger_id);

// "wav", "mp3", "ogg", "flac", "m4a" or "webm" from the first bytes; "wav" otherwise.
std::string detect_audio_format(std::string_view bytes);

// The decoded bytes, or "Base64 decode failed: <decoder message>".
Result<std::string> map_base64_decode_error(const Result<std::string>& decoded);

// Copies of the first n entries in the history's own order (newest first).
std::vector<domain::HistoryEntry> recent_history_entries(infrastructure::catalogs::HistorySlot& history, std::size_t n);

}  // namespace qvx::application::action_orchestrator
