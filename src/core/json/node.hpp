#pragma once
// A parsed JSON value tree for the strict reading layer.
//
// `parse` turns text into a `Document`: a tree of `Node`s that keeps the three
// number forms apart (non-negative integer, negative integer, floating point),
// every object member in text order (duplicates included) and the byte range of
// every value, so the `Reader` (reader.hpp) can name "line L column C".
//
// Two reading forms exist:
// - text form: the tree as parsed; objects in text order, duplicate keys seen by
//   the reader (it reports "duplicate field"), errors carry positions;
// - value form: objects hold each key once (the last one wins) with their keys in
//   ascending byte order and errors carry no position — the form of a generic
//   JSON value (`to_value_form`, `from_nlohmann`).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Node {
public:
    Node() = default;
    static Node null();
    static Node boolean(bool v);
    static Node uint(std::uint64_t v);
    // A negative value is a NegInt; zero and above become a UInt.
    static Node integer(std::int64_t v);
    static Node floating(double v);
    static Node string(std::string v);
    static Node array();
    static Node object();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt || kind_ == Kind::Float; }

    bool as_bool() const { return bool_; }
    std::uint64_t as_uint() const { return uint_; }
    std::int64_t as_negint() const { return int_; }
    double as_float() const { return float_; }
    // Any number as a double (integers converted).
    double as_double() const;
    const std::string& as_string() const { return text_; }

    // Arrays.
    std::size_t size() const;  // elements of an array, members of an object
    const Node& at(std::size_t i) const { return items_[i]; }
    void push_back(Node v);

    // Objects: member i is a key node (a string whose end is the key's closing quote) and its value.
    const std::string& key(std::size_t i) const { return items_[2 * i].text_; }
    const Node& key_node(std::size_t i) const { return items_[2 * i]; }
    const Node& value(std::size_t i) const { return items_[2 * i + 1]; }
    Node& value(std::size_t i) { return items_[2 * i + 1]; }
    void add_member(std::string key, Node v, std::uint32_t key_begin = 0, std::uint32_t key_end = 0);
    // The value of the last member named `key`, or nullptr.
    const Node* find(std::string_view key) const;

    // Byte range of the value in the parsed text ([begin, end)); 0 for built values.
    std::uint32_t begin() const { return begin_; }
    std::uint32_t end() const { return end_; }
    void set_range(std::uint32_t begin, std::uint32_t end) {
        begin_ = begin;
        end_ = end;
    }

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    union {
        std::uint64_t uint_ = 0;
        std::int64_t int_;
        double float_;
    };
    std::string text_;
    std::vector<Node> items_;  // array elements, or key/value pairs of an object
};

// Line and column of a byte offset as the reader reports them: line 1-based,
// column = bytes since the start of the line.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct ParseOptions {
    // Nesting of arrays and objects beyond this fails with "recursion limit exceeded".
    std::size_t max_depth = 127;
    // Values (scalars, arrays and objects, keys not counted) beyond this fail with
    // "too many values": the tree of a long text of tiny values is many times its size.
    std::size_t max_values = 1'000'000;
};

class Document {
public:
    Node root;
    std::size_t length = 0;
    std::vector<std::uint32_t> line_starts;  // byte offset where each line begins

    Position position_of(std::size_t offset) const;
    // " at line L column C" for the position after byte `offset` - 1 (i.e. of offset itself).
    std::string at_suffix(std::size_t offset) const;
};

// Parses one JSON text (UTF-8; whitespace around the value allowed). Errors read
// like "expected value at line 1 column 1", "trailing comma at line 3 column 5",
// "EOF while parsing an object at line 2 column 0".
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

// The value form of a tree: every object sorted by key (byte order), the last of
// duplicate keys kept. Positions are kept but a value-form Reader ignores them.
Node to_value_form(Node node);

// Conversion to and from nlohmann::json (whose objects are sorted maps).
nlohmann::json to_nlohmann(const Node& node);
Node from_nlohmann(const nlohmann::json& value);
Node from_nlohmann(const nlohmann::ordered_json& value);

}  // namespace qvx::json
