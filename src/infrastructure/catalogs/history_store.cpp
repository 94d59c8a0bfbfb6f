/*
 * Turns finished action runs into history entries, keeps them newest first up to a limit, and
 * lists them as JSON. The record functions read the settings, cut the texts, fill in an entry and
 * pass it to store_entry, which pushes it or, with history off, only offers it as the repaste
 * target. Runs whose output comes later are parked in a separate list under a key and finished
 * when the outputs arrive. Settings, history and parked list each have their own lock; the
 * functions here release one before taking the next, and release them before calling the change
 * callback.
 */
#include "infrastructure/catalogs/history_store.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::infrastructure::catalogs {

using domain::HistoryEntry;
using domain::HistoryEntryStatus;
using domain::HistoryEntryType;

namespace {

constexpr const char* kChatDictationActionId = "__chat_stt__";

std::string preview(std::string_view text) { return domain::truncate_to_char_limit(text, kHistoryPreviewChars).text; }

std::string megabytes(std::size_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// A clipboard capture of the very text a run consumed.
bool matches_recent_history_entry(const HistoryEntry& e, const std::string& input, double now) {
    if (e.entry_type != HistoryEntryType::Clipboard) return false;
    if (now - e.timestamp >= kClipboardDuplicateWindowSecs) return false;
    // With the full text at hand only equality counts. The prefix tests below serve entries that
    // have just a preview, where either text may be a cut of the other.
    if (!e.output_full.empty()) return e.output_full == input;
    const auto& p = e.output_preview;
    return p == input || input.starts_with(p) || p.starts_with(input);
}

void set_tokens(HistoryEntry& e, const std::optional<domain::TokenUsage>& usage) {
    if (!usage) return;
    e.prompt_tokens = usage->prompt_tokens;
    e.completion_tokens = usage->completion_tokens;
    e.total_tokens = usage->total_tokens;
}

// Adds the entry when history is on; otherwise only offers it as the repaste target.
void store_entry(HistorySlot& history, HistoryEntry entry, bool enabled, bool update_repaste_target,
                 const std::string* consumed_input, const HistoryChanged& changed) {
    auto store = history.lock();
    if (!store) return;
    // With history off the list does not change, so the callback is not called either.
    if (!enabled) {
        if (update_repaste_target) (*store)->remember_repaste_target(entry);
        return;
    }
    // Removal and push happen under one guard, so no other holder of the lock sees the run beside
    // the capture it replaces. The entry's own timestamp serves as the current time.
    if (consumed_input && !consumed_input->empty())
        (*store)->remove_clipboard_capture_of(*consumed_input, entry.timestamp);
    (*store)->push(std::move(entry), update_repaste_target);
    store = Error("");  // release before notifying
    if (changed) changed();
}

}  // namespace

double unix_time_now_secs() {
    using namespace std::chrono;
    // Cut to ticks of 100 nanoseconds before the conversion: 1.23456789 s becomes 12345678 ticks
    // and is returned as 1.2345678.
    auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
        default_clock().now().time_since_epoch());
    if (ticks.count() < 0) return 0;
    return static_cast<double>(ticks.count()) / 1e7;
}

std::string media_skipped_reason_text(std::size_t size_bytes) {
    auto text = locale::translate_key("history.media_skipped");
    text = locale::fill_placeholder(text, "{size}", megabytes(size_bytes));
    return locale::fill_placeholder(text, "{max}", megabytes(kHistoryMediaMaxBytes));
}

void HistoryStore::set_max_entries(std::size_t max_entries) {
    // New entries go in at the front, so dropping from the back removes the oldest. A limit of 0
    // empties the list; the repaste target is kept apart and stays.
    max_entries_ = max_entries;
    while (entries_.size() > max_entries_) entries_.pop_back();
}

void HistoryStore::remember_repaste_target(const HistoryEntry& e) {
    // An entry refused here leaves the earlier target in place, so a failed run does not take away
    // the last good result.
    if (e.status != HistoryEntryStatus::Success || e.entry_type != HistoryEntryType::Action ||
        e.action_id == kChatDictationActionId || e.output_full.empty())
        return;
    repaste_target_ = RepasteTarget{e.output_full, e.output_cut_at};
}

