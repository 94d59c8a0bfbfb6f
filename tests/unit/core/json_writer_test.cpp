/*
 * Pins the exact text the JSON writer gives for floats, strings and containers. The float tests
 * compare strings, then feed them back through parse to show that no bits are lost. The container
 * tests write nlohmann values in pretty and compact form, where key order comes from the type of
 * the value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/writer.hpp"

namespace qvx::json {
namespace {

TEST(JsonWriter, FloatsInShortestFormWithDecimalPoint) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {1.4, "1.4"},
        {3.5, "3.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {16000.0, "16000.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    // NaN and infinity have no JSON number form, so both come out as null.
    for (const auto& [value, text] : cases) EXPECT_EQ(format_f64(value), text) << text;
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
    // 0.1 + 0.2 needs 17 digits to survive; 1.7976931348623157e308 and 4.9e-324 are the largest
    // finite and smallest positive double.
    for (double v : {0.1 + 0.2, 1.0 / 3.0, 2.5e-300, 1.7976931348623157e308, 4.9e-324, 123456789.125}) {
        auto doc = parse(format_f64(v));
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->root.as_float(), v) << format_f64(v);
    }
}

TEST(JsonWriter, DisplayFormOfFloatsInMessages) {
    EXPECT_EQ(display_f64(16000.0), "16000.0");
    // Written in plain digits, while format_f64 already uses an exponent at 1e16.
    EXPECT_EQ(display_f64(1e20), "100000000000000000000.0");
    EXPECT_EQ(display_f64(1e-7), "0.0000001");
    EXPECT_EQ(display_f64(2.5), "2.5");
}

TEST(JsonWriter, PrettyFormSortedTwoSpaceIndentNoTrailingNewline) {
    nlohmann::json v = nlohmann::json::parse(R"({"b":[],"a":{"y":[1,2.0],"x":"q\"\\\n\u0001\u00e9"},"c":{}})");
    EXPECT_EQ(write_pretty(v),
              "{\n"
              "  \"a\": {\n"
              "    \"x\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n"
              "    \"y\": [\n"
              "      1,\n"
              "      2.0\n"
              "    ]\n"
              "  },\n"
              "  \"b\": [],\n"
              "  \"c\": {}\n"
              "}");
    EXPECT_EQ(write_compact(v), "{\"a\":{\"x\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\",\"y\":[1,2.0]},\"b\":[],\"c\":{}}");
}

TEST(JsonWriter, OrderedJsonKeepsInsertionOrderAndInvalidUtf8IsReplaced) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["z"] = 1;
    // The byte 0xFF cannot occur in UTF-8, so U+FFFD, the bytes EF BF BD, takes its place.
    v["a"] = std::string("bad\xff");
    EXPECT_EQ(write_compact(v), "{\"z\":1,\"a\":\"bad\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qvx::json
