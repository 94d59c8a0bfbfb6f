#pragma once
// ActionRunRequest: what the delivery step gets after a run. A full copy of the action
// whose result is delivered (for a chain, its last action), then the texts, usages,
// clipboard backup and flags that delivery, history and token booking read. It is built
// by value and changed through setters that take and return it by value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/action_definition.hpp"
#include "domain/ai_provider.hpp"
#include "domain/execution_mode.hpp"
#include "infrastructure/catalogs/history_store.hpp"

namespace qvx::infrastructure::clipboard {
// The clipboard content saved before a run (owned by the clipboard layer).
struct ClipboardBackup;
}  // namespace qvx::infrastructure::clipboard

namespace qvx::application::action_orchestrator {

// Name, model and local flag of the connection that produced a result.
struct ConnectionDisplay {
    std::optional<std::string> display_name;
    std::optional<std::string> model_id;
    std::optional<bool> is_local;  // none: unknown
};

struct ActionRunRequest {
    domain::ActionDefinition action;
    std::string output_text;
    std::string input_text;
    std::optional<std::string> image_base64;
    std::optional<std::string> usage_connection_id;
    std::optional<std::string> extra_history_text;
    std::optional<std::string> connection_name;
    std::optional<std::string> model_id;
    std::optional<std::string> audio_history_detail;
    std::optional<std::string> rerun_stt_connection_id;
    std::optional<std::vector<std::pair<std::string, std::string>>> rerun_stt_languages;
    std::optional<std::string> rerun_stt_fallback_model;
    std::optional<std::string> rerun_instruction;
    std::optional<std::string> stt_note;
    std::optional<std::string> transcript_text;
    std::optional<std::string> trigger_hotkey;
    std::shared_ptr<infrastructure::clipboard::ClipboardBackup> clipboard_backup;  // null: none
    std::optional<domain::TokenUsage> booked_usage;
    std::optional<domain::TokenUsage> step_usage;
    std::optional<std::uint32_t> chain_step_index;
    // The chain this run's final step belongs to (its history entry carries it).
    std::optional<std::string> chain_id;
    std::optional<std::uint32_t> rerun_stt_retry_count;
    std::optional<std::uint32_t> rerun_stt_fallback_retry_count;
    double duration_secs = 0;
    double display_duration_secs = 0;
    std::uint32_t clipboard_auto_clear_seconds = 0;
    bool auto_enter = false;
    bool output_replaced = false;
    bool paste_now = false;
    bool skip_overlay = false;
    bool history_text_result = true;
    bool audio_run = false;
    bool from_hotkey = false;
    bool selection_captured = false;
    bool book_usage = false;
    std::optional<bool> is_local;
    std::optional<bool> history_flag;
    std::optional<bool> rerun_stt_unwrap_json;
    domain::HotkeyExecutionMode execution_mode = domain::HotkeyExecutionMode::Paste;
    // A dictation's mode, kept with its history entry for a rerun.
    std::optional<domain::AudioMode> audio_mode;
};

ActionRunRequest set_run_request_connection_info(ActionRunRequest request, const ConnectionDisplay& display);
// Present and not empty: the output becomes the text. Present at all: the output counts
// as replaced (no paste, no overlay, no text result in the history).
ActionRunRequest set_run_request_input(ActionRunRequest request, const std::optional<std::string>& text);
// Present: the trigger hotkey becomes the text.
ActionRunRequest set_request_optional_text(ActionRunRequest request, const std::optional<std::string>& text);
ActionRunRequest set_run_request_audio_fields(ActionRunRequest request, const std::string& stt_connection_id,
                                              std::optional<std::vector<std::pair<std::string, std::string>>> languages,
                                              std::uint32_t retry_count, std::optional<bool> unwrap_json,
                                              std::optional<std::string> fallback_model,
                                              std::optional<std::uint32_t> fallback_retry_count);

// The given delay, else the setting clipboard_auto_clear_seconds; 0 on a poisoned lock.
std::uint32_t clipboard_auto_clear_seconds_or_setting(std::optional<std::uint32_t> delay,
                                                      Guarded<config::SettingsSchema>& settings);

// One more rerun of the history entry with that id; nothing when it is not there.
void bump_history_entry_counter(infrastructure::catalogs::HistorySlot& history, const std::string& entry_id);

}  // namespace qvx::application::action_orchestrator