bool HistoryStore::remove_clipboard_capture_of(const std::string& input, double now) {
    // Walks from the front, so the match added last goes, and only that one; older captures of the
    // same text stay.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (matches_recent_history_entry(*it, input, now)) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t HistoryStore::remove_clipboard_entries_holding(const std::vector<std::string>& values) {
    // Both sides are trimmed and must then match as a whole: the value abc matches an entry
    // holding abc and a newline, but not abc def. Blank values are dropped, as an empty string
    // would equal each clipboard entry whose text is blank.
    std::vector<std::string> wanted;
    for (const auto& v : values)
        if (auto t = trim_unicode(v); !t.empty()) wanted.push_back(std::move(t));
    if (wanted.empty()) return 0;
    auto holds_secret = [&](const HistoryEntry& e) {
        if (e.entry_type != HistoryEntryType::Clipboard) return false;
        const auto full = trim_unicode(e.output_full);
        const auto shown = trim_unicode(e.output_preview);
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const std::string& w) { return w == full || w == shown; });
    };
    return static_cast<std::size_t>(std::erase_if(entries_, holds_secret));
}

void HistoryStore::push(HistoryEntry entry, bool update_repaste_target) {
    // The limit applies to the base64 length, not the decoded size. Only the media is dropped and
    // the entry is kept; the reason text needs the size, so it is made before the reset.
    if (entry.image_base64 && entry.image_base64->size() > kHistoryMediaMaxBytes) {
        log::warn("Image too large for history ({} bytes), skipping", entry.image_base64->size());
        entry.media_skipped_reason = media_skipped_reason_text(entry.image_base64->size());
        entry.image_base64.reset();
    }
    if (entry.audio_base64 && entry.audio_base64->size() > kHistoryMediaMaxBytes) {
        log::warn("Audio too large for history ({} bytes), skipping", entry.audio_base64->size());
        entry.media_skipped_reason = media_skipped_reason_text(entry.audio_base64->size());
        entry.audio_base64.reset();
    }
    // Must run before the move below takes the entry's contents. With a limit of 0 the entry is
    // dropped again at once, but the target remains.
    if (update_repaste_target) remember_repaste_target(entry);
    entries_.push_front(std::move(entry));
    while (entries_.size() > max_entries_) entries_.pop_back();
}

void record_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                          const HistoryRunRequest& request, const HistoryChanged& changed) {
    // Copied out under a short lock, so the masking and cutting below do not hold up other users
    // of the settings.
    config::HistoryConfig config;
    {
        auto s = settings.lock();
        if (!s) return;
        config = (*s)->history;
    }
    const auto& action = request.action;
    HistoryEntry e;
    // An explicit model id wins. Otherwise the connection id for the mode stands in, empty when
    // the action names none, and the remaining modes are marked local.
    if (request.model_id) {
        e.model_id = *request.model_id;
    } else if (action.mode == domain::ActionMode::AiTransform) {
        e.model_id = action.llm_connection_id.value_or("");
    } else if (action.mode == domain::ActionMode::AudioGeneration) {
        e.model_id = action.audio_gen_connection_id.value_or("");
    } else {
        e.model_id = "local";
    }
    e.timestamp = unix_time_now_secs();
    // The input is masked before it is cut, so a cut never leaves part of a secret behind.
    const std::string masked_input = redact_secrets(request.input);
    auto input = domain::truncate_to_char_limit(masked_input, config.full_text_max_chars);
    auto output = domain::truncate_to_char_limit(request.output, config.full_text_max_chars);
    e.id = domain::new_uuid_text();
    e.input_preview = preview(masked_input);
    e.output_preview = preview(request.output);
    e.input_full = std::move(input.text);
    e.input_cut_at = input.cut_at;
    e.output_full = std::move(output.text);
    e.output_cut_at = output.cut_at;
    if (request.audio_base64) {
        e.rerun_stt_connection_id = action.stt_connection_id;
        if (action.stt_config) e.rerun_stt_languages = action.stt_config->stt_languages;
    }
    e.action_id = action.id;
    e.action_name = action.name;
    e.entry_type = HistoryEntryType::Action;
    set_tokens(e, request.token_usage);
    e.duration = request.duration;
    e.connection_name = request.connection_name;
    e.is_local = request.is_local;
    e.status = request.status;
    e.image_base64 = request.image_base64;
    e.audio_base64 = request.audio_base64;
    e.audio_mode = request.audio_mode;
    e.chain_id = request.chain_id;
    e.chain_step_index = request.chain_step_index;
    e.rerun_instruction = request.rerun_instruction;
    // The unmasked input is handed on because clipboard captures are compared with what the run
    // was given; store_entry uses it for that comparison and does not store it.
    store_entry(history, std::move(e), config.enabled, request.update_repaste_target, &request.input, changed);
}

