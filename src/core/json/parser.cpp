// JSON text → Node tree, with byte ranges, a depth limit and positioned errors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/node.hpp"
#include "core/utf8.hpp"

namespace qvx::json {

namespace {

// A recursive descent parser over one text, with i_ as the cursor all methods share. A parse
// method starts with i_ on the first byte of its construct and, on success, leaves it just past
// the last one; skipping white space around it is the caller's job. After a failure i_ stays where
// parsing stopped, so an instance serves for one run. The text, options and document are not owned
// and must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options, Document& doc)
        : s_(text), options_(options), doc_(doc) {}

    // The root may have white space on both sides, but anything after it is an error: `1 2` fails
    // at the 2. The root is stored in the document once the whole text has passed, so a failed run
    // leaves doc_.root untouched.
    Result<void> run() {
        skip_ws();
        auto root = parse_value(0);
        if (!root) return fail(root.error());
        skip_ws();
        if (i_ < s_.size()) return error_at(i_, "trailing characters");
        doc_.root = std::move(*root);
        return ok();
    }

private:
    std::string_view s_;
    const ParseOptions& options_;
    Document& doc_;
    std::size_t i_ = 0;
    // Counts the values begun in parse_value, containers included but object keys not:
    // `[1,{"a":2}]` counts 4.
    std::size_t values_ = 0;

    // Errors name the offending byte (or the end of the text).
    Error error_at(std::size_t offending, std::string_view message) const {
        // at_suffix is given the number of bytes read up to and including the offending one, hence
        // the + 1. At the end of the text there is no such byte, so the cap applies: in a 5-byte
        // text, index 2 gives 3 and index 5 gives 5.
        std::size_t offset = std::min(s_.size(), offending + 1);
        return fail(std::string(message) + doc_.at_suffix(offset));
    }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
    }

    bool at_end() const { return i_ >= s_.size(); }

