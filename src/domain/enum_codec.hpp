#pragma once
// Strict reading of every enumeration that has EnumNames: its text, or a one-key
// object {"text": null}; an unlisted text fails with the unknown-variant error.
#include "core/json/reader.hpp"
#include "domain/enum_names.hpp"

namespace qvx::json {

template <typename E>
    requires domain::NamedEnum<E>
struct Codec<E> {
    static Result<void> read(const Reader& r, const Node& n, E& out) {
        auto index = read_variant(r, n, std::span<const std::string_view>(domain::EnumNames<E>::names));
        if (!index) return fail(std::move(index.error()));
        out = static_cast<E>(*index);
        return ok();
    }
};

}  // namespace qvx::json
