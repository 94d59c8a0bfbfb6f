/*
 * Checks the JSON parser and the typed reader built on it. parse() gives a document whose nodes
 * keep duplicates and source positions; to_value_form() turns them into a tree with sorted, unique
 * keys. The reader works on either form, and its messages name a line and column only when it was
 * made from a document. Because error texts are compared in full, columns and wording are part of
 * what these tests fix.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"

namespace qvx::json {
namespace {

struct Lang {
    std::string code;
    std::string name;
};
// The order of this table matters twice: it assigns array elements to members, and it decides
// which missing field is reported first.
constexpr std::array<Field<Lang>, 2> kLangFields{field<&Lang::code>("code", kRequired),
                                                 field<&Lang::name>("name", kRequired)};

// The name passed to read_struct is the one that appears in messages such as "expected struct
// Lang".
Result<Lang> read_lang(const Reader& r, const Node& n) {
    Lang out;
    if (auto res = read_struct(r, n, "Lang", std::span<const Field<Lang>>(kLangFields), out); !res)
        return fail(res.error());
    return out;
}

Node value_of(std::string_view text) {
    auto doc = parse(text);
    EXPECT_TRUE(doc) << text << ": " << doc.error();
    return to_value_form(doc->root);
}

TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
    // Columns count from 1 and usually point at the offending character. At the end of the input
    // they give the last character read, so "nul" reports 3, and a line with nothing read yet
    // gives column 0, as after the newline in the unfinished object.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"{\n", "EOF while parsing an object at line 2 column 0"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    };
    for (const auto& [text, message] : cases) {
        auto doc = parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error(), message) << text;
    }
}

TEST(JsonParse, DepthLimitAllows127LevelsAndRefusesThe128th) {
    // Builds n opening brackets followed by n closing ones. With 128 levels the limit is hit at
    // the last opening bracket, hence column 128 in the message.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, KeepsTheThreeNumberFormsApart) {
    // The first two numbers are 2^64 - 1, the largest unsigned value, and 2^64, which no longer
    // fits and becomes a float. The third is -2^63, the lowest signed 64-bit value, and stays an
    // integer.
    auto doc = parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, -0, 2, 2.0, \"\\ud83d\\ude00\"]");
    ASSERT_TRUE(doc) << doc.error();
    const Node& a = doc->root;
    EXPECT_EQ(a.at(0).kind(), Kind::UInt);
    EXPECT_EQ(a.at(1).kind(), Kind::Float);
    EXPECT_EQ(a.at(2).kind(), Kind::NegInt);
    EXPECT_EQ(a.at(3).kind(), Kind::Float);  // -0 is floating point
    EXPECT_EQ(a.at(4).kind(), Kind::UInt);
    EXPECT_EQ(a.at(5).kind(), Kind::Float);
    EXPECT_EQ(a.at(6).as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, ValueFormSortsKeysAndKeepsTheLastDuplicate) {
    // The first value of "b" is replaced by 3 and the keys are sorted, so "a" comes first although
    // it was written second.
    Node v = value_of(R"({"b":1,"a":2,"b":3})");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.key(0), "a");
    EXPECT_EQ(v.key(1), "b");
    EXPECT_EQ(v.value(1).as_uint(), 3u);
}

TEST(JsonReader, ValueKindErrors) {
    using Check = std::function<Result<void>(const Reader&, const Node&)>;
    // The read functions return different value types. This wrapper drops the value and keeps only
    // success or the error text, so that all of them fit into one table.
    auto as = [](auto fn) -> Check {
        return [fn](const Reader& r, const Node& n) -> Result<void> {
            auto v = fn(r, n);
            if (!v) return fail(v.error());
            return ok();
        };
    };
    struct Case {
        std::string text;
        Check check;
        std::string message;  // empty: accepted
    };
    // A wrong kind is reported as "invalid type" and a number out of range as "invalid value".
    // Floats are never accepted for integers, even whole ones, and 1e3 is shown as 1000.0. The
    // other direction works: 7 is accepted as f64. Limits are tested on the first value outside,
    // and for u32 also on the last one inside, 4294967295.
    const std::vector<Case> cases = {
        {"16000.0", as(read_u32), "invalid type: floating point `16000.0`, expected u32"},
        {"1e3", as(read_u32), "invalid type: floating point `1000.0`, expected u32"},
        {"4294967296", as(read_u32), "invalid value: integer `4294967296`, expected u32"},
        {"-1", as(read_u32), "invalid value: integer `-1`, expected u32"},
        {"4294967295", as(read_u32), ""},
        {"-1", as(read_u64), "invalid value: integer `-1`, expected u64"},
        {"2147483648", as(read_i32), "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", as(read_i32), "invalid value: integer `-2147483649`, expected i32"},
        {"-3", as(read_i32), ""},
        {"null", as(read_string), "invalid type: null, expected a string"},
        {"\"true\"", as(read_bool), "invalid type: string \"true\", expected a boolean"},
        {"\"a\\\"b\\n\"", as(read_bool), "invalid type: string \"a\\\"b\\n\", expected a boolean"},
        {"[1]", as(read_bool), "invalid type: sequence, expected a boolean"},
        {"{}", as(read_f64), "invalid type: map, expected f64"},
        {"true", as(read_f64), "invalid type: boolean `true`, expected f64"},
        {"7", as(read_f64), ""},
        {"0.1", as(read_string), "invalid type: floating point `0.1`, expected a string"},
    };
    // A reader made without a document has no source positions, so the expected messages end
    // without a line and column.
    Reader value_form;
    for (const auto& c : cases) {
        auto res = c.check(value_form, value_of(c.text));
        if (c.message.empty()) {
            EXPECT_TRUE(res) << c.text << ": " << res.error();
        } else {
            ASSERT_FALSE(res) << c.text;
            EXPECT_EQ(res.error(), c.message) << c.text;
        }
    }
}

TEST(JsonReader, EnumerationForms) {
    // Two lists are needed because the wording depends on their length: two names are joined with
    // "or", three are listed after "expected one of".
    constexpr std::array<std::string_view, 3> three{"always_taskbar", "always_tray", "usually_tray"};
    constexpr std::array<std::string_view, 2> two{"background", "full"};
    Reader r;
    auto err = [&](std::string_view text, auto names, EnumStyle style) {
        // The final 1 is the fallback index. In the lenient cases "ok:1" therefore means that the
        // fallback was used, while a real match returns its own index, such as 2 for
        // "usually_tray".
        auto v = read_variant(r, value_of(text), names, style, 1);
        return v ? std::string("ok:") + std::to_string(*v) : v.error();
    };
    EXPECT_EQ(err("\"floating\"", three, EnumStyle::Strict),
              "unknown variant `floating`, expected one of `always_taskbar`, `always_tray`, `usually_tray`");
    EXPECT_EQ(err("\"Full\"", two, EnumStyle::Strict), "unknown variant `Full`, expected `background` or `full`");
    EXPECT_EQ(err(R"({"full":null})", two, EnumStyle::Strict), "ok:1");
    EXPECT_EQ(err(R"({"full":1})", two, EnumStyle::Strict), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(err("{}", two, EnumStyle::Strict), "invalid value: map, expected map with a single key");
    EXPECT_EQ(err(R"({"full":null,"background":null})", two, EnumStyle::Strict),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(err("1", two, EnumStyle::Strict), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(err("\"neon\"", three, EnumStyle::LenientName), "ok:1");
    // LenientName forgives only an unknown string; a value of the wrong kind is still an error.
    // LenientValue, tested next, accepts both.
    EXPECT_EQ(err("1", three, EnumStyle::LenientName), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(err("[1]", three, EnumStyle::LenientValue), "ok:1");
    EXPECT_EQ(err("\"usually_tray\"", three, EnumStyle::LenientValue), "ok:2");
}

TEST(JsonReader, RecordsFromObjectsAndArrays) {
    Reader r;
    auto err = [&](std::string_view text) {
        auto v = read_lang(r, value_of(text));
        return v ? "ok:" + v->code + "/" + v->name : v.error();
    };
    EXPECT_EQ(err(R"({"name":"German","code":"de","extra":{"x":[]}})"), "ok:de/German");
    // Array elements are matched by position, so the code has to come first, unlike in the object
    // above.
    EXPECT_EQ(err(R"(["en","English"])"), "ok:en/English");
    EXPECT_EQ(err(R"({})"), "missing field `code`");
    EXPECT_EQ(err(R"({"code":"en"})"), "missing field `name`");
    // Both fields are required, so a short array is refused with the expected count. A long one
    // gets a different message.
    EXPECT_EQ(err(R"(["en"])"), "invalid length 1, expected struct Lang with 2 elements");
    EXPECT_EQ(err(R"(["en","English","x"])"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(err(R"("en")"), "invalid type: string \"en\", expected struct Lang");
}

TEST(JsonReader, TextFormReportsDuplicatesAndPositions) {
    // Reads the parsed root directly, without the value form, since that would remove the
    // duplicate keys and the positions under test.
    auto err = [](std::string_view text) {
        auto doc = parse(text);
        EXPECT_TRUE(doc) << doc.error();
        Reader r(*doc);
        auto v = read_lang(r, doc->root);
        return v ? std::string("ok") : v.error();
    };
    EXPECT_EQ(err("{\"code\": \"en\",\n \"name\": 5}"), "invalid type: integer `5`, expected a string at line 2 column 10");
    // Column 18 is the closing quote of the second "code" key, so the duplicate is reported before
    // its value is read.
    EXPECT_EQ(err(R"({"code":"a","code":"b","name":"x"})"), "duplicate field `code` at line 1 column 18");
    // A missing field can only be known once the object ends, so the position is that of the
    // closing brace.
    EXPECT_EQ(err(R"({"code":"a"})"), "missing field `name` at line 1 column 12");
    // For a sequence the column is the one just before the opening bracket, here the colon at 8.
    EXPECT_EQ(err(R"({"code":[],"name":"x"})"), "invalid type: sequence, expected a string at line 1 column 8");
    // In text form the surplus element is reported where it starts, at column 10, and as trailing
    // characters, not as the invalid length that the value form gives.
    EXPECT_EQ(err(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
}

}  // namespace
}  // namespace qvx::json
