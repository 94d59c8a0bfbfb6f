/*
 * Checks that configs survive export and import as JSON and YAML, and that import refuses bad
 * input with the exact reply text. with_steps builds configs full of values that are awkward to
 * quote, while the yaml_ and alias helpers build raw documents for the error table and the limit
 * tests. Import restricts the number of steps and the growth through YAML aliases; export accepts
 * any step count but blanks vault values.
 */
#include <gtest/gtest.h>

#include "infrastructure/custom_api/import_export.hpp"
#include "infrastructure/custom_api/yaml.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

// The guard is a member so that it lives from before the test body until after it; the expected
// replies are literal English text.
class CustomApiImportExport : public ::testing::Test {
protected:
    qvx::test::EnglishLocaleGuard english_;
};

// Cycles through three step patterns, so a count of 1 gives just the default step, 2 adds the rich
// one and 3 the query one; step 4 is the default again. The default config must have at least one
// step to copy from.
CustomApiConfig with_steps(std::size_t count) {
    CustomApiConfig c = default_custom_api_config();
    CustomApiStep rich = c.steps[0];
    rich.name = "Rich: step #2";
    rich.method = CustomApiHttpMethod::Get;
    rich.auth = CustomApiAuth{{CustomApiAuthType::Kind::ApiKeyHeader, "X-Key"}, "{{api_key}}"};
    rich.body.reset();
    rich.body_content_type.reset();
    rich.on_error = CustomApiOnError::Continue;
    rich.timeout_secs = 12;
    rich.condition = "{{#if has_image}}yes{{/if}}";
    rich.loop_config = CustomApiLoopConfig{40, "true", ResultMode::Append};
    rich.multipart_parts = std::vector<CustomApiMultipartPart>{
        {"file", "{{audio_base64}}", CustomApiMultipartPartType::File, "a.wav", "audio/wav"},
        {"n", "123", CustomApiMultipartPartType::Text, std::nullopt, std::nullopt}};
    CustomApiStep query = c.steps[0];
    query.auth = CustomApiAuth{{CustomApiAuthType::Kind::ApiKeyQuery, "key"}, "null"};
    // Strings that change meaning in YAML unless quoted or written as a block: empty, several
    // lines with a final newline, a number and a boolean word. The credential above does the same
    // with null.
    query.headers = {{"Accept", ""}, {"X-Note", "line one\nline two\n"}, {"X-Num", "0.5"}, {"X-Bool", "yes"}};
    query.stream_path = "choices[0].delta.content";
    c.variables.push_back({"~", CustomApiVariableSource::Config, "null", "true"});
    // The array copies the steps, so it must be filled before clear() empties the vector.
    const CustomApiStep pattern[] = {c.steps[0], rich, query};
    c.steps.clear();
    for (std::size_t i = 0; i < count; ++i) c.steps.push_back(pattern[i % 3]);
    return c;
}

// Ten is the largest count import accepts. None of these variables has the vault source; export
// would blank its value and the configs would no longer be equal.
TEST_F(CustomApiImportExport, RoundTripsInBothFormsForOneToTenSteps) {
    for (std::size_t n = 1; n <= 10; ++n) {
        const CustomApiConfig config = with_steps(n);
        for (const char* format : {"json", "yaml"}) {
            auto text = serialize_custom_api_config(config, format);
            ASSERT_TRUE(text) << text.error();
            auto back = import_custom_api_config(*text, format);
            ASSERT_TRUE(back) << format << " " << n << ": " << back.error() << "\n" << *text;
            EXPECT_EQ(*back, config) << format << " " << n << "\n" << *text;
        }
    }
}

