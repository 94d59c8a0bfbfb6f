/*
 * Turns doubles, strings and whole nlohmann JSON values into text. The public writers start with
 * an empty string and hand it to one recursive template, which appends to it and passes strings
 * and member names to the quoting routine and floats to format_f64. The two number formatters
 * share one step that yields the shortest digits and a decimal exponent. They part ways in where
 * they use an exponent and in how they spell values that are not finite. No state is kept between
 * calls.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace qvx::json {

namespace {

// Shortest round-trip digits of |value| and the decimal exponent of the first digit.
struct Digits {
    std::string digits;  // no leading zeros (except "0" for zero)
    int exponent = 0;    // value = 0.d1d2d3... * 10^(exponent + 1)
};

// The sign is dropped here, so callers write it themselves, and they deal with zero and non-finite
// values beforehand. For 1.4 the text is "1.4e+00", which gives digits "14" and exponent 0.
Digits shortest_digits(double value) {
    // The shortest form of a double needs at most 17 digits, a sign, a point and a short exponent,
    // so the conversion cannot run out of room.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    Digits d;
    auto e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') d.digits += c;
    // atoi copes with the sign and the leading zero: "-07" becomes -7.
    d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return d;
}

}  // namespace

std::string format_f64(double value) {
    if (!std::isfinite(value)) return "null";
    // signbit instead of a comparison, because -0.0 < 0 is false and the minus of -0.0 has to
    // survive.
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";
    Digits d = shortest_digits(value);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;   // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;       // exponent of the last digit
    // Whole numbers of up to 16 digits: 1200 has digits "12", kk 4 and k 2, so two zeros are
    // filled in and the result is "1200.0". 1e16 has kk 17 and falls through to the exponent
    // forms.
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // k is negative here, so kk is less than length and at least one digit follows the point.
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.0001 has kk -3, which puts three zeros before its digit. 1e-6 has kk -5 and is left to
        // the exponent forms.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else if (length == 1) {
        out += d.digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += d.digits[0];
        out += '.';
        out += d.digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Takes the same digits as format_f64 but writes them out in full, so 1e300 becomes a 1 with 300
// zeros and ".0".
std::string display_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";
    Digits d = shortest_digits(value);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else if (kk < length) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else {
        // 16000 has digits "16" and kk 5, so three zeros complete the whole part. When kk equals
        // length no zero is added.
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    }
    return out;
}

namespace {

// Returns the length of the well-formed sequence that starts at i, or 0 if there is none. i must
// be a valid index, and ASCII bytes also give 0, so the caller handles those first.
std::size_t valid_utf8_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    unsigned c1 = b(i + 1);
    // After these four lead bytes the second byte has a narrower range. This rejects overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4); ED A0 80, for example,
    // would be U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = valid_utf8_length(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                // Only one byte is skipped, so a valid character right after a broken one is not
                // swallowed. ED A0 80 therefore gives three replacement characters.
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

namespace {

// A negative indent selects the compact form. depth is the level of the value's own brackets; its
// elements are indented one level deeper.
template <typename J>
void write_value(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int d) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(d * indent), ' ');
    };
    switch (v.type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded: out += "null"; break;
        case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        // Unsigned numbers are read through their own type, so values above the int64_t range keep
        // their digits.
        case nlohmann::detail::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
        case nlohmann::detail::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
        case nlohmann::detail::value_t::number_float: out += format_f64(v.template get<double>()); break;
        case nlohmann::detail::value_t::string: append_quoted(out, v.template get_ref<const std::string&>()); break;
        case nlohmann::detail::value_t::binary: {
            // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
            out += '[';
            bool first = true;
            for (auto byte : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                out += std::to_string(byte);
            }
            if (!first) newline(depth);
            out += ']';
            break;
        }
        case nlohmann::detail::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write_value(out, e, indent, depth + 1);
            }
            // first is still true when the loop saw no element, and the closing bracket then
            // follows the opening one directly.
            if (!first) newline(depth);
            out += ']';
            break;
        }
        case nlohmann::detail::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_quoted(out, it.key());
                out += indent < 0 ? ":" : ": ";
                write_value(out, it.value(), indent, depth + 1);
            }
            if (!first) newline(depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string write_pretty(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string write_pretty(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string write_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, -1, 0);
    return out;
}

std::string write_compact(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, -1, 0);
    return out;
}

}  // namespace qvx::json
