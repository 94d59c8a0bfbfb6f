#pragma once
// What a connection can do, and what an action step needs.
#include <array>
#include <string_view>

#include "domain/enum_names.hpp"

namespace qvx::domain {

enum class Capability { Stt, Llm, Vision, Tts, Sts };

template <>
struct EnumNames<Capability> {
    static constexpr std::array<std::string_view, 5> names{"stt", "llm", "vision", "tts", "sts"};
};

}  // namespace qvx::domain
