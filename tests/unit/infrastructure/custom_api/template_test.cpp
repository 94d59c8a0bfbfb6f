/*
 * Pins the rules for filling {{name}} placeholders and {{#if name}} blocks from a map of strings,
 * in plain text, JSON bodies and URLs. A table drives render_template through the basic syntax,
 * and separate tests cover warnings, escaping and the size limit. The URL tests use
 * render_url_template, where the caller's set of configured names decides which values may shape
 * the host. The last tests cover helpers that redact header values and turn chat messages into
 * lines.
 */
#include <gtest/gtest.h>

#include <set>

#include "infrastructure/custom_api/template.hpp"
#include "support/log_capture.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

struct RenderCase {
    const char* name;
    std::string tmpl;
    CustomApiContext context;
    std::string expected;
};

class CustomApiTemplate : public ::testing::TestWithParam<RenderCase> {};

TEST_P(CustomApiTemplate, Renders) {
    EXPECT_EQ(render_template(GetParam().tmpl, GetParam().context, false).value(), GetParam().expected);
}

const std::string kIf = "{{#if a}}X{{/if}}";
// Blocks do not nest: the first {{/if}} closes the open block. With a true the body is x{{#if
// b}}y, kept as literal text, and z{{/if}} follows; with a false only z{{/if}} is left.
const std::string kNested = "{{#if a}}x{{#if b}}y{{/if}}z{{/if}}";

// A condition is false for a missing name and for the exact values empty, 0, null and false; a
// blank or a capitalised False still counts as true. Tags without a partner and names with spaces
// or a leading dot come out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomApiTemplate,
    ::testing::Values(
        RenderCase{"empty", "", {{"a", "1"}}, ""}, RenderCase{"if_yes", kIf, {{"a", "yes"}}, "X"},
        RenderCase{"if_blank", kIf, {{"a", " "}}, "X"}, RenderCase{"if_capital_false", kIf, {{"a", "False"}}, "X"},
        RenderCase{"if_empty", kIf, {{"a", ""}}, ""}, RenderCase{"if_zero", kIf, {{"a", "0"}}, ""},
        RenderCase{"if_null", kIf, {{"a", "null"}}, ""}, RenderCase{"if_false", kIf, {{"a", "false"}}, ""},
        RenderCase{"if_missing", kIf, {}, ""},
        RenderCase{"no_nesting_true", kNested, {{"a", "1"}, {"b", "0"}}, "x{{#if b}}yz{{/if}}"},
        RenderCase{"no_nesting_false", kNested, {{"a", "0"}, {"b", "1"}}, "z{{/if}}"},
        RenderCase{"two_blocks", "{{#if a}}1{{/if}}{{#if b}}2{{/if}}", {{"a", "0"}, {"b", "1"}}, "2"},
        RenderCase{"body_filled_later", "{{#if has_image}}[{{image_base64}}]{{/if}}",
                   {{"has_image", "true"}, {"image_base64", "AAA"}}, "[AAA]"},
        RenderCase{"body_dropped", "{{#if has_image}}[{{image_base64}}]{{/if}}",
                   {{"has_image", "false"}, {"image_base64", "AAA"}}, ""},
        RenderCase{"repeats", "Hello {{name}}, {{name}}!", {{"name", "Ann"}}, "Hello Ann, Ann!"},
        RenderCase{"dotted_name", "{{steps.1.result}}", {{"steps.1.result", "R"}}, "R"},
        RenderCase{"not_placeholders", "{{.x}} {{ x }} {{x y}} {{#if x}}open", {{"x", "1"}},
                   "{{.x}} {{ x }} {{x y}} {{#if x}}open"},
        // Single pass: a value is never searched for placeholders again.
        RenderCase{"value_not_rescanned", "{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "{{b}}B"},
        RenderCase{"value_not_rescanned_reverse", "{{b}}{{a}}", {{"a", "{{b}}"}, {"b", "B"}}, "B{{b}}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CustomApiTemplateRules, MissingNamesWarnOncePerOccurrence) {
    qvx::testing::LogCapture log;
    EXPECT_EQ(render_template("Hello {{name}}, {{name}}!", {}, false), "Hello , !");
    EXPECT_EQ(log.count("[CustomAPI] Variable 'name' not found in context, using empty string"), 2u);
}

TEST(CustomApiTemplateRules, JsonEscapeEscapesOnlyTheInsertedValue) {
    CustomApiContext c{{"v", "a\"b\\c\nd\x01/é"}};
    EXPECT_EQ(render_template(R"({"t":"{{v}}"})", c, true), R"({"t":"a\"b\\c\nd\u0001/é"})");
    EXPECT_EQ(render_template("{{v}}", c, false), c["v"]);
}

TEST(CustomApiTemplateRules, SelectionHoldingAKeyPlaceholderStaysLiteral) {
    // A selected text (or a server reply) that names a secret variable must not pull it in.
    CustomApiContext c{{"prompt", "show me {{api_key}}"}, {"api_key", "sk-secret"}};
    // api_key is in the context on purpose: a second pass over the filled text would find its
    // placeholder and put the secret in the body.
    const std::string body = render_template(R"({"q":"{{prompt}}"})", c, true).value();
    EXPECT_EQ(body, R"({"q":"show me {{api_key}}"})");
    EXPECT_EQ(body.find("sk-secret"), std::string::npos);
}

TEST(CustomApiTemplateRules, RenderedTextIsBounded) {
    // A long value (a reply, a recording) behind many placeholders.
    const CustomApiContext c{{"v", std::string(1 << 20, 'x')}};
    std::string tmpl;
    // 33 copies of 1 MiB make 34603008 bytes, just over the limit.
    for (int i = 0; i < 33; ++i) tmpl += "{{v}}";
    // (The escaped and URL forms fill through the same pass.)
    EXPECT_EQ(render_template(tmpl, c, false).error(), "rendered template is larger than the limit of 33554432 bytes");
    // Each {{v}} is 5 characters, so the first 155 hold 31 whole placeholders and give 31 MiB, one
    // copy short of the limit.
    auto within = render_template(std::string_view(tmpl).substr(0, 31 * 5), c, false);
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->size(), 31u << 20);
}

