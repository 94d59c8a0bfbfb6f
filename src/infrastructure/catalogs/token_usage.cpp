/*
 * Token totals per connection live in one tracker that is filled from a JSON file at start-up.
 * Recording, resetting or removing an entry changes the map and then writes the whole store back,
 * so each save also carries changes an earlier failed save did not get to disk. The functions that
 * take a tracker do no locking themselves; shared use goes through the slot, whose guard must be
 * held across both the change and the save. Reading is strict and a rejected file means starting
 * from empty totals, so the keys the codecs read must stay in step with the ones the writers emit.
 */
#include "infrastructure/catalogs/token_usage.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "core/files.hpp"
#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::json {

// The four counters are required, so an entry lacking one makes the whole file fail to read. The
// two times may be absent, which matches token_stats_to_json leaving them out when unset.
template <>
struct Codec<infrastructure::catalogs::ConnectionTokenStats> {
    static Result<void> read(const Reader& r, const Node& n, infrastructure::catalogs::ConnectionTokenStats& out) {
        using S = infrastructure::catalogs::ConnectionTokenStats;
        static constexpr std::array<Field<S>, 6> kFields{
            field<&S::total_prompt_tokens>("total_prompt_tokens", kRequired),
            field<&S::total_completion_tokens>("total_completion_tokens", kRequired),
            field<&S::total_tokens>("total_tokens", kRequired),
            field<&S::action_count>("action_count", kRequired),
            field<&S::last_used>("last_used"),
            field<&S::last_reset>("last_reset")};
        return read_struct(r, n, "ConnectionTokenStats", std::span(kFields), out);
    }
};

template <>
struct Codec<infrastructure::catalogs::TokenUsageStore> {
    // A landing place for the parsed fields, with by_connection as a std::map that is copied into
    // the store's unordered_map afterwards. A file without catalog_version keeps the 1 set here.
    struct Raw {
        std::uint32_t catalog_version = 1;
        std::map<std::string, infrastructure::catalogs::ConnectionTokenStats> by_connection;
    };
    static Result<void> read(const Reader& r, const Node& n, infrastructure::catalogs::TokenUsageStore& out) {
        static constexpr std::array<Field<Raw>, 2> kFields{field<&Raw::catalog_version>("catalog_version"),
                                                           field<&Raw::by_connection>("by_connection", kRequired)};
        Raw raw;
        // Nothing is written to out until the whole struct has been read, so a failure leaves the
        // caller's store as it was.
        if (auto res = read_struct(r, n, "TokenUsageStore", std::span(kFields), raw); !res) return res;
        out.catalog_version = raw.catalog_version;
        // Needed because emplace does not replace an existing key; old entries would otherwise win
        // over the ones just read.
        out.by_connection.clear();
        for (auto& [id, stats] : raw.by_connection) out.by_connection.emplace(id, stats);
        return ok();
    }
};

}  // namespace qvx::json

namespace qvx::infrastructure::catalogs {

namespace {

constexpr std::string_view kLabel = "TokenUsage";

// A clock before the epoch gives 0.0 instead of a negative time. The cast cuts off instead of
// rounding: 1.23456789 s becomes 12345678 ticks and returns as 1.2345678.
double unix_seconds(const Clock& clock) {
    auto since = clock.now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    // The 100-nanosecond resolution the file has always used.
    auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(since);
    // Near 1.7e9 seconds a double moves in steps of about 0.24 microseconds, so neighbouring ticks
    // can come out as the same value.
    return static_cast<double>(ticks.count()) / 1e7;
}

}  // namespace

// Broken JSON and a wrong shape both come back as a plain error, so load_token_usage handles them
// the same way.
Result<TokenUsageStore> read_token_usage_store(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    json::Reader reader(*doc);
    TokenUsageStore store;
    if (auto res = json::read_into(reader, doc->root, store); !res) return fail(res.error());
    return store;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the file. An unset time is omitted, not written as null.
nlohmann::ordered_json token_stats_to_json(const ConnectionTokenStats& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["total_prompt_tokens"] = s.total_prompt_tokens;
    out["total_completion_tokens"] = s.total_completion_tokens;
    out["total_tokens"] = s.total_tokens;
    out["action_count"] = s.action_count;
    if (s.last_used) out["last_used"] = *s.last_used;
    if (s.last_reset) out["last_reset"] = *s.last_reset;
    return out;
}

// An unordered_map has no fixed order, so pointers to its entries are sorted to give the same
// output for the same content. "B2" comes before "a1", because upper-case letters have lower byte
// values.
nlohmann::ordered_json token_stats_map_to_json(const std::unordered_map<std::string, ConnectionTokenStats>& map) {
    std::vector<const std::pair<const std::string, ConnectionTokenStats>*> entries;
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto* entry : entries) out[entry->first] = token_stats_to_json(entry->second);
    return out;
}

nlohmann::ordered_json token_usage_store_to_json(const TokenUsageStore& store) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["catalog_version"] = store.catalog_version;
    out["by_connection"] = token_stats_map_to_json(store.by_connection);
    return out;
}

