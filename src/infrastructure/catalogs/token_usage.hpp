#pragma once
// Per-connection token totals, kept in token_usage.json in the data folder. Counts only:
// no prompt or reply text is ever stored here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kTokenUsageFileName = "token_usage.json";

struct ConnectionTokenStats {
    std::uint64_t total_prompt_tokens = 0;
    std::uint64_t total_completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t action_count = 0;
    std::optional<double> last_used;   // seconds since 1970, with the fraction
    std::optional<double> last_reset;
    bool operator==(const ConnectionTokenStats&) const = default;
};

struct TokenUsageStore {
    std::uint32_t catalog_version = 1;
    std::unordered_map<std::string, ConnectionTokenStats> by_connection;
};

struct TokenUsageTracker {
    std::filesystem::path path;
    TokenUsageStore store;
    // The source of "now" for last_used and last_reset.
    std::shared_ptr<Clock> clock = shared_default_clock();
};

// Strict reading of the file's text; the reader's message on failure.
Result<TokenUsageStore> read_token_usage_store(std::string_view text);
nlohmann::ordered_json token_stats_to_json(const ConnectionTokenStats& stats);
nlohmann::ordered_json token_usage_store_to_json(const TokenUsageStore& store);
// {"<id>": stats, ...}, ids in byte order.
nlohmann::ordered_json token_stats_map_to_json(const std::unordered_map<std::string, ConnectionTokenStats>& map);

// Never fails: a missing file starts empty; an unreadable one is copied to
// token_usage.json.bak and the tracker starts empty.
TokenUsageTracker load_token_usage(const std::filesystem::path& data_dir,
                                   std::shared_ptr<Clock> clock = shared_default_clock());
// Failures are logged, never returned.
void save_token_usage(const TokenUsageTracker& tracker);
void record_connection_token_usage(TokenUsageTracker& tracker, const std::string& connection_id,
                                   const domain::TokenUsage& usage);
// Removes the entry and saves when there was one.
void remove_connection_token_stats(TokenUsageTracker& tracker, const std::string& connection_id);
// Zeroes the counters and stamps last_reset when there is an entry; saves then.
void reset_connection_token_stats(TokenUsageTracker& tracker, const std::string& connection_id);

inline constexpr const char* kTokenTrackerLockPrefix = "Token tracker lock poisoned: ";
using TokenUsageSlot = Guarded<TokenUsageTracker>;
std::shared_ptr<TokenUsageSlot> make_token_usage_slot(TokenUsageTracker tracker);
Result<TokenUsageSlot::Guard> lock_token_usage_tracker(TokenUsageSlot& slot);

// The hook of the action paths after a run: records when both are present; a poisoned
// lock skips silently.
void record_action_usage(TokenUsageSlot* slot, const std::optional<std::string>& connection_id,
                         const std::optional<domain::TokenUsage>& usage);

}  // namespace qvx::infrastructure::catalogs
