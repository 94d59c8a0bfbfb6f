/*
 * Turns RFC 3339 text into nanosecond instants in UTC and back. parse_rfc3339 checks the
 * fixed-width part by position, then walks the fraction and the offset, and accepts the text only
 * if nothing is left over. read_instant puts a JSON string through that parser and ties a failure
 * to its node.
 */
#include "domain/timestamp.hpp"

#include <cstdio>

#include "core/clock.hpp"

namespace qvx::domain {

namespace {

using namespace std::chrono;
using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Writes to out only on success, and checks the length itself, so callers may probe past the end
// of the text.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    out = value;
    return true;
}

}  // namespace

// Rounds down to a whole 100 ns step, then widens the type back to nanoseconds without changing
// the value.
Instant current_instant() { return time_point_cast<nanoseconds>(floor<Ticks>(default_clock().now())); }

std::optional<Instant> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length test must stay ahead of the first direct index; it covers every fixed position up
    // to 18.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is accepted for leap seconds and rolls over in the sum below: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; years outside would overflow.
    if (y < 1678 || y > 2261) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t fraction_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // For ".25" this adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. After
            // nine digits scale is 0, so further digits are read but dropped.
            fraction_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A time without an offset is rejected rather than taken as UTC or local time.
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{fraction_ns};
    // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00Z.
    return Instant{local - minutes{offset_minutes}};
}

std::string format_rfc3339_utc(Instant instant) {
    // Rounding down, not toward zero, keeps the time of day non-negative for instants before 1970.
    auto day_start = floor<days>(instant);
    year_month_day date{day_start};
    hh_mm_ss<nanoseconds> time{instant - day_start};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string out = buf;
    auto ns = time.subseconds().count();
    if (ns != 0) {
        // 250,000,000 ns prints as ".250", 123,456,000 as ".123456" and 1,500 as ".000001500".
        if (ns % 1'000'000 == 0)
            std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
        else if (ns % 1000 == 0)
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1000));
        else
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
        out += buf;
    }
    out += 'Z';
    return out;
}

Result<Instant> read_instant(const json::Reader& r, const json::Node& n) {
    auto text = json::read_string(r, n);
    if (!text) return fail(std::move(text.error()));
    auto instant = parse_rfc3339(*text);
    if (!instant) return r.invalid_value(n, "an RFC 3339 date and time");
    return *instant;
}

}  // namespace qvx::domain
