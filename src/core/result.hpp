#pragma once
// Failures are values: every fallible operation returns a Result.
#include <string>
#include <tl/expected.hpp>

namespace qvx {

template <typename T>
using Result = tl::expected<T, std::string>;

using Error = tl::unexpected<std::string>;

inline Error fail(std::string message) { return Error(std::move(message)); }

// Result<void> helper for "nothing to return".
inline Result<void> ok() { return {}; }

}  // namespace qvx