TokenUsageTracker load_token_usage(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
    TokenUsageTracker tracker;
    tracker.path = data_dir / kTokenUsageFileName;
    tracker.clock = std::move(clock);
    auto read = read_store_file(tracker.path);
    if (!read) {
        log::warn("{}: failed to read {}: {}", kLabel, tracker.path.string(), read.error());
        // The backup has to be taken now: the tracker starts empty, and its first save would
        // overwrite the file.
        backup_catalog_file(tracker.path, kLabel);
        return tracker;
    }
    // A missing file is the normal first start, so there is neither a warning nor a backup.
    if (read->missing) return tracker;
    auto parsed = read_token_usage_store(read->contents);
    if (!parsed) {
        log::warn("{}: failed to parse {}: {}", kLabel, tracker.path.string(), parsed.error());
        backup_catalog_file(tracker.path, kLabel);
        return tracker;
    }
    tracker.store = std::move(*parsed);
    return tracker;
}

void save_token_usage(const TokenUsageTracker& tracker) {
    std::string text;
    // dump throws when a string, such as a connection id, is not valid UTF-8. Catching it here
    // keeps the exception from the recording path and leaves the file unwritten.
    try {
        text = token_usage_store_to_json(tracker.store).dump(2);
    } catch (const std::exception& e) {
        std::string message = fmt::format("{}: serialize error: {}", kLabel, e.what());
        log::warn("{}", message);
        log::warn("TokenUsage: failed to save: {}", message);
        return;
    }
    if (auto written = atomic_write_file(tracker.path, text); !written) {
        std::string message = fmt::format("{}: write error: {}", kLabel, written.error());
        log::warn("{}", message);
        log::warn("TokenUsage: failed to save: {}", message);
    }
}

// The first use of an id creates an entry with zero counters. total_tokens adds the total given in
// usage, not the sum of the other two: 100 and 20 with a given total of 130 add 130. The tracker's
// clock must not be null.
void record_connection_token_usage(TokenUsageTracker& tracker, const std::string& connection_id,
                                   const domain::TokenUsage& usage) {
    auto& stats = tracker.store.by_connection[connection_id];
    stats.total_prompt_tokens += usage.prompt_tokens;
    stats.total_completion_tokens += usage.completion_tokens;
    stats.total_tokens += usage.total_tokens;
    stats.action_count += 1;
    stats.last_used = unix_seconds(*tracker.clock);
    save_token_usage(tracker);
}

void remove_connection_token_stats(TokenUsageTracker& tracker, const std::string& connection_id) {
    // erase returns 0 for an unknown id, which spares a pointless write.
    if (tracker.store.by_connection.erase(connection_id) > 0) save_token_usage(tracker);
}

// The entry stays in the map and last_used keeps its value; only the counters and last_reset
// change.
void reset_connection_token_stats(TokenUsageTracker& tracker, const std::string& connection_id) {
    auto it = tracker.store.by_connection.find(connection_id);
    if (it == tracker.store.by_connection.end()) return;
    auto& s = it->second;
    s.total_prompt_tokens = s.total_completion_tokens = s.total_tokens = s.action_count = 0;
    s.last_reset = unix_seconds(*tracker.clock);
    save_token_usage(tracker);
}

std::shared_ptr<TokenUsageSlot> make_token_usage_slot(TokenUsageTracker tracker) {
    return std::make_shared<TokenUsageSlot>(kTokenTrackerLockPrefix, std::move(tracker));
}

Result<TokenUsageSlot::Guard> lock_token_usage_tracker(TokenUsageSlot& slot) { return slot.lock(); }

void record_action_usage(TokenUsageSlot* slot, const std::optional<std::string>& connection_id,
                         const std::optional<domain::TokenUsage>& usage) {
    if (!slot || !connection_id || !usage) return;
    // The guard lives to the end of the function, so the lock covers the file write too and two
    // finished actions cannot mix their updates.
    auto guard = slot->lock();
    if (!guard) return;
    record_connection_token_usage(**guard, *connection_id, *usage);
}

}  // namespace qvx::infrastructure::catalogs
