/*
 * Pins the exact results of the text transforms that work without a provider: regex replacement
 * and its preview command, HTML to Markdown, text to JSON, and the row splitter for delimited
 * text. A regex call returns a variant of replaced, refused or invalid, so the tests check which
 * alternative came back as well as its text. JSON is compared as a string where indentation and
 * key order matter, and parsed first where only the structure counts. Tests that compare the
 * application's own messages hold an English locale guard before the first call.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/actions/regex_preview_commands.hpp"
#include "infrastructure/transforms/markdown.hpp"
#include "infrastructure/transforms/regex_transform.hpp"
#include "infrastructure/transforms/text_to_json.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::infrastructure::transforms {
namespace {

// Uses get_if rather than std::get, so a refused or invalid outcome fails with the pattern named
// and gives an empty string instead of throwing. A row that expects an empty text still fails
// then, through the EXPECT_TRUE.
std::string replaced(std::string_view pattern, std::string_view replacement, std::string_view text) {
    auto outcome = apply_regex_transform(pattern, replacement, text);
    auto* r = std::get_if<RegexReplaced>(&outcome);
    EXPECT_TRUE(r) << pattern;
    return r ? r->text : std::string();
}

TEST(RegexTransform, Replacements) {
    struct Case {
        const char* pattern;
        const char* replacement;
        const char* text;
        const char* expected;
    };
    // In "$1st" the group number ends at the first letter, so "1" becomes "1st". "$$" gives one
    // dollar, a lone "$" stays, and a group that took no part in the match gives nothing. The
    // replacement escapes for tab, line feed and backslash are expanded, while \r stays as two
    // characters. "$" matches at every line end, "." also matches a line feed, and an empty
    // pattern returns the text unchanged.
    const std::vector<Case> cases = {
        {R"((\d+))", "$1st", "1 and 2", "1st and 2st"},
        {"a", "$$", "bab", "b$b"},
        {"a", R"(\t|\n|\\|\r)", "a", "\t|\n|\\|\\r"},
        {"(x)?a", "[$1]", "a", "[]"},
        {"(?<w>b)", "<${w}>", "abc", "a<b>c"},
        {"a", "$", "a", "$"},
        {"[ \t]+$", "", "one  \ntwo\t\nthree", "one\ntwo\nthree"},
        {"a.b", "X", "a\nb", "X"},
        {"", "ignored", "same", "same"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaced(c.pattern, c.replacement, c.text), c.expected) << c.pattern;
}

TEST(RegexTransform, CrlfTextKeepsCrlfLineBreaks) {
    EXPECT_EQ(replaced("[ \t]+$", "", "a  \r\nb \r\n"), "a\r\nb\r\n");
    // The end of a line lies before the whole CRLF pair, so "!" never lands between the carriage
    // return and the line feed.
    EXPECT_EQ(replaced("$", "!", "a\r\nb"), "a!\r\nb!");
    // The \n escape in the replacement follows the text: it becomes CRLF here because every break
    // in the text is CRLF.
    EXPECT_EQ(replaced("b", "x\\ny", "a\r\nb"), "a\r\nx\r\ny");
    // One lone line feed among CRLF breaks: the text is taken as it is.
    EXPECT_EQ(replaced("b", "x\\ny", "a\r\nb\nc"), "a\r\nx\ny\nc");
}

TEST(RegexTransform, PatternLengthIsCountedInCharacters) {
    test::EnglishLocaleGuard english;
    auto too_long = apply_regex_transform(std::string(1025, 'a'), "", "a");
    ASSERT_TRUE(std::holds_alternative<RegexRefused>(too_long));
    EXPECT_EQ(std::get<RegexRefused>(too_long).message, "Regex pattern exceeds maximum length (1024 characters)");
    EXPECT_TRUE(std::holds_alternative<RegexReplaced>(apply_regex_transform(std::string(1024, 'a'), "", "a")));
    // 600 two-byte characters make 1200 bytes, over 1024 if bytes were counted but well under it
    // in characters.
    std::string two_byte;
    for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
    EXPECT_TRUE(std::holds_alternative<RegexReplaced>(apply_regex_transform(two_byte, "", "a")));
}

TEST(RegexTransform, CatastrophicPatternFailsFastWithTheEngineError) {
    // Unbounded backtracking would take minutes here: the engine's limit ends it with its error.
    auto outcome = apply_regex_transform("(a+)+$", "", std::string(30, 'a') + "b");
    ASSERT_TRUE(std::holds_alternative<RegexInvalid>(outcome));
    EXPECT_EQ(std::get<RegexInvalid>(outcome).engine_error, "match limit exceeded");
    // A syntax error comes back as the same alternative as the exceeded match limit; RegexRefused
    // is what the overlong pattern gets.
    EXPECT_TRUE(std::holds_alternative<RegexInvalid>(apply_regex_transform("(unclosed", "", "a")));
}

TEST(RegexPreviewCommand, Errors) {
    test::EnglishLocaleGuard english;
    EXPECT_EQ(commands::actions::preview_regex_transform("", "x", "input").value(), "input");
    // The pattern is broken too, so getting the size message shows that the input size is checked
    // before the pattern is compiled. 600000 characters is the largest input that passes.
    EXPECT_EQ(commands::actions::preview_regex_transform("(", "", std::string(600001, 'a')).error(),
              "Input exceeds maximum allowed size.");
    EXPECT_TRUE(commands::actions::preview_regex_transform("a", "b", std::string(600000, 'a')).has_value());
    auto invalid = commands::actions::preview_regex_transform("(", "", "a");
    ASSERT_FALSE(invalid);
    // rfind with position 0 is a starts-with test; the engine's own wording after the prefix is
    // left open.
    EXPECT_EQ(invalid.error().rfind("Regex apply failed: ", 0), 0u);
    EXPECT_EQ(commands::actions::preview_regex_transform(std::string(1025, 'a'), "", "a").error(),
              "Regex pattern exceeds maximum length (1024 characters)");
}

TEST(HtmlToMarkdown, Cases) {
    EXPECT_EQ(html_to_markdown("<h2 class=\"x\">Title</h2><p>Some <b>bold</b> text</p>"),
              "## Title\n\nSome **bold** text");
    EXPECT_EQ(html_to_markdown("<ul><li>one</li><li> two </li></ul>"), "- one\n- two");
    // Entities are decoded in two steps: "&amp;lt;" becomes "&lt;" and then "<". The non-breaking
    // space comes out as a plain space.
    EXPECT_EQ(html_to_markdown("a&amp;lt;b&nbsp;c"), "a<b c");
    EXPECT_EQ(html_to_markdown("<script>x()</script><style>p{}</style>keep"), "keep");
    // A run of four breaks shrinks to two line feeds, which is one blank line.
    EXPECT_EQ(html_to_markdown("a<br><br><br><br>b"), "a\n\nb");
    EXPECT_EQ(html_to_markdown("<a href=\"https://e.x\">link</a> <img src=\"i.png\" alt=\"pic\"/>"),
              "[link](https://e.x) ![pic](i.png)");
    EXPECT_EQ(html_to_markdown("<code>x</code><hr>"), "`x`\n---");
}

std::string to_json(std::string_view text) {
    // The result is dereferenced only on success; a failure is recorded and reads as an empty
    // string.
    auto result = text_to_json(text);
    EXPECT_TRUE(result);
    return result ? *result : std::string();
}

TEST(TextToJson, Cases) {
    EXPECT_EQ(to_json("  "), "[]");
    // Keys come out sorted, not in input order.
    EXPECT_EQ(to_json("{\"b\":1,\"a\":2}"), "{\n  \"a\": 2,\n  \"b\": 1\n}");
    EXPECT_EQ(to_json("42"), "42");
    // INI values stay strings, so 1 becomes "1", and blanks around the equals sign are dropped.
    EXPECT_EQ(to_json("[s]\nx = 1\ny=two"), "{\n  \"s\": {\n    \"x\": \"1\",\n    \"y\": \"two\"\n  }\n}");
    // A header row gets no special treatment: it is simply the first inner array.
    EXPECT_EQ(to_json("name;age\nAnn;5"), "[\n  [\n    \"name\",\n    \"age\"\n  ],\n  [\n    \"Ann\",\n    \"5\"\n  ]\n]");
    EXPECT_EQ(nlohmann::json::parse(to_json("a,b\n\"x,y\",z")), nlohmann::json::parse(R"([["a","b"],["x,y","z"]])"));
    EXPECT_EQ(to_json("just a line"), "[\n  \"just a line\"\n]");
    // The root element's name is dropped. Attributes get an "@" prefix, and an element that has
    // both text and attributes keeps its text under "$text".
    EXPECT_EQ(nlohmann::json::parse(to_json("<r><x>1</x><y a=\"2\">t</y></r>")),
              nlohmann::json::parse(R"({"x":"1","y":{"$text":"t","@a":"2"}})"));
    // Text that starts like XML but does not parse falls back to an array of lines.
    EXPECT_EQ(nlohmann::json::parse(to_json("<not xml")), nlohmann::json::parse(R"(["<not xml"])"));
}

// Keys above the first section header are grouped under an empty section name.
TEST(TextToJson, IniLinesBeforeTheFirstSectionAreKept) {
    EXPECT_EQ(nlohmann::json::parse(to_json("top = 1\n[s]\nx = 2")),
              nlohmann::json::parse(R"({"": {"top": "1"}, "s": {"x": "2"}})"));
}

TEST(CleanXmlJson, CollapsesLoneTextMembers) {
    using nlohmann::json;
    EXPECT_EQ(clean_xml_json(json::parse(R"({"x":{"$text":1}})")), json::parse(R"({"x":1})"));
    // With a second member beside it, "$text" must stay, or "y" would have no object to live in.
    EXPECT_EQ(clean_xml_json(json::parse(R"({"x":{"$text":1,"y":2}})")), json::parse(R"({"x":{"$text":1,"y":2}})"));
}

TEST(SplitDelimitedRow, Quotes) {
    // Blanks around a field are trimmed, also outside the quotes, and a doubled quote inside
    // quotes stands for one.
    EXPECT_EQ(split_delimited_row(R"(a, "b ""q"" c" ,d)", ','), (std::vector<std::string>{"a", "b \"q\" c", "d"}));
    // An empty row is one empty field, not zero fields.
    EXPECT_EQ(split_delimited_row("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qvx::infrastructure::transforms
