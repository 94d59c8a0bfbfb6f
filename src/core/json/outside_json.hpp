#pragma once
// nlohmann::json parsing of outside input (provider replies, what a model wrote, small
// files of ours a user may have edited), bounded in nesting and in the number of values,
// so no text builds a tree many times its size or one too deep to take down again.
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qvx::json {

struct OutsideJsonLimits {
    std::size_t max_depth = 127;           // nested arrays and objects
    std::size_t max_values = 1'000'000;    // values of every kind, keys included
};

// The parsed value; a discarded value (`is_discarded()`) for text that is no JSON or
// passes a limit.
nlohmann::json parse_outside_json(std::string_view text, const OutsideJsonLimits& limits = {});

}  // namespace qvx::json
