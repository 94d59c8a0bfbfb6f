#pragma once
// The in-memory history of action runs and clipboard captures (never written to disk),
// the repaste target, and the entries parked until an audio preview settles.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/action_definition.hpp"
#include "domain/chat_records.hpp"
#include "domain/history_entry.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::size_t kHistoryPreviewChars = 400;
inline constexpr std::size_t kHistoryMediaMaxBytes = 33'558'528;  // 32 MiB + 4 KiB
inline constexpr double kClipboardDuplicateWindowSecs = 30.0;

struct RepasteTarget {
    std::string text;
    std::optional<std::uint64_t> cut_at;
};

class HistoryStore {
public:
    explicit HistoryStore(std::size_t max_entries = 25) : max_entries_(max_entries) {}

    std::size_t max_entries() const { return max_entries_; }
    // Drops the oldest entries beyond the new maximum.
    void set_max_entries(std::size_t max_entries);
    const std::optional<RepasteTarget>& repaste_target() const { return repaste_target_; }
    // Newest first.
    const std::deque<domain::HistoryEntry>& entries() const { return entries_; }
    std::deque<domain::HistoryEntry>& entries() { return entries_; }

    // Drops oversize media (with the localized reason), makes a qualifying output the
    // repaste target when asked, adds the entry at the front and trims to the maximum.
    void push(domain::HistoryEntry entry, bool update_repaste_target);
    // A successful action entry (not the chat's dictation) with output becomes the target.
    void remember_repaste_target(const domain::HistoryEntry& entry);
    // Removes the newest clipboard capture of `input` taken less than 30 s before `now`.
    bool remove_clipboard_capture_of(const std::string& input, double now);
    // Removes every clipboard capture whose output, trimmed of white space, equals one of
    // the values (each trimmed too; empty ones are skipped). The others keep their order.
    std::size_t remove_clipboard_entries_holding(const std::vector<std::string>& values);

private:
    std::size_t max_entries_;
    std::optional<RepasteTarget> repaste_target_;
    std::deque<domain::HistoryEntry> entries_;
};

using HistorySlot = Guarded<HistoryStore>;
inline constexpr const char* kHistoryLockPrefix = "History lock poisoned: ";

// Called after entries were added, outside every lock (emits "history-changed").
using HistoryChanged = std::function<void()>;

struct HistoryRunRequest {
    std::optional<std::string> image_base64;
    std::optional<std::string> audio_base64;
    std::optional<std::string> chain_id;
    std::optional<std::string> connection_name;
    std::optional<std::string> model_id;
    std::optional<std::string> rerun_instruction;
    std::optional<std::uint32_t> chain_step_index;
    domain::ActionDefinition action;
    std::string input;
    std::string output;
    double duration = 0;
    std::optional<domain::TokenUsage> token_usage;
    bool update_repaste_target = false;
    std::optional<domain::AudioMode> audio_mode;
    std::optional<bool> is_local;
    domain::HistoryEntryStatus status = domain::HistoryEntryStatus::Success;
};

struct AudioHistoryDetails {
    std::optional<std::string> rerun_stt_connection_id;
    std::optional<std::vector<domain::SttLanguage>> rerun_stt_languages;
    std::optional<std::string> rerun_stt_fallback_model;
    std::optional<std::string> rerun_instruction;
    std::optional<std::string> stt_note;
    std::optional<std::string> audio_base64;
    std::optional<std::string> connection_name;
    std::optional<std::string> model_id;
    std::optional<std::string> chain_id;
    std::optional<std::uint32_t> rerun_stt_retry_count;
    std::optional<std::uint32_t> rerun_stt_fallback_retry_count;
    std::optional<std::uint32_t> chain_step_index;
    std::optional<bool> rerun_stt_unwrap_json;
    std::optional<domain::AudioMode> audio_mode;
    std::optional<bool> is_local;
};

// Seconds since 1970 from the injected clock, in 100-ns steps; 0 before 1970.
double unix_time_now_secs();

// "Audio/image not stored (40.0 MB). Max: 32.0 MB. Rerun unavailable." in the active language.
std::string media_skipped_reason_text(std::size_t size_bytes);

// Adds the entry of a finished action run. The input is masked with redact_secrets
// before it is cut; a poisoned lock drops the entry silently.
void record_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                          const HistoryRunRequest& request, const HistoryChanged& changed);
void record_audio_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                                const std::string& action_id, const std::string& action_name,
                                const std::string& input, const std::string& output, double duration,
                                domain::HistoryEntryStatus status, const std::optional<domain::TokenUsage>& token_usage,
                                const AudioHistoryDetails& details, bool update_repaste_target,
                                const HistoryChanged& changed);
// A success with an empty result records nothing.
void record_run_in_history(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                           const domain::ActionDefinition& action, const std::string& input,
                           const Result<std::string>& outcome, double duration,
                           const std::optional<std::string>& connection_name,
                           const std::optional<std::string>& model_id, std::optional<bool> is_local,
                           const HistoryChanged& changed);

// The reply of get_history: newest first, filtered by the two history switches.
Result<nlohmann::ordered_json> history_reply(const config::HistoryConfig& settings, HistorySlot& history);

// ---- entries waiting for an audio preview ----

struct ParkedChainStep {
    std::string key;
    std::string action_id;
    std::optional<std::string> chain_id;
    std::optional<std::uint32_t> chain_step_index;
};
struct ParkedRun {
    std::string key;
    domain::ActionDefinition action;
    std::string input;
    std::optional<std::string> connection_name;
    std::optional<std::string> model_id;
    std::optional<bool> is_local;
    double duration = 0;
};
using ParkedHistoryEntry = std::variant<ParkedChainStep, ParkedRun>;

// The process-wide list of parked entries, in the order they were parked.
using ParkedHistoryList = Guarded<std::vector<ParkedHistoryEntry>>;
inline constexpr const char* kPendingHistoryLockPrefix = "Pending history entries lock poisoned: ";
Result<ParkedHistoryList::Guard> lock_pending_history_entries();

// Parks an entry; one parked earlier under the same key is dropped. With a poisoned list
// the entry is dropped.
void defer_history_entry(ParkedHistoryEntry entry);
// Takes the parked entry with the key out of the list.
std::optional<ParkedHistoryEntry> take_parked_history_entry(const std::string& key);

// Settles a parked entry once its outputs are chosen: the outputs are joined with ", ".
// A parked chain step rewrites the output of the newest action entry of the same action,
// chain and step (not when the joined text is empty); a parked run is recorded as a
// successful run with the joined text. Without a parked entry, or with a poisoned lock,
// nothing is recorded.
void complete_parked_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                                   const std::string& key, const std::vector<std::string>& outputs,
                                   const HistoryChanged& changed);

}  // namespace qvx::infrastructure::catalogs
