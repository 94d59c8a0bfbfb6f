/*
 * Turns a history entry into its JSON form and supplies two text helpers, one that cuts a text by
 * characters and one that drops a text repeating another. The three functions share no state and
 * do not call each other. The JSON writer copies the cut marks from the entry as they stand and
 * cuts nothing itself.
 */
#include "domain/history_entry.hpp"

#include <nlohmann/json.hpp>

#include "domain/optional_field.hpp"
#include "domain/stt_config.hpp"

namespace qvx::domain {

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// the keys.
nlohmann::ordered_json history_entry_to_json(const HistoryEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["action_id"] = e.action_id;
    j["action_name"] = e.action_name;
    j["timestamp"] = e.timestamp;
    j["duration"] = e.duration;
    j["input_preview"] = e.input_preview;
    j["output_preview"] = e.output_preview;
    j["input_full"] = e.input_full;
    j["output_full"] = e.output_full;
    j["model_id"] = e.model_id;
    put_optional(j, "connection_name", e.connection_name);
    put_optional(j, "is_local", e.is_local);
    j["status"] = enum_text(e.status);
    put_optional(j, "image_base64", e.image_base64);
    put_optional(j, "audio_base64", e.audio_base64);
    // Tested here because put_optional would hand over the bare enumerator instead of its text.
    if (e.audio_mode) j["audio_mode"] = enum_text(*e.audio_mode);
    j["entry_type"] = enum_text(e.entry_type);
    put_optional(j, "prompt_tokens", e.prompt_tokens);
    put_optional(j, "completion_tokens", e.completion_tokens);
    put_optional(j, "total_tokens", e.total_tokens);
    put_optional(j, "chain_id", e.chain_id);
    put_optional(j, "chain_step_index", e.chain_step_index);
    put_optional(j, "media_skipped_reason", e.media_skipped_reason);
    put_optional(j, "rerun_stt_connection_id", e.rerun_stt_connection_id);
    if (e.rerun_stt_languages) j["rerun_stt_languages"] = stt_language_list_to_json(*e.rerun_stt_languages);
    put_optional(j, "rerun_stt_retry_count", e.rerun_stt_retry_count);
    put_optional(j, "rerun_stt_unwrap_json", e.rerun_stt_unwrap_json);
    put_optional(j, "rerun_stt_fallback_model", e.rerun_stt_fallback_model);
    put_optional(j, "rerun_stt_fallback_retry_count", e.rerun_stt_fallback_retry_count);
    put_optional(j, "rerun_instruction", e.rerun_instruction);
    j["rerun_count"] = e.rerun_count;
    put_optional(j, "stt_note", e.stt_note);
    put_optional(j, "input_cut_at", e.input_cut_at);
    put_optional(j, "output_cut_at", e.output_cut_at);
    return j;
}

// Counts UTF-8 characters by their first bytes and cuts just before the one that would exceed the
// limit. With "aé" and limit 1, 'a' raises the count to 1, then the first byte of 'é' at index 1
// finds the limit reached, giving "a" and 1. A text of exactly `limit` characters comes back
// whole, without a cut mark.
CutText truncate_to_char_limit(std::string_view text, std::uint64_t limit) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == limit) return {std::string(text.substr(0, i)), limit};
        ++chars;
    }
    return {std::string(text), std::nullopt};
}

std::optional<std::string> text_unless_equal(const std::string& text, const std::string& other) {
    if (text.empty() || text == other) return std::nullopt;
    return text;
}

}  // namespace qvx::domain