void record_audio_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                                const std::string& action_id, const std::string& action_name,
                                const std::string& input, const std::string& output, double duration,
                                HistoryEntryStatus status, const std::optional<domain::TokenUsage>& token_usage,
                                const AudioHistoryDetails& d, bool update_repaste_target,
                                const HistoryChanged& changed) {
    std::uint64_t limit = 50000;
    // The guard ends with this statement, so the settings can be locked again further down. The
    // preset limit applies if this lock fails, but a failure of the later one still drops the
    // entry.
    if (auto s = settings.lock()) limit = (*s)->history.full_text_max_chars;
    auto in = domain::truncate_to_char_limit(input, limit);
    auto out = domain::truncate_to_char_limit(output, limit);
    HistoryEntry e;
    e.id = domain::new_uuid_text();
    e.timestamp = unix_time_now_secs();
    e.action_id = action_id;
    e.action_name = action_name;
    e.duration = duration;
    e.input_preview = preview(input);
    e.output_preview = preview(output);
    e.input_full = std::move(in.text);
    e.input_cut_at = in.cut_at;
    e.output_full = std::move(out.text);
    e.output_cut_at = out.cut_at;
    e.model_id = d.model_id.value_or("");
    e.connection_name = d.connection_name;
    e.is_local = d.is_local;
    e.status = status;
    e.audio_base64 = d.audio_base64;
    e.audio_mode = d.audio_mode;
    set_tokens(e, token_usage);
    e.chain_id = d.chain_id;
    e.chain_step_index = d.chain_step_index;
    e.rerun_stt_connection_id = d.rerun_stt_connection_id;
    e.rerun_stt_languages = d.rerun_stt_languages;
    e.rerun_stt_retry_count = d.rerun_stt_retry_count;
    e.rerun_stt_unwrap_json = d.rerun_stt_unwrap_json;
    e.rerun_stt_fallback_model = d.rerun_stt_fallback_model;
    e.rerun_stt_fallback_retry_count = d.rerun_stt_fallback_retry_count;
    e.rerun_instruction = d.rerun_instruction;
    e.stt_note = d.stt_note;
    bool enabled;
    {
        auto s = settings.lock();
        if (!s) return;
        enabled = (*s)->history.enabled;
    }
    // No consumed input is passed, so clipboard captures stay even when they hold the same text.
    store_entry(history, std::move(e), enabled, update_repaste_target, nullptr, changed);
}

void record_run_in_history(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                           const domain::ActionDefinition& action, const std::string& input,
                           const Result<std::string>& outcome, double duration,
                           const std::optional<std::string>& connection_name,
                           const std::optional<std::string>& model_id, std::optional<bool> is_local,
                           const HistoryChanged& changed) {
    // A run that succeeded with no text leaves no entry. A failure is recorded with the error
    // message as its output, and its Error status keeps it from becoming the repaste target.
    if (outcome && outcome->empty()) return;
    HistoryRunRequest request;
    request.action = action;
    request.input = input;
    request.output = outcome ? *outcome : outcome.error();
    request.status = outcome ? HistoryEntryStatus::Success : HistoryEntryStatus::Error;
    request.duration = duration;
    request.connection_name = connection_name;
    request.model_id = model_id;
    request.is_local = is_local;
    record_history_entry(settings, history, request, changed);
}