TEST_F(CustomApiImportExport, DefaultConfigYamlForm) {
    auto text = write_custom_api_config_yaml(default_custom_api_config());
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("- name: api_key\n  source: builtin\n  default_value: null\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("source: config"), std::string::npos);
    // The credential needs its quotes, because a plain value starting with a brace would be read
    // as a YAML flow mapping.
    EXPECT_NE(text->find("    auth_type: bearer\n    credential: '{{api_key}}'\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("  body: |-\n    {\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("- name: Chat Completion"), std::string::npos);
    // rfind with position 0 can match at the very start alone, so this says that the text does not
    // open with a document marker.
    EXPECT_EQ(text->rfind("---", 0), std::string::npos);
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(*read_custom_api_config_yaml(*text), default_custom_api_config());
}

struct FormatCase {
    const char* name;
    std::string content;
    std::string format;
    std::string message;  // expected whole text, or prefix when it ends with "*"
};

// Uses WithParamInterface because the fixture already derives from ::testing::Test; TestWithParam
// would bring in that base a second time.
class CustomApiImportErrors : public CustomApiImportExport, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CustomApiImportErrors, ReplyText) {
    auto result = import_custom_api_config(GetParam().content, GetParam().format);
    ASSERT_FALSE(result);
    std::string expected = GetParam().message;
    // The empty check must come first, since back() on an empty string is undefined.
    if (!expected.empty() && expected.back() == '*') {
        expected.pop_back();
        EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
    } else {
        EXPECT_EQ(result.error(), expected);
    }
}

std::string yaml_steps(std::size_t count) {
    std::string out = "version: 1\nvariables: []\nresult_from: r\nsteps:\n";
    for (std::size_t i = 0; i < count; ++i) out += "- {name: s, method: GET, url: u, headers: [], extract: []}\n";
    return out;
}

// extra is appended as is, so its lines need two spaces of indent to belong to the step and a
// newline at the end.
std::string yaml_step(const std::string& extra) {
    return "version: 1\nvariables: []\nresult_from: r\nsteps:\n- name: s\n  method: GET\n  url: u\n  headers: []\n"
           "  extract: []\n" + extra;
}

// A billion-laughs document: every level repeats the one before ten times.
std::string alias_bomb() {
    // a0 holds 10 scalars and each level multiplies that by ten, so a8 stands for 1,000,000,000
    // while the text stays tiny.
    std::string out = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 9; ++level) {
        std::string prev = "*a" + std::to_string(level - 1);
        out += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int k = 0; k < 10; ++k) out += (k ? ", " : "") + prev;
        out += "]\n";
    }
    return out + yaml_steps(1).substr(0);
}

// Format names match by exact case, and the content of capital_yaml plays no part in its reply. A
// variant with data needs a YAML tag, so the plain mapping that JSON uses is refused, and a quoted
// 30 stays a string where a number is wanted. Rows ending in a star leave out the position that
// follows the message.
INSTANTIATE_TEST_SUITE_P(
    Table, CustomApiImportErrors,
    ::testing::Values(
        FormatCase{"capital_yaml", "not read", "YAML", "Unsupported format: 'YAML'"},
        FormatCase{"yml", "", "yml", "Unsupported format: 'yml'"},
        FormatCase{"no_steps_json", R"({"version":1,"variables":[],"steps":[],"result_from":""})", "json",
                   "Config must have at least one step"},
        FormatCase{"eleven_steps", yaml_steps(11), "yaml", "Too many steps in config (11/10)"},
        FormatCase{"empty_json", "", "json", "JSON parse error: EOF while parsing a value at line 1 column 0"},
        FormatCase{"empty_yaml", "", "yaml", "YAML parse error: EOF while parsing a value"},
        FormatCase{"two_documents", yaml_steps(1) + "---\n" + yaml_steps(1), "yaml",
                   "YAML parse error: deserializing from YAML containing more than one document is not supported"},
        FormatCase{"untagged_mapping",
                   yaml_step("  auth:\n    auth_type:\n      api_key_header:\n        header_name: X\n    credential: c\n"),
                   "yaml", "YAML parse error: invalid type: map, expected a YAML tag starting with '!'*"},
        FormatCase{"quoted_number", yaml_step("  timeout_secs: \"30\"\n"), "yaml",
                   "YAML parse error: invalid type: string \"30\", expected u64*"},
        FormatCase{"lower_case_method", "version: 1\nvariables: []\nresult_from: r\nsteps:\n- {name: s, method: post, "
                                        "url: u, headers: [], extract: []}\n",
                   "yaml", "YAML parse error: unknown variant `post`*"},
        FormatCase{"alias_bomb", alias_bomb(), "yaml", "YAML parse error: repetition limit exceeded*"},
        FormatCase{"deep_yaml", "x: " + std::string(129, '[') + std::string(129, ']') + "\n" + yaml_steps(1),
                   "yaml", "YAML parse error: recursion limit exceeded*"}),
    [](const auto& info) { return std::string(info.param.name); });

