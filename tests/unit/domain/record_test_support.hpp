#pragma once
// Reading records from JSON text in tests: the text form (positions, duplicate keys).
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"

namespace qvx::testing {

template <typename T>
Result<T> read_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    T out{};
    if (auto res = json::read_into(json::Reader(*doc), doc->root, out); !res) return fail(res.error());
    return out;
}

// The error without its " at line L column C" suffix (the reader's own tests cover
// positions), or "<no error>".
inline std::string without_position(std::string message) {
    auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

template <typename T>
std::string read_error(std::string_view text) {
    auto r = read_text<T>(text);
    return r ? std::string("<no error>") : without_position(r.error());
}

}  // namespace qvx::testing
