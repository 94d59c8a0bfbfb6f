/*
 * Loads and saves the daily API call count and wraps it in a slot that its users share. Loading
 * always yields a usable counter, falling back to zero when the file cannot be used. The count
 * belongs to the stored day, which may be in the past; nothing here compares it with local_date_of
 * or resets it.
 */
#include "infrastructure/catalogs/api_call_counter.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/outside_json.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::infrastructure::catalogs {

namespace {
// The file holds a date and a number; anything longer is not ours.
constexpr std::uintmax_t kMaxCounterFileBytes = 64 * 1024;
}  // namespace

std::string local_date_of(const Clock& clock) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

ApiCallCounter load_api_call_counter(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
    ApiCallCounter counter;
    // Path and clock are set before the early returns, so a counter that starts at zero can still
    // be saved.
    counter.path = data_dir / std::string(kApiCallCounterFileName);
    counter.clock = std::move(clock);
    auto file = read_store_file(counter.path, kMaxCounterFileBytes);
    if (file && file->missing) return counter;
    auto value = file ? json::parse_outside_json(file->contents) : nlohmann::json();
    // A failed read arrives here as a null value and takes the same path as bad content. The range
    // is checked at 64 bits because 4294967296 would become 0 when narrowed to 32.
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
    // A counter without a path lives in memory, so there is nothing to write and this is a
    // success.
    if (counter.path.empty()) return ok();
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["day"] = counter.day;
    root["count"] = counter.count;
    return atomic_write_file(counter.path, root.dump(2));
}

std::shared_ptr<ApiCallCounterSlot> make_api_call_counter_slot(ApiCallCounter counter) {
    return std::make_shared<ApiCallCounterSlot>(kApiCallCounterLockPrefix, std::move(counter));
}

}  // namespace qvx::infrastructure::catalogs
