#pragma once
// Writes a record's optional member only when it holds a value, so stored files leave
// unset options out instead of writing null.
#include <optional>

#include <nlohmann/json.hpp>

namespace qvx::domain {

template <typename T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace qvx::domain
