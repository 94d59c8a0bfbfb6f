#pragma once
// The JSON texts of an enumeration, in variant order. Specialise for each enumeration
// that records read and write:
//   template <> struct EnumNames<Mode> { static constexpr std::array<std::string_view, 2> names{"a", "b"}; };
#include <array>
#include <cstddef>
#include <string_view>

namespace qvx::domain {

template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_text(E value) {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace qvx::domain
