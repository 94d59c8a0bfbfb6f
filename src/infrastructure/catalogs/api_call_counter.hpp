#pragma once
// The count of provider calls made on the current local day, checked against the daily
// limit. Kept in api_call_counter.json in the data folder as {"day": "%Y-%m-%d",
// "count": N}, saved after every counted call, so it survives restarts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kApiCallCounterFileName = "api_call_counter.json";
inline constexpr const char* kApiCallCounterLockPrefix = "API call counter lock poisoned: ";

struct ApiCallCounter {
    std::string day;  // local date of the last counted call, "%Y-%m-%d"; empty before the first
    std::uint32_t count = 0;
    std::filesystem::path path;  // empty: kept in memory only
    std::shared_ptr<Clock> clock = shared_default_clock();
};

// The local calendar date of `clock`'s now as "%Y-%m-%d".
std::string local_date_of(const Clock& clock);

// A missing or unreadable file starts at zero (an unreadable one is logged).
ApiCallCounter load_api_call_counter(const std::filesystem::path& data_dir,
                                     std::shared_ptr<Clock> clock = shared_default_clock());
Result<void> save_api_call_counter(const ApiCallCounter& counter);

using ApiCallCounterSlot = Guarded<ApiCallCounter>;
std::shared_ptr<ApiCallCounterSlot> make_api_call_counter_slot(ApiCallCounter counter);

}  // namespace qvx::infrastructure::catalogs
