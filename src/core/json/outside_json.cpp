/*
 * Parses text while a callback counts depth and values; passing a limit throws OverLimit, which
 * ends the parse at once and comes back as a discarded value.
 */
#include "core/json/outside_json.hpp"

#include <nlohmann/json.hpp>

namespace qvx::json {

namespace {
struct OverLimit {};
}  // namespace

nlohmann::json parse_outside_json(std::string_view text, const OutsideJsonLimits& limits) {
    std::size_t values = 0;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) {
            // The outermost container has depth 0, so a limit of 127 admits 127 levels.
            if (static_cast<std::size_t>(depth) >= limits.max_depth) throw OverLimit{};
        }
        // End events are not counted: {"a":1} counts 3.
        if (event != Event::object_end && event != Event::array_end && ++values > limits.max_values) throw OverLimit{};
        return true;
    };
    try {
        return nlohmann::json::parse(text, watch, false);
    } catch (const OverLimit&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace qvx::json