Result<nlohmann::ordered_json> history_reply(const config::HistoryConfig& settings, HistorySlot& history) {
    auto list = nlohmann::ordered_json::array();
    if (!settings.enabled && !settings.clipboard_history_enabled) return list;
    auto store = history.lock();
    // An empty list would read as "no history": the page shows the error instead.
    if (!store) return fail(store.error());
    std::size_t taken = 0;
    for (const auto& e : (*store)->entries()) {
        // Counts before the filter, so hidden entries use up the limit too. With a limit of 3,
        // clipboard history off and the order clipboard, action, clipboard, action, the loop stops
        // before the fourth and returns one entry.
        if (taken++ >= (*store)->max_entries()) break;
        bool keep = e.entry_type == HistoryEntryType::Clipboard ? settings.clipboard_history_enabled : settings.enabled;
        if (keep) list.push_back(domain::history_entry_to_json(e));
    }
    return list;
}

namespace {
ParkedHistoryList& parked_list() {
    static ParkedHistoryList list(kPendingHistoryLockPrefix);
    return list;
}
const std::string& key_of(const ParkedHistoryEntry& e) {
    // Each kind of parked entry needs a key member for this to compile. The result refers into e
    // and must not outlive it.
    return std::visit([](const auto& v) -> const std::string& { return v.key; }, e);
}
}  // namespace

Result<ParkedHistoryList::Guard> lock_pending_history_entries() { return parked_list().lock(); }

void defer_history_entry(ParkedHistoryEntry entry) {
    auto parked = lock_pending_history_entries();
    if (!parked) return;
    // Keeps one entry per key: a later one replaces the earlier and goes to the end of the list.
    std::erase_if(**parked, [&](const ParkedHistoryEntry& p) { return key_of(p) == key_of(entry); });
    (*parked)->push_back(std::move(entry));
}

std::optional<ParkedHistoryEntry> take_parked_history_entry(const std::string& key) {
    auto parked = lock_pending_history_entries();
    if (!parked) return std::nullopt;
    auto& list = **parked;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (key_of(*it) == key) {
            // Moved out before the erase destroys the element. Taking removes it, so a second call
            // with the same key finds nothing.
            ParkedHistoryEntry out = std::move(*it);
            list.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

void complete_parked_history_entry(Guarded<config::SettingsSchema>& settings, HistorySlot& history,
                                   const std::string& key, const std::vector<std::string>& outputs,
                                   const HistoryChanged& changed) {
    // Taken first, so the parked entry is used up even if a later step gives up, as on empty
    // output.
    auto parked = take_parked_history_entry(key);
    if (!parked) return;
    // Outputs a and b become "a, b"; no outputs give an empty string, which neither branch below
    // records.
    std::string joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += outputs[i];
    }
    if (const auto* run = std::get_if<ParkedRun>(&*parked)) {
        record_run_in_history(settings, history, run->action, run->input, Result<std::string>(joined), run->duration,
                              run->connection_name, run->model_id, run->is_local, changed);
        return;
    }
    // A chain step only fills in the output of an entry already in the history; if none matches,
    // nothing is added and no change is reported. A third kind of parked entry would make std::get
    // throw.
    const auto& step = std::get<ParkedChainStep>(*parked);
    if (joined.empty()) return;
    std::uint64_t limit;
    {
        auto s = settings.lock();
        if (!s) return;
        limit = (*s)->history.full_text_max_chars;
    }
    bool updated = false;
    {
        auto store = history.lock();
        if (!store) return;
        for (auto& e : (*store)->entries()) {
            // The step index is needed because one action may occur several times in a chain. The
            // walk starts at the newest entry, and the break leaves older matches alone.
            if (e.entry_type != HistoryEntryType::Action || e.action_id != step.action_id ||
                e.chain_id != step.chain_id || e.chain_step_index != step.chain_step_index)
                continue;
            auto cut = domain::truncate_to_char_limit(joined, limit);
            e.output_full = std::move(cut.text);
            e.output_cut_at = cut.cut_at;
            e.output_preview = preview(joined);
            updated = true;
            break;
        }
    }
    // Runs after the block above has released the history lock, so the callback may take it.
    if (updated && changed) changed();
}

}  // namespace qvx::infrastructure::catalogs
