#pragma once
// One entry of the in-memory history: a finished action run or a clipboard capture.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/action_definition.hpp"
#include "domain/enum_names.hpp"
#include "domain/stt_language.hpp"

namespace qvx::domain {

enum class HistoryEntryStatus { Success, Error, Cancelled, Pending, SuccessChainStep };
enum class HistoryEntryType { Action, Clipboard };

template <>
struct EnumNames<HistoryEntryStatus> {
    static constexpr std::array<std::string_view, 5> names{"success", "error", "cancelled", "pending",
                                                           "success (chain step)"};
};
template <>
struct EnumNames<HistoryEntryType> {
    static constexpr std::array<std::string_view, 2> names{"", "clipboard"};
};

struct HistoryEntry {
    std::string id;
    std::string action_id;
    std::string action_name;
    double timestamp = 0;
    double duration = 0;
    std::string input_preview;
    std::string output_preview;
    std::string input_full;
    std::string output_full;
    std::string model_id;
    std::optional<std::string> connection_name;
    std::optional<bool> is_local;
    HistoryEntryStatus status = HistoryEntryStatus::Success;
    std::optional<std::string> image_base64;
    std::optional<std::string> audio_base64;
    std::optional<AudioMode> audio_mode;
    HistoryEntryType entry_type = HistoryEntryType::Action;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<std::uint32_t> total_tokens;
    std::optional<std::string> chain_id;
    std::optional<std::uint32_t> chain_step_index;
    std::optional<std::string> media_skipped_reason;
    std::optional<std::string> rerun_stt_connection_id;
    std::optional<std::vector<SttLanguage>> rerun_stt_languages;
    std::optional<std::uint32_t> rerun_stt_retry_count;
    std::optional<bool> rerun_stt_unwrap_json;
    std::optional<std::string> rerun_stt_fallback_model;
    std::optional<std::uint32_t> rerun_stt_fallback_retry_count;
    std::optional<std::string> rerun_instruction;
    std::uint32_t rerun_count = 0;
    std::optional<std::string> stt_note;
    std::optional<std::uint64_t> input_cut_at;
    std::optional<std::uint64_t> output_cut_at;
};

// The compact reply form of get_history; absent members have no key.
nlohmann::ordered_json history_entry_to_json(const HistoryEntry& entry);

// At most `limit` characters (never a split character) and the limit when something was cut.
struct CutText {
    std::string text;
    std::optional<std::uint64_t> cut_at;
};
CutText truncate_to_char_limit(std::string_view text, std::uint64_t limit);

// None when the text is empty or equal to `other`.
std::optional<std::string> text_unless_equal(const std::string& text, const std::string& other);

}  // namespace qvx::domain
