#pragma once
// Instants of the stored records: RFC 3339 text in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"

namespace qvx::domain {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The injected clock's current time in 100-nanosecond steps.
Instant current_instant();

// "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH:MM)" with any offset, converted to UTC.
std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" then ".fff", ".ffffff" or ".fffffffff" when the sub-second part is
// not zero (the fewest of those digits that hold it exactly), then "Z".
std::string format_rfc3339_utc(Instant instant);

// A JSON string holding an RFC 3339 date and time.
Result<Instant> read_instant(const json::Reader& r, const json::Node& n);

}  // namespace qvx::domain
