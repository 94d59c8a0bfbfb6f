#pragma once
// Strict typed reading of JSON values, with the system's exact error texts.
//
// Usage, for a store record:
//
//   struct Entry { std::string code; std::optional<std::uint32_t> limit; bool on = true; };
//   constexpr std::array<json::Field<Entry>, 3> kEntryFields{
//       json::field<&Entry::code>("code", json::kRequired),
//       json::field<&Entry::limit>("limit"),
//       json::field<&Entry::on>("on")};
//   template <> struct json::Codec<Entry> {
//       static Result<void> read(const Reader& r, const Node& n, Entry& out) {
//           return json::read_struct(r, n, "Entry", std::span(kEntryFields), out);
//       }
//   };
//   auto doc = json::parse(text);                 // syntax errors with positions
//   json::Reader reader(*doc);                    // text form: positions, duplicates
//   Entry e;  auto r = json::read_into(reader, doc->root, e);
//
// `read_struct` accepts an object (keys looked up among the field names and
// aliases; unknown keys skipped; a field met twice fails "duplicate field `x`";
// absent required fields fail "missing field `x`"; absent others keep the value
// `out` held) or an array (elements are the fields in order; too many fail with
// the invalid-length error "fewer elements in array"). Anything else fails
// "invalid type: <found>, expected struct <Name>".
//
// Enumerations (`read_variant`): a name string or a one-key object {"name": null}.
// Read from text, a value of any other kind fails "expected value at line L column C"
// (as a streaming reader reports it); in the value form it is an invalid type.
//
// A Reader made without a Document reads the value form (generic JSON values,
// e.g. from nlohmann::json through `from_nlohmann`): no positions. A Reader over a
// Document appends " at line L column C" to every error.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/node.hpp"
#include "core/result.hpp"

namespace qvx::json {

class Reader {
public:
    Reader() = default;
    explicit Reader(const Document& doc) : doc_(&doc) {}

    bool text_form() const { return doc_ != nullptr; }

    // What was found, as the messages name it: null, boolean `true`, integer `5`,
    // floating point `1.5`, string "x", sequence, map.
    static std::string found(const Node& node);

    Error invalid_type(const Node& at, std::string_view expected) const;
    Error invalid_value(const Node& at, std::string_view expected) const;
    Error invalid_length(std::size_t count, std::string_view expected, const Node& at) const;
    Error unknown_variant(const Node& at, std::string_view name, std::span<const std::string_view> names) const;
    Error unknown_field(const Node& key_node, std::span<const std::string_view> names) const;
    Error missing_field(std::string_view name, const Node& container) const;
    Error duplicate_field(std::string_view name, const Node& key_node) const;
    // An array holding more elements than the record reads.
    Error too_many_elements(const Node& array, std::size_t expected_count) const;
    // Any other message, positioned after `at`.
    Error custom(std::string message, const Node& at) const;
    // Positioned syntax-style message at the first byte of `at` (text form only).
    Error at_start(std::string message, const Node& at) const;

private:
    std::string after(const Node& at) const;   // position at the end of the value
    std::string before(const Node& at) const;  // position of the byte before it
    const Document* doc_ = nullptr;
};

// ---- value kinds ----

Result<bool> read_bool(const Reader& r, const Node& n);
Result<std::string> read_string(const Reader& r, const Node& n);
Result<std::uint8_t> read_u8(const Reader& r, const Node& n);
Result<std::uint16_t> read_u16(const Reader& r, const Node& n);
Result<std::uint32_t> read_u32(const Reader& r, const Node& n);
Result<std::uint64_t> read_u64(const Reader& r, const Node& n);
Result<std::int32_t> read_i32(const Reader& r, const Node& n);
Result<std::int64_t> read_i64(const Reader& r, const Node& n);
Result<double> read_f64(const Reader& r, const Node& n);  // integers are converted

// ---- enumerations of unit variants ----

enum class EnumStyle {
    Strict,        // string or single-key object {"name": null}; unlisted names fail
    LenientName,   // same forms and form errors; unlisted names give the fallback
    LenientValue,  // any value; a listed string gives its variant, anything else the fallback
};

// The index of the variant in `names`.
Result<std::size_t> read_variant(const Reader& r, const Node& n, std::span<const std::string_view> names,
                                 EnumStyle style = EnumStyle::Strict, std::size_t fallback = 0);

// ---- generic reading ----

template <typename T>
struct Codec;  // specialise: static Result<void> read(const Reader&, const Node&, T& out)

template <typename T>
Result<void> read_into(const Reader& r, const Node& n, T& out) {
    return Codec<T>::read(r, n, out);
}

#define QVX_JSON_SCALAR_CODEC(T, fn)                                          \
    template <>                                                               \
    struct Codec<T> {                                                         \
        static Result<void> read(const Reader& r, const Node& n, T& out) {   \
            auto v = fn(r, n);                                                \
            if (!v) return fail(std::move(v.error()));                       \
            out = std::move(*v);                                              \
            return ok();                                                      \
        }                                                                     \
    };
QVX_JSON_SCALAR_CODEC(bool, read_bool)
QVX_JSON_SCALAR_CODEC(std::string, read_string)
QVX_JSON_SCALAR_CODEC(std::uint8_t, read_u8)
QVX_JSON_SCALAR_CODEC(std::uint16_t, read_u16)
QVX_JSON_SCALAR_CODEC(std::uint32_t, read_u32)
QVX_JSON_SCALAR_CODEC(std::uint64_t, read_u64)
QVX_JSON_SCALAR_CODEC(std::int32_t, read_i32)
QVX_JSON_SCALAR_CODEC(std::int64_t, read_i64)
QVX_JSON_SCALAR_CODEC(double, read_f64)
#undef QVX_JSON_SCALAR_CODEC

// null gives none; anything else is read as T.
template <typename T>
struct Codec<std::optional<T>> {
    static Result<void> read(const Reader& r, const Node& n, std::optional<T>& out) {
        if (n.is_null()) {
            out.reset();
            return ok();
        }
        T value{};
        if (auto res = Codec<T>::read(r, n, value); !res) return res;
        out = std::move(value);
        return ok();
    }
};

// An array; anything else fails "expected a sequence".
template <typename T>
struct Codec<std::vector<T>> {
    static Result<void> read(const Reader& r, const Node& n, std::vector<T>& out) {
        if (!n.is_array()) return r.invalid_type(n, "a sequence");
        std::vector<T> items;
        items.reserve(n.size());
        for (std::size_t i = 0; i < n.size(); ++i) {
            T value{};
            if (auto res = Codec<T>::read(r, n.at(i), value); !res) return res;
            items.push_back(std::move(value));
        }
        out = std::move(items);
        return ok();
    }
};

// An object with text keys; anything else fails "expected a map".
template <typename T>
struct Codec<std::map<std::string, T>> {
    static Result<void> read(const Reader& r, const Node& n, std::map<std::string, T>& out) {
        if (!n.is_object()) return r.invalid_type(n, "a map");
        std::map<std::string, T> items;
        for (std::size_t i = 0; i < n.size(); ++i) {
            T value{};
            if (auto res = Codec<T>::read(r, n.value(i), value); !res) return res;
            items[n.key(i)] = std::move(value);
        }
        out = std::move(items);
        return ok();
    }
};

// ---- records ----

template <typename T>
struct Field {
    std::string_view name;
    Result<void> (*read)(const Reader&, const Node&, T&);
    std::string_view alias = {};
    bool required = false;
};

inline constexpr bool kRequired = true;

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
    using Owner = C;
    using Value = V;
};