// Levels b0..b<top> of a billion-laughs document, each alias of the one below ten times.
std::string alias_levels(int top) {
    std::string out = "b0: &b0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= top; ++level) {
        out += "b" + std::to_string(level) + ": &b" + std::to_string(level) + " [";
        for (int k = 0; k < 10; ++k) out += (k ? ", *b" : "*b") + std::to_string(level - 1);
        out += "]\n";
    }
    return out;
}

// Yields at least one scalar, even for a count of 0, because the first x is written before the
// loop.
std::string plain_scalars(std::size_t count) {
    std::string out = "pad: [x";
    for (std::size_t i = 1; i < count; ++i) out += ", x";
    return out + "]\n";
}

TEST_F(CustomApiImportExport, AliasesAreSharedAndTheReplayedDocumentIsBounded) {
    // Aliases inside 126 nested anchors: every anchor used to keep its own copy of all of them.
    std::string nested = alias_levels(3) + "deep: ";
    // Each b3 stands for 10,000 scalars, so the seven aliases make 70,000. With a copy in each of
    // the 126 anchors around them, that would be 8,820,000.
    for (int i = 0; i < 126; ++i) nested += "&n" + std::to_string(i) + " [";
    nested += "*b3, *b3, *b3, *b3, *b3, *b3, *b3" + std::string(126, ']') + "\n" + plain_scalars(760) + yaml_steps(1);
    auto config = import_custom_api_config(nested, "yaml");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->steps.size(), 1u);

    // Within the repetition limit, but more than a million nodes once replayed.
    std::string wide = alias_levels(4) + "wide: [";
    for (int i = 0; i < 10; ++i) wide += i ? ", *b4" : "*b4";
    wide += "]\n" + plain_scalars(15000) + yaml_steps(1);
    auto refused = import_custom_api_config(wide, "yaml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("YAML parse error: too many values at line 6 column ", 0), 0u) << refused.error();
}

TEST_F(CustomApiImportExport, YamlReadingRules) {
    // Tagged enumeration with data, alias copy, null forms, quoted null, plain number as text.
    const std::string text =
        "version: 2\n"
        "variables:\n"
        "- {name: a, source: !config , default_value: ~, description: 'null'}\n"
        "- {name: b, source: vault, default_value: , description: 123}\n"
        "steps:\n"
        "- name: s\n  method: GET\n  url: u\n"
        "  auth:\n    auth_type: !api_key_header\n      header_name: X-Key\n    credential: c\n"
        "  headers: &h\n  - {key: A, value: b}\n  extract: []\n  timeout_secs: 30\n"
        "- {name: t, method: GET, url: u, headers: *h, extract: [], comment: dropped}\n"
        "result_from: r\n";
    auto config = import_custom_api_config(text, "yaml");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->version, 2u);
    // A tilde and a missing value both read as null, whereas the quoted word null stays text and a
    // plain 123 is taken as text because the field is a string.
    EXPECT_FALSE(config->variables[0].default_value);
    EXPECT_EQ(config->variables[0].description, "null");
    EXPECT_FALSE(config->variables[1].default_value);
    EXPECT_EQ(config->variables[1].description, "123");
    EXPECT_EQ(config->steps[0].auth->auth_type, (CustomApiAuthType{CustomApiAuthType::Kind::ApiKeyHeader, "X-Key"}));
    EXPECT_EQ(config->steps[0].timeout_secs, 30u);
    EXPECT_EQ(config->steps[1].headers, config->steps[0].headers);
}

TEST_F(CustomApiImportExport, ExportBlanksVaultValuesAndTakesAnyStepCount) {
    CustomApiConfig c = with_steps(1);
    c.variables.push_back({"token", CustomApiVariableSource::Vault, "s3cret-value", std::nullopt});
    for (const char* format : {"json", "yaml"}) {
        auto text = serialize_custom_api_config(c, format);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find("s3cret-value"), std::string::npos) << *text;
    }
    CustomApiConfig none = c, many = c;
    none.steps.clear();
    // Copies from c, not from many itself, since assign() must not be given a reference into the
    // vector it replaces. Import would refuse both 0 and 20 steps.
    many.steps.assign(20, c.steps[0]);
    EXPECT_TRUE(serialize_custom_api_config(none, "json"));
    EXPECT_TRUE(serialize_custom_api_config(many, "yaml"));
    EXPECT_EQ(serialize_custom_api_config(c, "xml").error(), "Unsupported format: 'xml'");
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api
