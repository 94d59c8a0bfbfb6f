/*
 * Loads and saves the daily API call count as a small JSON file with a day and a number. Loading
 * does not fail: a missing or malformed file gives a fresh counter. The stored day is returned as
 * found, without comparing it to today.
 */
#include "infrastructure/api_call_counter.hpp"

#include <ctime>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"

namespace qvx::infrastructure {

std::string local_date_of(const Clock& clock) {
    // Uses the local time zone, so the date changes at local midnight, not at UTC midnight.
    std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

ApiCallCounter load_api_call_counter(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
    ApiCallCounter counter;
    counter.path = data_dir / std::string(kApiCallCounterFileName);
    counter.clock = std::move(clock);
    std::ifstream in(counter.path, std::ios::binary);
    // Path and clock are already set, so a counter without a file can still be saved later.
    if (!in) return counter;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = nlohmann::json::parse(text, nullptr, false);
    // Text that failed to parse is not an object and lands here too. Negative or fractional counts
    // are refused, and the range check comes before the narrowing to 32 bits.
    if (!value.is_object() || !value.contains("day") || !value["day"].is_string() || !value.contains("count") ||
        !value["count"].is_number_unsigned() || value["count"].get<std::uint64_t>() > UINT32_MAX) {
        log::warn("[http-safety] {} unreadable; the daily call count starts at 0", kApiCallCounterFileName);
        return counter;
    }
    counter.day = value["day"].get<std::string>();
    counter.count = value["count"].get<std::uint32_t>();
    return counter;
}

Result<void> save_api_call_counter(const ApiCallCounter& counter) {
    // A counter without a path lives in memory alone, and saving it succeeds without writing.
    if (counter.path.empty()) return ok();
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["day"] = counter.day;
    root["count"] = counter.count;
    return atomic_write_file(counter.path, root.dump(2));
}

std::shared_ptr<ApiCallCounterSlot> make_api_call_counter_slot(ApiCallCounter counter) {
    return std::make_shared<ApiCallCounterSlot>(kApiCallCounterLockPrefix, std::move(counter));
}

}  // namespace qvx::infrastructure