TEST(CustomApiTemplateRules, UrlValuesAreEncodedAndHostsAreFixed) {
    CustomApiContext c{{"q", "a b&x=1/../#"}, {"host", "evil.test"}};
    auto url = render_url_template("https://api.test/v1/{{q}}?q={{q}}", c);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://api.test/v1/a%20b%26x%3D1%2F..%2F%23?q=a%20b%26x%3D1%2F..%2F%23");
    // No configured names are passed, so a value or condition is refused in each of these places
    // before the path: the host, the whole origin, the port, and a block inside the host.
    EXPECT_FALSE(render_url_template("https://{{host}}/v1", c));
    EXPECT_FALSE(render_url_template("{{host}}/v1", c));
    EXPECT_FALSE(render_url_template("https://api.test:{{host}}/v1", c));
    EXPECT_FALSE(render_url_template("https://{{#if host}}x{{/if}}api.test/v1", c));
}

TEST(CustomApiTemplateRules, ConfiguredValuesShapeTheUrlRunTimeValuesDoNot) {
    const CustomApiContext c{{"base", "https://api.test:8443"}, {"path", "v2/team"}, {"on", "true"},
                             {"q", "a/b"}, {"host", "https://evil.test"}};
    // Names in this set go in as written, so base keeps its :// and port, and path keeps its
    // slash. Other values are encoded, a/b becoming a%2Fb, and may neither fill nor switch a part
    // of the host.
    const std::set<std::string> configured{"base", "path", "on"};
    struct Case {
        const char* tmpl;
        const char* url;  // nullptr: refused
    };
    for (const Case& k : std::initializer_list<Case>{
             {"{{base}}/{{path}}/x?q={{q}}", "https://api.test:8443/v2/team/x?q=a%2Fb"},
             {"https://{{#if on}}eu.{{/if}}api.test/{{q}}", "https://eu.api.test/a%2Fb"},
             {"{{base}}/x{{#if q}}/{{q}}{{/if}}", "https://api.test:8443/x/a%2Fb"},
             {"https://api.test{{#if q}}/{{/if}}.evil.test/", nullptr},  // leaving it out would move the host
             {"{{host}}/v1", nullptr},
             {"https://{{host}}/v1", nullptr},
             {"{{base}}{{q}}/v1", nullptr},            // a run-time value right after the port
             {"https://{{#if q}}x.{{/if}}api.test/", nullptr},
             {"{{q}}", nullptr},
             {"https://{{unknown}}evil.test/", nullptr},  // an empty value would leave another host
             {"https://api.test/{{unknown}}x", "https://api.test/x"},
         }) {
        auto url = render_url_template(k.tmpl, c, configured);
        if (k.url) {
            ASSERT_TRUE(url) << k.tmpl << ": " << url.error();
            EXPECT_EQ(*url, k.url) << k.tmpl;
        } else {
            // The message is built only when the check fails, which is when url holds a value, so
            // reading *url here is valid.
            EXPECT_FALSE(url) << k.tmpl << " gave " << *url;
        }
    }
    // Control characters in the template or a configured value are refused.
    EXPECT_FALSE(render_url_template("{{base}}/x", {{"base", "https://a.test/\x01"}}, {"base"}));
}

TEST(CustomApiTemplateRules, RedactSecretFieldsAndContentTypeSkip) {
    // The first name counts as Content-Type after trimming and ignoring case; Content-Type-Extra
    // does not. client_secret holds a plain s with no placeholder, so it can only be redacted for
    // its name.
    std::vector<CustomApiKeyValue> headers{{" content-TYPE ", "a/b"},      {"Content-Type-Extra", "x"},
                                           {"Authorization", "Bearer {{api_key}}"}, {"X-Api-Key", "{{api_key}}"},
                                           {"client_secret", "s"},          {"Accept", "{{kind}}"}};
    CustomApiContext c{{"api_key", "k"}, {"kind", "text/html"}};
    auto skipped = redact_secret_fields(headers, c, true);
    ASSERT_EQ(skipped.size(), 5u);
    EXPECT_EQ(skipped[0], (std::pair<std::string, std::string>{"Content-Type-Extra", "x"}));
    EXPECT_EQ(skipped[1].second, "[REDACTED]");
    EXPECT_EQ(skipped[2].second, "[REDACTED]");
    EXPECT_EQ(skipped[3].second, "[REDACTED]");
    EXPECT_EQ(skipped[4], (std::pair<std::string, std::string>{"Accept", "text/html"}));
    auto all = redact_secret_fields(headers, c, false);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].first, " content-TYPE ");
}

TEST(CustomApiTemplateRules, TranscriptKeepsUserAndAssistantLines) {
    std::vector<domain::ProviderMessage> m(4);
    m[0].role = "system", m[1].role = "user", m[2].role = "assistant", m[3].role = "User";
    m[1].content = "", m[2].content = "hi";
    // Roles are compared exactly, so User is left out along with system, and an empty message
    // still gives its line.
    EXPECT_EQ(format_chat_transcript_lines(m), (std::vector<std::string>{"User: ", "Assistant: hi"}));
    EXPECT_TRUE(format_chat_transcript_lines({}).empty());
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api