    // Dispatches on the first byte, which fixes the kind of value, and stamps the finished node
    // with its byte range. Arrays and objects call back into this method with depth + 1, so nested
    // nodes get their ranges before the container does.
    Result<Node> parse_value(std::size_t depth) {
        if (at_end()) return error_at(i_, "EOF while parsing a value");
        // Counted before any work is done on the value, so the limit also stops a long flat array,
        // which the depth limit would let through.
        if (++values_ > options_.max_values) return error_at(i_, "too many values");
        std::size_t begin = i_;
        Result<Node> out = Node();
        switch (s_[i_]) {
            case 'n': out = parse_ident("null", Node::null()); break;
            case 't': out = parse_ident("true", Node::boolean(true)); break;
            case 'f': out = parse_ident("false", Node::boolean(false)); break;
            case '"': {
                auto str = parse_string();
                if (!str) return fail(str.error());
                out = Node::string(std::move(*str));
                break;
            }
            case '[': out = parse_array(depth); break;
            case '{': out = parse_object(depth); break;
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
                    out = parse_number();
                } else {
                    return error_at(i_, "expected value");
                }
        }
        // The range is half open: begin is the first byte and i_ is one past the last. The casts
        // lose nothing because parse() refuses texts whose size does not fit in 32 bits.
        if (out) out->set_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i_));
        return out;
    }

    // Compares byte by byte so that the error names the first wrong byte: `nulx` fails at the x,
    // `nul` at the end of the text. What follows the word is not looked at here; in `nullx` the x
    // is rejected by run() or by the enclosing container.
    Result<Node> parse_ident(std::string_view word, Node value) {
        for (char expected : word) {
            if (at_end()) return error_at(i_, "EOF while parsing a value");
            if (s_[i_] != expected) return error_at(i_, "expected ident");
            ++i_;
        }
        return value;
    }

    // Works in two passes: the first walks the JSON number grammar and moves i_, the second
    // converts the bytes it covered. The grammar check has to come first because std::from_chars
    // is looser, accepting for instance leading zeros.
    Result<Node> parse_number() {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (at_end()) return error_at(i_, "EOF while parsing a value");
        if (s_[i_] == '0') {
            ++i_;
            // A leading zero must stand alone in the integer part: `0` and `0.5` pass, `01` fails
            // at the 1.
            if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return error_at(i_, "invalid number");
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return error_at(i_, "invalid number");
        }
        bool is_float = false;
        if (!at_end() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (at_end() || s_[i_] < '0' || s_[i_] > '9') return error_at(i_, "invalid number");
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end() || s_[i_] < '0' || s_[i_] > '9') return error_at(i_, "invalid number");
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        std::string_view digits = s_.substr(start, i_ - start);
        if (!is_float) {
            // The sign is cut off because from_chars does not take a minus for an unsigned type.
            // The magnitude is read as 64-bit unsigned so that the full u64 range and the lowest
            // i64 both fit.
            std::string_view magnitude = negative ? digits.substr(1) : digits;
            std::uint64_t u = 0;
            auto [p, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
            // An integer too large for 64 bits, such as 18446744073709551616, fails this test and
            // goes on to the floating point conversion below instead of being an error.
            if (ec == std::errc() && p == magnitude.data() + magnitude.size()) {
                // Non-negative integers become UInt nodes however small they are; NegInt is made
                // just for values below zero. The integer readers in reader.cpp depend on this
                // split.
                if (!negative) return Node::uint(u);
                // -0 and magnitudes beyond the i64 range are floating point.
                if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    // The magnitude 2^63 has no positive i64 counterpart, so it can't be cast and
                    // negated like the others; -9223372036854775808 is therefore returned directly
                    // as the minimum.
                    return Node::integer(u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                             ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(u));
                }
            }
        }
        double d = 0.0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Tiny magnitudes round to zero; huge ones are out of range.
            auto e = digits.find_first_of("eE");
            bool tiny = false;
            if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-') tiny = true;
            // i_ already stands past the number, so i_ - 1 makes the error point at its last byte.
            if (!tiny) return error_at(i_ - 1, "number out of range");
            // from_chars leaves d unchanged when the result is out of range, so the zero is set
            // here with the sign of the text: `-1e-400` gives -0.0.
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(d)) {
            return error_at(i_ - 1, "number out of range");
        }
        return Node::floating(d);
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits, starting on the first, and leaves i_ after the fourth. Each
    // digit shifts the earlier ones up by four bits: `00e9` runs through 0, 0, 14 and 14 * 16 + 9
    // = 233.
    Result<unsigned> parse_hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return error_at(i_, "EOF while parsing a string");
            int h = hex_value(s_[i_]);
            if (h < 0) return error_at(i_, "invalid escape");
            v = v * 16 + static_cast<unsigned>(h);
            ++i_;
        }
        return v;
    }

    // Length of a valid UTF-8 sequence starting at i, or 0.
    std::size_t utf8_length(std::size_t i) const {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
        unsigned char c = b(i);
        // Lead bytes below 0xC2 give 0: 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1
        // could start nothing but overlong forms.
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The length test must come before the loop, which reads up to byte i + n - 1 without a
        // bounds check of its own.
        if (n == 0 || c > 0xF4 || i + n > s_.size()) return 0;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return 0;
        // For four lead bytes the second byte has a narrower range than 0x80 to 0xBF. The later
        // bytes need no such test.
        unsigned c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 > 0x9F) return 0;   // surrogate
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;   // above U+10FFFF
        return n;
    }

    // Decodes a string whose opening quote is at i_ and leaves i_ past the closing quote. It
    // serves both values and object keys, and parse_object takes the end of the key's range from
    // i_ right after the call.
    Result<std::string> parse_string() {
        ++i_;  // opening quote
        std::string out;
        while (true) {
            if (at_end()) return error_at(i_, "EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) return error_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++i_;
                if (at_end()) return error_at(i_, "EOF while parsing a string");
                char e = s_[i_];
                // The cursor passes the escape letter before the switch, so parse_hex4 finds it on
                // the first digit, and the default case has to step back one to name the bad
                // letter.
                ++i_;
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto cp = parse_hex4();
                        if (!cp) return fail(cp.error());
                        unsigned code = *cp;
                        if (code >= 0xDC00 && code <= 0xDFFF)
                            return error_at(i_ - 1, "lone leading surrogate in hex escape");
                        if (code >= 0xD800 && code <= 0xDBFF) {
                            if (at_end()) return error_at(i_, "EOF while parsing a string");
                            if (s_[i_] != '\\') return error_at(i_, "unexpected end of hex escape");
                            ++i_;
                            if (at_end()) return error_at(i_, "EOF while parsing a string");
                            if (s_[i_] != 'u') return error_at(i_, "unexpected end of hex escape");
                            ++i_;
                            auto low = parse_hex4();
                            if (!low) return fail(low.error());
                            if (*low < 0xDC00 || *low > 0xDFFF)
                                return error_at(i_ - 1, "lone leading surrogate in hex escape");
                            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        }
                        append_utf8(out, code);
                        break;
                    }
                    default: return error_at(i_ - 1, "invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            // Multi-byte sequences are checked and then copied whole, so malformed raw bytes in
            // the text can't reach the decoded string.
            std::size_t n = utf8_length(i_);
            if (n == 0) return error_at(i_, "invalid unicode code point");
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }

    Result<Node> parse_array(std::size_t depth) {
        // The limit counts open containers, and scalars use none of it: with max_depth 1, `[1]`
        // passes and `[[1]]` fails at the inner bracket.
        if (depth + 1 > options_.max_depth) return error_at(i_, "recursion limit exceeded");
        ++i_;
        Node arr = Node::array();
        bool first = true;
        while (true) {
            skip_ws();
            if (at_end()) return error_at(i_, "EOF while parsing a list");
            if (s_[i_] == ']') {
                if (!first) return error_at(i_, "trailing comma");
                ++i_;
                return arr;
            }
            auto v = parse_value(depth + 1);
            if (!v) return fail(v.error());
            arr.push_back(std::move(*v));
            first = false;
            skip_ws();
            if (at_end()) return error_at(i_, "EOF while parsing a list");
            if (s_[i_] == ']') {
                ++i_;
                return arr;
            }
            if (s_[i_] != ',') return error_at(i_, "expected `,` or `]`");
            ++i_;
            // Looks past the comma before the next round, so that `[1,]` is reported as a trailing
            // comma at the bracket and `[1,` as a missing value.
            skip_ws();
            if (at_end()) return error_at(i_, "EOF while parsing a value");
            if (s_[i_] == ']') return error_at(i_, "trailing comma");
        }
    }

    Result<Node> parse_object(std::size_t depth) {
        if (depth + 1 > options_.max_depth) return error_at(i_, "recursion limit exceeded");
        ++i_;
        Node obj = Node::object();
        skip_ws();
        if (at_end()) return error_at(i_, "EOF while parsing an object");
        if (s_[i_] == '}') {
            ++i_;
            return obj;
        }
        while (true) {
            if (at_end()) return error_at(i_, "EOF while parsing a value");
            // An empty object has already returned above, so a closing brace seen here can only
            // follow a comma.
            if (s_[i_] == '}') return error_at(i_, "trailing comma");
            if (s_[i_] != '"') return error_at(i_, "key must be a string");
            std::size_t key_begin = i_;
            auto key = parse_string();
            if (!key) return fail(key.error());
            // Taken before white space is skipped, so that the gap before the colon stays out of
            // the key's range.
            std::size_t key_end = i_;
            skip_ws();
            if (at_end()) return error_at(i_, "EOF while parsing an object");
            if (s_[i_] != ':') return error_at(i_, "expected `:`");
            ++i_;
            skip_ws();
            // Members are added in text order with no check for repeated keys; match_member in
            // reader.cpp reports a field given twice.
            auto v = parse_value(depth + 1);
            if (!v) return fail(v.error());
            // The key node's range ends after its closing quote.
            obj.add_member(std::move(*key), std::move(*v), static_cast<std::uint32_t>(key_begin),
                           static_cast<std::uint32_t>(key_end));
            skip_ws();
            if (at_end()) return error_at(i_, "EOF while parsing an object");
            if (s_[i_] == '}') {
                ++i_;
                return obj;
            }
            if (s_[i_] != ',') return error_at(i_, "expected `,` or `}`");
            ++i_;
            skip_ws();
        }
    }
};

}  // namespace

Result<Document> parse(std::string_view text, const ParseOptions& options) {
    // Offsets in nodes and line_starts are 32 bits wide, so a longer text is refused before any
    // are made. This error carries no position.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
    Document doc;
    doc.length = text.size();
    // Line starts are collected before the parser runs because its errors ask the document for
    // positions. The first line starts at 0 and each further one after a newline: `a\nb` gives 0
    // and 2.
    doc.line_starts.push_back(0);
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') doc.line_starts.push_back(static_cast<std::uint32_t>(k + 1));
    Parser parser(text, options, doc);
    if (auto r = parser.run(); !r) return fail(r.error());
    return doc;
}

}  // namespace qvx::json
