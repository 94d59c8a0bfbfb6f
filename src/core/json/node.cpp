/*
 * Builds JSON tree nodes, looks up members and source positions, and converts trees to value form
 * and to or from nlohmann values. An object keeps its keys and values alternately in one item
 * list, and the size, lookup and conversion code relies on that pairing. Duplicate keys survive in
 * the tree until a lookup or conversion settles them, and the last one wins in each case.
 */
#include "core/json/node.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qvx::json {

Node Node::null() { return Node(); }

Node Node::boolean(bool v) {
    Node n;
    n.kind_ = Kind::Bool;
    n.bool_ = v;
    return n;
}

Node Node::uint(std::uint64_t v) {
    Node n;
    n.kind_ = Kind::UInt;
    n.uint_ = v;
    return n;
}

Node Node::integer(std::int64_t v) {
    // Zero and above go through uint(), so a node built here as NegInt is below zero and 5 has one
    // form whether it came in signed or unsigned.
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    Node n;
    n.kind_ = Kind::NegInt;
    n.int_ = v;
    return n;
}

Node Node::floating(double v) {
    Node n;
    n.kind_ = Kind::Float;
    n.float_ = v;
    return n;
}

Node Node::string(std::string v) {
    Node n;
    n.kind_ = Kind::String;
    n.text_ = std::move(v);
    return n;
}

Node Node::array() {
    Node n;
    n.kind_ = Kind::Array;
    return n;
}

Node Node::object() {
    Node n;
    n.kind_ = Kind::Object;
    return n;
}

double Node::as_double() const {
    switch (kind_) {
        // Integers beyond 2^53 may be rounded here; a node that is no number gives 0.0.
        case Kind::UInt: return static_cast<double>(uint_);
        case Kind::NegInt: return static_cast<double>(int_);
        case Kind::Float: return float_;
        default: return 0.0;
    }
}

// Three members take six items, hence the halving; a scalar has no items and gives 0.
std::size_t Node::size() const { return kind_ == Kind::Object ? items_.size() / 2 : items_.size(); }

void Node::push_back(Node v) { items_.push_back(std::move(v)); }

void Node::add_member(std::string key, Node v, std::uint32_t key_begin, std::uint32_t key_end) {
    Node k = string(std::move(key));
    k.set_range(key_begin, key_end);
    items_.push_back(std::move(k));
    items_.push_back(std::move(v));
}

const Node* Node::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    // Searching from the back makes the last duplicate win; testing before the decrement keeps the
    // unsigned index from wrapping on an empty object.
    for (std::size_t i = size(); i-- > 0;)
        if (this->key(i) == key) return &value(i);
    return nullptr;
}

Position Document::position_of(std::size_t offset) const {
    // An offset past the end is reported as the end of the text.
    offset = std::min(offset, length);
    // The line holding `offset`: the last line start at or before it; a newline at
    // offset - 1 puts the position at column 0 of the next line.
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), static_cast<std::uint32_t>(offset));
    std::size_t line_index = static_cast<std::size_t>(it - line_starts.begin()) - 1;
    return Position{line_index + 1, offset - line_starts[line_index]};
}

std::string Document::at_suffix(std::size_t offset) const {
    Position p = position_of(offset);
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Node to_value_form(Node node) {
    if (node.is_array()) {
        Node out = Node::array();
        out.set_range(node.begin(), node.end());
        for (std::size_t i = 0; i < node.size(); ++i) out.push_back(to_value_form(node.at(i)));
        return out;
    }
    if (!node.is_object()) return node;
    // Stable sort of member indices by key; of equal keys the last one stays.
    std::vector<std::size_t> order(node.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps equal keys in text order, so the last of each run is the last in the text.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return node.key(a) < node.key(b); });
    Node out = Node::object();
    out.set_range(node.begin(), node.end());
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Keys b, a, b sort to indices 1, 0, 2: index 0 is skipped because index 2 has the same
        // key, leaving a and the second b.
        if (k + 1 < order.size() && node.key(order[k]) == node.key(order[k + 1])) continue;
        std::size_t i = order[k];
        const Node& key = node.key_node(i);
        // Moving the value out is fine because later steps compare keys only, and each index is
        // visited once.
        out.add_member(key.as_string(), to_value_form(std::move(node.value(i))), key.begin(), key.end());
    }
    return out;
}

nlohmann::json to_nlohmann(const Node& node) {
    switch (node.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return node.as_bool();
        case Kind::UInt: return node.as_uint();
        case Kind::NegInt: return node.as_negint();
        case Kind::Float: return node.as_float();
        case Kind::String: return node.as_string();
        case Kind::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (std::size_t i = 0; i < node.size(); ++i) out.push_back(to_nlohmann(node.at(i)));
            return out;
        }
        case Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assigning through the key lets a later duplicate overwrite an earlier one, matching
            // find().
            for (std::size_t i = 0; i < node.size(); ++i) out[node.key(i)] = to_nlohmann(node.value(i));
            return out;
        }
    }
    return nullptr;
}

namespace {

template <typename J>
Node from_any(const J& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
        // A discarded value becomes a plain null, so a caller that must tell a failed parse from
        // null has to check before converting.
        case nlohmann::detail::value_t::discarded: return Node::null();
        case nlohmann::detail::value_t::boolean: return Node::boolean(value.template get<bool>());
        case nlohmann::detail::value_t::number_unsigned: return Node::uint(value.template get<std::uint64_t>());
        case nlohmann::detail::value_t::number_integer: return Node::integer(value.template get<std::int64_t>());
        case nlohmann::detail::value_t::number_float: return Node::floating(value.template get<double>());
        case nlohmann::detail::value_t::string: return Node::string(value.template get<std::string>());
        case nlohmann::detail::value_t::binary: {
            Node out = Node::array();
            // Binary data turns into an array of byte numbers.
            for (auto byte : value.get_binary()) out.push_back(Node::uint(byte));
            return out;
        }
        case nlohmann::detail::value_t::array: {
            Node out = Node::array();
            for (const auto& v : value) out.push_back(from_any(v));
            return out;
        }
        case nlohmann::detail::value_t::object: {
            Node out = Node::object();
            for (auto it = value.begin(); it != value.end(); ++it) out.add_member(it.key(), from_any(it.value()));
            return out;
        }
    }
    return Node::null();
}

}  // namespace

Node from_nlohmann(const nlohmann::json& value) { return from_any(value); }

// ordered_json keeps insertion order, so its objects still need sorting; those of nlohmann::json
// are sorted maps already.
Node from_nlohmann(const nlohmann::ordered_json& value) { return to_value_form(from_any(value)); }

}  // namespace qvx::json
