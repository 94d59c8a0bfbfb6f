/*
 * Turns parsed nodes into typed C++ values, or into error texts that say what was found and what
 * was expected. The Reader methods build those texts and add a position when the Reader has a
 * Document; the free read functions check a node's kind and range and call them on a mismatch. The
 * functions in detail are the part of read_struct that does not depend on the record type. For an
 * object, match_member runs on each member with one shared seen vector and check_missing follows;
 * for an array, check_array_end runs once the elements have been read.
 */
#include "core/json/reader.hpp"

#include <limits>

#include "core/json/writer.hpp"

namespace qvx::json {

namespace {

// A text as the messages quote it: in double quotes, with \" \\ \t \r \n \0 and
// \u{..} for other control characters.
std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        // The unsigned copy matters: with a signed char, bytes from 0x80 up would be negative and
        // pass the c < 0x20 test. As it is, UTF-8 sequences are copied unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`. Both callers
// handle an empty list themselves.
std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

}  // namespace

std::string Reader::found(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return n.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::UInt: return "integer `" + std::to_string(n.as_uint()) + "`";
        case Kind::NegInt: return "integer `" + std::to_string(n.as_negint()) + "`";
        case Kind::Float: return "floating point `" + display_f64(n.as_float()) + "`";
        case Kind::String: return "string " + debug_quoted(n.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

// The end offset is one past the value, which as a count of bytes read names the value's last
// byte. Without a Document the suffix is empty.
std::string Reader::after(const Node& at) const { return doc_ ? doc_->at_suffix(at.end()) : std::string(); }

// The begin offset counts the bytes ahead of the value. To name the value's own first byte,
// at_start adds 1.
std::string Reader::before(const Node& at) const { return doc_ ? doc_->at_suffix(at.begin()) : std::string(); }

Error Reader::invalid_type(const Node& at, std::string_view expected) const {
    // A container is reported before its opening bracket, a scalar after its last byte.
    std::string pos = (at.is_array() || at.is_object()) ? before(at) : after(at);
    return fail("invalid type: " + found(at) + ", expected " + std::string(expected) + pos);
}

Error Reader::invalid_value(const Node& at, std::string_view expected) const {
    std::string pos = (at.is_array() || at.is_object()) ? before(at) : after(at);
    return fail("invalid value: " + found(at) + ", expected " + std::string(expected) + pos);
}

Error Reader::invalid_length(std::size_t count, std::string_view expected, const Node& at) const {
    return fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected) + after(at));
}

Error Reader::unknown_variant(const Node& at, std::string_view name, std::span<const std::string_view> names) const {
    std::string tail = names.empty() ? ", there are no variants" : ", expected " + one_of(names);
    return fail("unknown variant `" + std::string(name) + "`" + tail + after(at));
}

Error Reader::unknown_field(const Node& key_node, std::span<const std::string_view> names) const {
    std::string tail = names.empty() ? ", there are no fields" : ", expected " + one_of(names);
    return fail("unknown field `" + key_node.as_string() + "`" + tail + after(key_node));
}

Error Reader::missing_field(std::string_view name, const Node& container) const {
    return fail("missing field `" + std::string(name) + "`" + after(container));
}

// The name is the field's main one, even when the member used the alias; the position is that of
// the repeated key.
Error Reader::duplicate_field(std::string_view name, const Node& key_node) const {
    return fail("duplicate field `" + std::string(name) + "`" + after(key_node));
}

Error Reader::too_many_elements(const Node& array, std::size_t expected_count) const {
    // The size comparison also protects the array.at() call below, which needs an element at
    // expected_count.
    if (doc_ && expected_count < array.size()) {
        // Read from text the reader stops at the first element it has no field for.
        return fail("trailing characters" + doc_->at_suffix(array.at(expected_count).begin() + 1));
    }
    return fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
}

Error Reader::custom(std::string message, const Node& at) const { return fail(std::move(message) + after(at)); }

Error Reader::at_start(std::string message, const Node& at) const {
    return fail(std::move(message) + (doc_ ? doc_->at_suffix(at.begin() + 1) : std::string()));
}

// ---------------------------------------------------------------- value kinds

Result<bool> read_bool(const Reader& r, const Node& n) {
    if (!n.is_bool()) return r.invalid_type(n, "a boolean");
    return n.as_bool();
}

Result<std::string> read_string(const Reader& r, const Node& n) {
    if (!n.is_string()) return r.invalid_type(n, "a string");
    return n.as_string();
}

namespace {

// A number of the wrong size is an invalid value, while another kind is an invalid type: for u8,
// 300 and -1 are the former, `"1"` and 1.0 the latter. The text -0 also counts as a wrong type,
// since the parser makes it floating point.
template <typename U>
Result<U> read_unsigned(const Reader& r, const Node& n, std::string_view name) {
    if (n.kind() == Kind::UInt) {
        if (n.as_uint() > std::numeric_limits<U>::max()) return r.invalid_value(n, name);
        return static_cast<U>(n.as_uint());
    }
    if (n.kind() == Kind::NegInt) return r.invalid_value(n, name);
    return r.invalid_type(n, name);
}

template <typename S>
Result<S> read_signed(const Reader& r, const Node& n, std::string_view name) {
    if (n.kind() == Kind::UInt) {
        // The maximum is widened to unsigned 64 bits so that both sides have the same type and no
        // signed conversion can change the outcome.
        if (n.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) return r.invalid_value(n, name);
        return static_cast<S>(n.as_uint());
    }
    if (n.kind() == Kind::NegInt) {
        if (n.as_negint() < static_cast<std::int64_t>(std::numeric_limits<S>::min())) return r.invalid_value(n, name);
        return static_cast<S>(n.as_negint());
    }
    return r.invalid_type(n, name);
}

}  // namespace

// The last argument is the type name as the messages show it: 300 gives "invalid value: integer
// `300`, expected u8".
Result<std::uint8_t> read_u8(const Reader& r, const Node& n) { return read_unsigned<std::uint8_t>(r, n, "u8"); }
Result<std::uint16_t> read_u16(const Reader& r, const Node& n) { return read_unsigned<std::uint16_t>(r, n, "u16"); }
Result<std::uint32_t> read_u32(const Reader& r, const Node& n) { return read_unsigned<std::uint32_t>(r, n, "u32"); }
Result<std::uint64_t> read_u64(const Reader& r, const Node& n) { return read_unsigned<std::uint64_t>(r, n, "u64"); }
Result<std::int32_t> read_i32(const Reader& r, const Node& n) { return read_signed<std::int32_t>(r, n, "i32"); }
Result<std::int64_t> read_i64(const Reader& r, const Node& n) { return read_signed<std::int64_t>(r, n, "i64"); }

Result<double> read_f64(const Reader& r, const Node& n) {
    if (!n.is_number()) return r.invalid_type(n, "f64");
    return n.as_double();
}

// ---------------------------------------------------------------- enumerations

Result<std::size_t> read_variant(const Reader& r, const Node& n, std::span<const std::string_view> names,
                                 EnumStyle style, std::size_t fallback) {
    auto lookup = [&](const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::nullopt;
    };
    // Handled before the form checks, so this style can't fail. A one-key object gives the
    // fallback too, even if its key is a listed name.
    if (style == EnumStyle::LenientValue) {
        if (n.is_string())
            if (auto i = lookup(n.as_string())) return *i;
        return fallback;
    }
    const Node* name_node = nullptr;
    const Node* payload = nullptr;
    if (n.is_string()) {
        name_node = &n;
    } else if (n.is_object()) {
        // An empty object fails here as well, which makes index 0 valid in the next two lines.
        if (n.size() != 1) return r.invalid_value(n, "map with a single key");
        name_node = &n.key_node(0);
        payload = &n.value(0);
    } else if (r.text_form()) {
        return r.at_start("expected value", n);
    } else {
        return r.invalid_type(n, "string or map");
    }
    // The name is checked before the payload: under Strict, {"bad": 1} fails for the unknown name
    // and not for the 1.
    auto index = lookup(name_node->as_string());
    if (!index) {
        if (style == EnumStyle::Strict) return r.unknown_variant(*name_node, name_node->as_string(), names);
        // An unlisted name falls back, but its payload is still checked below, so {"bad": 1} fails
        // under LenientName as an invalid type. The fallback is returned as given, without a check
        // against the size of names.
        index = fallback;
    }
    if (payload && !payload->is_null()) return r.invalid_type(*payload, "unit");
    return *index;
}

// ---------------------------------------------------------------- records

namespace detail {

Result<std::size_t> match_member(const Reader& r, const Node& obj, std::size_t member, std::span<const FieldInfo> fields,
                                 std::vector<bool>& seen, const StructOptions& options) {
    const std::string& key = obj.key(member);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // The test for an empty alias keeps a member with an empty key from matching each field
        // that has no alias.
        if (fields[f].name == key || (!fields[f].alias.empty() && fields[f].alias == key)) {
            // Name and alias share one flag, so an object that gives both is a duplicate. seen
            // must have one entry for each field and be kept across all members of the object.
            if (seen[f]) return r.duplicate_field(fields[f].name, obj.key_node(member));
            seen[f] = true;
            return f;
        }
    }
    if (options.deny_unknown_fields) {
        std::vector<std::string_view> names;
        // The message lists main names alone; aliases are accepted but not shown.
        for (const auto& f : fields) names.push_back(f.name);
        return r.unknown_field(obj.key_node(member), names);
    }
    return kSkip;
}

Result<void> check_missing(const Reader& r, const Node& obj, std::span<const FieldInfo> fields,
                           const std::vector<bool>& seen) {
    // Reports the first absent field in table order. A member whose value is null counts as
    // present, because match_member sets the flag by key.
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f].required && !seen[f]) return r.missing_field(fields[f].name, obj);
    return ok();
}

Result<void> check_array_end(const Reader& r, const Node& arr, std::string_view struct_name,
                             std::span<const FieldInfo> fields) {
    if (arr.size() > fields.size()) return r.too_many_elements(arr, fields.size());
    // Starts at the first field without an element. Optional ones may be left off the end; a
    // required one is an error.
    for (std::size_t f = arr.size(); f < fields.size(); ++f) {
        if (fields[f].required) {
            std::string expected = "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                   (fields.size() == 1 ? " element" : " elements");
            // The length reported is the index of the missing required field, which can exceed the
            // array's size: with one element, an optional second field and a required third, it is
            // 2.
            return r.invalid_length(f, expected, arr);
        }
    }
    return ok();
}

}  // namespace detail

}  // namespace qvx::json
