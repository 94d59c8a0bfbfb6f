/*
 * Edits a JSON request body in place with what a connection adds to it. Custom body fields are
 * typed from their text and set as top-level members, while request parameters are written to or
 * removed from dotted paths. Redaction works on the same top-level names as the custom fields, and
 * overwrites the values in the body it is given, so it belongs on a copy. A body, or a node on a
 * path, that is not an object is left as it is.
 */
#include "infrastructure/providers/request_body.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::infrastructure::providers {

namespace {

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool body_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool is_decimal_integer(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    // A sign alone is not a number, hence the check for emptiness after the sign is removed.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A plain decimal number ("2.5", "-1e3"); no "inf", "nan" or hexadecimal forms.
std::optional<double> decimal_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        // from_chars would accept "inf" and "nan", so their letters are refused before it runs.
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    double value = 0;
    const char* begin = s.data();
    // from_chars takes a leading minus but no leading plus.
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), value);
    // The whole text must be used up: "1-2" passes the character test, but parsing stops after "1"
    // and the text is refused.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The result has at least one element, even for an empty path, so callers may use back() freely.
// Empty segments are kept.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Missing objects on the way are created, but an existing value of another type is never replaced.
// Path "a.b" turns {} into {"a":{"b":v}} and leaves {"a":1} unchanged.
void set_at_path(nlohmann::json& body, const std::string& path, nlohmann::json value) {
    auto parts = split_path(path);
    nlohmann::json* node = &body;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!node->is_object()) return;
        auto it = node->find(parts[i]);
        if (it == node->end()) it = node->emplace(parts[i], nlohmann::json::object()).first;
        node = &*it;
    }
    if (node->is_object()) (*node)[parts.back()] = std::move(value);
}

// Creates nothing when a parent is missing, and leaves parents that become empty: removing "a.b"
// from {"a":{"b":1}} gives {"a":{}}.
void remove_at_path(nlohmann::json& body, const std::string& path) {
    auto parts = split_path(path);
    nlohmann::json* node = &body;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!node->is_object()) return;
        auto it = node->find(parts[i]);
        if (it == node->end()) return;
        node = &*it;
    }
    if (node->is_object()) node->erase(parts.back());
}

}  // namespace

nlohmann::json typed_body_value(const std::string& value) {
    const std::string_view t = trim(value);
    if (body_iequals(t, "true")) return true;
    if (body_iequals(t, "false")) return false;
    if (body_iequals(t, "null")) return nullptr;
    if (is_decimal_integer(t)) {
        // Negative numbers are read as signed and all others as unsigned, which covers values up
        // to 18446744073709551615. An integer too large for its type falls through to
        // decimal_number and becomes a double.
        if (t.front() == '-') {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec == std::errc() && p == t.data() + t.size()) return v;
        } else {
            std::uint64_t v = 0;
            const char* b = t.data() + (t.front() == '+' ? 1 : 0);
            auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
            if (ec == std::errc() && p == t.data() + t.size()) return v;
        }
    }
    if (auto number = decimal_number(t)) return *number;
    const bool bracketed = t.size() >= 2 && ((t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}'));
    if (bracketed) {
        // Parsing without exceptions: malformed text comes back as discarded, and the field is
        // then sent as a string.
        auto parsed = nlohmann::json::parse(t, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
    }
    // The untrimmed text, so white space around a plain string is kept.
    return value;
}

void apply_custom_body_fields(nlohmann::json& body, const std::vector<domain::CustomRequestField>& fields) {
    if (!body.is_object()) return;
    for (const auto& field : fields) {
        if (field.transport != domain::FieldTransport::Body) continue;
        if (!is_non_blank(field.name) || !is_non_blank(field.value)) continue;
        // The name is one key even when it contains dots, unlike the paths of request parameters.
        // A member already in the body is overwritten.
        body[field.name] = typed_body_value(field.value);
    }
}

void apply_request_params(nlohmann::json& body, const std::vector<domain::RequestParamSpec>& specs,
                          const domain::ProviderConfig& config) {
    for (const auto& spec : specs) {
        if (domain::request_param_applies(spec, specs, config)) {
            // A parameter that applies but has no value leaves whatever the body already holds at
            // its path.
            if (auto value = domain::request_param_value(spec, config)) set_at_path(body, spec.json_path, std::move(*value));
        } else {
            remove_at_path(body, spec.json_path);
        }
    }
}

void redact_secret_body_fields(nlohmann::json& body, const std::vector<domain::CustomRequestField>& fields) {
    if (!body.is_object()) return;
    for (const auto& field : fields) {
        // The contains test keeps redaction from adding a member that the body never had.
        if (field.is_secret && field.transport == domain::FieldTransport::Body && body.contains(field.name)) {
            body[field.name] = "[REDACTED]";
        }
    }
}

}  // namespace qvx::infrastructure::providers