// A field read with the Codec of the member's type.
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> field(std::string_view name, bool required = false,
                                                                   std::string_view alias = {}) {
    using Owner = typename MemberOf<decltype(Member)>::Owner;
    return {name, [](const Reader& r, const Node& n, Owner& o) { return read_into(r, n, o.*Member); }, alias,
            required};
}

// A field read with a reader function `Result<V> fn(const Reader&, const Node&)`.
template <auto Member, auto Fn>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> field_with(std::string_view name, bool required = false,
                                                                        std::string_view alias = {}) {
    using Owner = typename MemberOf<decltype(Member)>::Owner;
    return {name,
            [](const Reader& r, const Node& n, Owner& o) -> Result<void> {
                auto v = Fn(r, n);
                if (!v) return fail(std::move(v.error()));
                o.*Member = std::move(*v);
                return ok();
            },
            alias, required};
}

struct StructOptions {
    bool deny_unknown_fields = false;
};

namespace detail {
struct FieldInfo {
    std::string_view name;
    std::string_view alias;
    bool required;
};
// Checks shared by every record: returns the field index for each member (or npos to
// skip) and reports duplicates, unknown fields, missing fields and lengths.
inline constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
Result<std::size_t> match_member(const Reader& r, const Node& obj, std::size_t member, std::span<const FieldInfo> fields,
                                 std::vector<bool>& seen, const StructOptions& options);
Result<void> check_missing(const Reader& r, const Node& obj, std::span<const FieldInfo> fields,
                           const std::vector<bool>& seen);
Result<void> check_array_end(const Reader& r, const Node& arr, std::string_view struct_name,
                             std::span<const FieldInfo> fields);
}  // namespace detail

// Reads an object or array into `out`; fields not given keep the value `out` holds.
template <typename T>
Result<void> read_struct(const Reader& r, const Node& n, std::string_view struct_name,
                         std::span<const Field<T>> fields, T& out, const StructOptions& options = {}) {
    std::vector<detail::FieldInfo> infos;
    infos.reserve(fields.size());
    for (const auto& f : fields) infos.push_back({f.name, f.alias, f.required});
    if (n.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t i = 0; i < n.size(); ++i) {
            auto index = detail::match_member(r, n, i, infos, seen, options);
            if (!index) return fail(std::move(index.error()));
            if (*index == detail::kSkip) continue;
            if (auto res = fields[*index].read(r, n.value(i), out); !res) return res;
        }
        return detail::check_missing(r, n, infos, seen);
    }
    if (n.is_array()) {
        std::size_t count = std::min(n.size(), fields.size());
        for (std::size_t i = 0; i < count; ++i)
            if (auto res = fields[i].read(r, n.at(i), out); !res) return res;
        return detail::check_array_end(r, n, struct_name, infos);
    }
    return r.invalid_type(n, "struct " + std::string(struct_name));
}

// The same for a field table given as a fixed-size span (std::span(array)).
template <typename T, std::size_t N>
    requires(N != std::dynamic_extent)
Result<void> read_struct(const Reader& r, const Node& n, std::string_view struct_name, std::span<const Field<T>, N> fields,
                         T& out, const StructOptions& options = {}) {
    return read_struct(r, n, struct_name, std::span<const Field<T>>(fields), out, options);
}

}  // namespace qvx::json
