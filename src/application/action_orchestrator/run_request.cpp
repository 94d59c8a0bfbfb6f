/*
 * Fills in, one group of fields at a time, the value that delivery reads after a run. The setters
 * take the request by value and hand back the changed copy, so a caller has to keep the return
 * value. The last two functions work on shared state behind a lock instead, one reading the
 * settings and one changing a history entry in place, and both go on quietly when the lock cannot
 * be had.
 */
#include "application/action_orchestrator/run_request.hpp"

namespace qvx::application::action_orchestrator {

ActionRunRequest set_run_request_connection_info(ActionRunRequest request, const ConnectionDisplay& display) {
    request.connection_name = display.display_name;
    request.model_id = display.model_id;
    request.is_local = display.is_local;
    return request;
}

ActionRunRequest set_run_request_input(ActionRunRequest request, const std::optional<std::string>& text) {
    if (!text) return request;
    // An empty text keeps the earlier output, yet the flags below are still set.
    if (!text->empty()) request.output_text = *text;
    request.output_replaced = true;
    request.skip_overlay = true;
    request.history_text_result = false;
    return request;
}

ActionRunRequest set_request_optional_text(ActionRunRequest request, const std::optional<std::string>& text) {
    if (text) request.trigger_hotkey = *text;
    return request;
}

ActionRunRequest set_run_request_audio_fields(ActionRunRequest request, const std::string& stt_connection_id,
                                              std::optional<std::vector<std::pair<std::string, std::string>>> languages,
                                              std::uint32_t retry_count, std::optional<bool> unwrap_json,
                                              std::optional<std::string> fallback_model,
                                              std::optional<std::uint32_t> fallback_retry_count) {
    request.rerun_stt_connection_id = stt_connection_id;
    request.rerun_stt_languages = std::move(languages);
    // Wrapped in an optional, so a count of 0 is still a recorded value and differs from none.
    request.rerun_stt_retry_count = retry_count;
    request.rerun_stt_unwrap_json = unwrap_json;
    request.rerun_stt_fallback_model = std::move(fallback_model);
    request.rerun_stt_fallback_retry_count = fallback_retry_count;
    return request;
}

std::uint32_t clipboard_auto_clear_seconds_or_setting(std::optional<std::uint32_t> delay,
                                                      Guarded<config::SettingsSchema>& settings) {
    // A given 0 wins over the setting, too.
    if (delay) return *delay;
    auto guard = settings.lock();
    if (!guard) return 0;
    return (*guard)->app.clipboard_auto_clear_seconds;
}

void bump_history_entry_counter(infrastructure::catalogs::HistorySlot& history, const std::string& entry_id) {
    auto guard = history.lock();
    if (!guard) return;
    auto& entries = (*guard)->entries();
    // Oldest to newest: the store keeps the newest first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Stops at the first match, so if two entries shared an id only the older would be
        // counted.
        if (it->id == entry_id) {
            it->rerun_count += 1;
            return;
        }
    }
}

}  // namespace qvx::application::action_orchestrator
