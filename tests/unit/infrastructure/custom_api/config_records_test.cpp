/*
 * Checks reading of custom API configs from JSON text and from parsed values, the form they are
 * written back in, and the removal of vault values. config_with_step wraps one step into a full
 * document, which the tests parse and compare by field, by written text or by error message. The
 * last test takes a connection through saving, where its secret must vanish, and then through
 * building the request field, where a secret reader supplies the value again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/custom_api/config.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

const char* kStep =
    R"({"name":"S","method":"POST","url":"https://x.test/a","headers":[],"extract":[]})";

// Both arguments are pasted in unescaped, so each must already be valid JSON: step is a single
// array element, variables a whole array with its brackets.
std::string config_with_step(const std::string& step, const std::string& variables = "[]") {
    return R"({"version":1,"variables":)" + variables + R"(,"steps":[)" + step + R"(],"result_from":"steps.1.r"})";
}

TEST(CustomApiConfigRecords, MinimalStepReadsWithDefaultsAndWritesBackItsForm) {
    auto config = parse_custom_api_config_json(config_with_step(kStep));
    ASSERT_TRUE(config) << config.error();
    const auto& s = config->steps.at(0);
    EXPECT_EQ(s.on_error, CustomApiOnError::Stop);
    EXPECT_FALSE(s.timeout_secs || s.condition || s.loop_config || s.multipart_parts);
    // The exact comparison fixes the key order and two ways of writing an unset field: auth, body,
    // body_content_type and stream_path appear as null, while timeout_secs, condition, loop_config
    // and multipart_parts are left out.
    EXPECT_EQ(write_custom_api_config_compact(*config),
              R"({"version":1,"variables":[],"steps":[{"name":"S","method":"POST","url":"https://x.test/a",)"
              R"("auth":null,"headers":[],"body":null,"body_content_type":null,"extract":[],"stream_path":null,)"
              R"("on_error":"stop"}],"result_from":"steps.1.r"})");
}

TEST(CustomApiConfigRecords, RoundTripKeepsEveryFieldAndDropsUnknownKeys) {
    const std::string text = config_with_step(
        R"({"name":"S","method":"PATCH","url":"u","comment":{"any":[1,2]},)"
        R"("auth":{"auth_type":{"api_key_query":{"param_name":"key","x":1}},"credential":"{{api_key}}"},)"
        R"("headers":[{"key":"A","value":"b"}],"body":"{}","body_content_type":"text/plain",)"
        R"("extract":[{"variable_name":"v","source":"status_code","path":""}],"stream_path":"d",)"
        R"("on_error":"continue","timeout_secs":5,"condition":"{{x}}",)"
        R"("loop_config":{"max_iterations":3,"break_when":"{{y}}","result_mode":"append"},)"
        R"("multipart_parts":[{"name":"f","value":"AA==","part_type":"file","filename":"a.bin","content_type":"a/b"}]})",
        R"([{"name":"v","source":{"vault":null}}])");
    auto config = parse_custom_api_config_json(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->steps[0].auth->auth_type.kind, CustomApiAuthType::Kind::ApiKeyQuery);
    EXPECT_EQ(config->variables[0].source, CustomApiVariableSource::Vault);
    const std::string written = write_custom_api_config_pretty(*config);
    EXPECT_EQ(written.find("comment"), std::string::npos);
    auto again = parse_custom_api_config_json(written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *config);
    // nlohmann::json sorts object keys, so here the fields must be found whatever their order in
    // the written text.
    auto from_value = custom_api_config_from_value(nlohmann::json::parse(written));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *config);
}

// One row of the error table. name becomes part of the test name, so it must be unique and consist
// of letters, digits and underscores; message is the start of the expected error, without its
// position.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

class CustomApiConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CustomApiConfigErrors, ReaderNamesTheFault) {
    auto config = parse_custom_api_config_json(GetParam().text);
    ASSERT_FALSE(config);
    // Cutting the error to the length of the expected message keeps line and column out of the
    // comparison; the next check asks just that a position is present.
    EXPECT_EQ(config.error().substr(0, GetParam().message.size()), GetParam().message) << config.error();
    EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
}

// Gives depth arrays inside one another, so 3 yields [[[]]]. The enclosing config object counts as
// a level too: nested(127) makes depth 128, which is read, and nested(128) makes 129, which is
// refused.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Rows may leave steps empty, as this reader sets no minimum. The unknown key x in depth_129 shows
// that nesting is limited even in data that is dropped. short_array_form gives 8 of 14 values and
// ends before stream_path: an object may omit that field, but an array must hold its place, if
// need be with null.
INSTANTIATE_TEST_SUITE_P(
    Table, CustomApiConfigErrors,
    ::testing::Values(
        ErrorCase{"missing_variables", R"({"version":1,"steps":[],"result_from":""})", "missing field `variables`"},
        ErrorCase{"missing_headers",
                  config_with_step(R"({"name":"S","method":"GET","url":"u","extract":[]})"), "missing field `headers`"},
        ErrorCase{"duplicate_field", R"({"version":1,"version":2,"variables":[],"steps":[],"result_from":""})",
                  "duplicate field `version`"},
        ErrorCase{"lower_case_method",
                  config_with_step(R"({"name":"S","method":"post","url":"u","headers":[],"extract":[]})"),
                  "unknown variant `post`, expected one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`"},
        ErrorCase{"auth_variant_with_data_as_string",
                  config_with_step(R"({"name":"S","method":"GET","url":"u","headers":[],"extract":[],)"
                                   R"("auth":{"auth_type":"api_key_header","credential":""}})"),
                  "invalid type: unit variant, expected struct variant"},
        ErrorCase{"negative_version", R"({"version":-1,"variables":[],"steps":[],"result_from":""})",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{"version_as_string", R"({"version":"1","variables":[],"steps":[],"result_from":""})",
                  "invalid type: string \"1\", expected u32"},
        ErrorCase{"loop_without_max",
                  config_with_step(R"({"name":"S","method":"GET","url":"u","headers":[],"extract":[],)"
                                   R"("loop_config":{"result_mode":"last"}})"),
                  "missing field `max_iterations`"},
        ErrorCase{"variable_without_source", config_with_step(kStep, R"([{"name":"v"}])"), "missing field `source`"},
        ErrorCase{"depth_129", R"({"version":1,"variables":[],"steps":[],"result_from":"","x":)" + nested(128) + "}",
                  "recursion limit exceeded"},
        ErrorCase{"trailing_characters", config_with_step(kStep) + " x", "trailing characters"},
        ErrorCase{"empty_text", "", "EOF while parsing a value"},
        ErrorCase{"short_array_form",
                  config_with_step(R"(["S","GET","u",null,[],null,null,[]])"),
                  "invalid length 8, expected struct CustomApiStep with 14 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// In array form the position decides the field, so unset ones in the middle need a null. A variant
// without data may be an object with one key and a null value, which makes {"GET":null} equal to
// "GET".
TEST(CustomApiConfigRecords, ArrayFormAndSingleKeyEnumObjectsRead) {
    // Nine fields given: the five trailing defaulted ones may be left out.
    auto config = parse_custom_api_config_json(
        config_with_step(R"(["S",{"GET":null},"u",{"auth_type":{"basic":null},"credential":"a:b"},[],null,null,[],null])"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->steps[0].auth->auth_type.kind, CustomApiAuthType::Kind::Basic);
    // Depth 128 is still read.
    EXPECT_TRUE(parse_custom_api_config_json(R"({"version":1,"variables":[],"steps":[],"result_from":"","x":)" +
                                             nested(127) + "}"));
}

TEST(CustomApiConfigRecords, ValueFormEnumShapesAndNoPositions) {
    auto step_with_method = [](nlohmann::json method) {
        auto j = nlohmann::json::parse(config_with_step(kStep));
        j["steps"][0]["method"] = std::move(method);
        return custom_api_config_from_value(j);
    };
    auto number = step_with_method(5);
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: integer `5`, expected string or map");
    // nlohmann::json turns a braced list of pairs that start with strings into an object, so this
    // passes a map with two keys, not an array.
    auto two_keys = step_with_method({{"GET", nullptr}, {"PUT", nullptr}});
    ASSERT_FALSE(two_keys);
    EXPECT_EQ(two_keys.error(), "invalid value: map, expected map with a single key");
}

TEST(CustomApiConfigRecords, WithoutVaultValuesBlanksOnlyVaultDefaults) {
    CustomApiConfig c = default_custom_api_config();
    c.variables.push_back({"token", CustomApiVariableSource::Vault, "s3cret", std::nullopt});
    auto blanked = without_vault_values(c);
    EXPECT_EQ(blanked.variables[1].default_value, "gpt-5.2");
    // Index 2 is the variable added above, behind the two defaults. Its value becomes an empty
    // string, not an unset optional.
    EXPECT_EQ(blanked.variables[2].default_value, "");
    auto value = without_vault_values(nlohmann::json::parse(write_custom_api_config_compact(c)));
    EXPECT_EQ(value["variables"][2]["default_value"], "");
    EXPECT_EQ(value["variables"][1]["default_value"], "gpt-5.2");
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api

#include "application/connections/connection_provider_setup.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

TEST(CustomApiVault, FilesBlankVaultValuesAndTheRunTakesThemFromTheCredentialStore) {
    CustomApiConfig c = default_custom_api_config();
    c.variables.push_back({"token", CustomApiVariableSource::Vault, "typed-secret", std::nullopt});
    domain::ConnectionDefinition connection;
    connection.connection_id = "c1";
    connection.provider_id = "custom_api";
    connection.custom_api_config = nlohmann::json::parse(write_custom_api_config_compact(c));

    const std::string file = domain::connection_to_ordered_json(connection).dump();
    EXPECT_EQ(file.find("typed-secret"), std::string::npos) << file;
    EXPECT_EQ(domain::connection_to_json_value(connection).dump().find("typed-secret"), std::string::npos);

    // Answers for one pair of id and category. The stored text is a JSON object keyed by vault:
    // plus the variable name, and the lookup relies on that shape to match a value to its
    // variable.
    secrets::SecretReader reader = [](const std::string& id, const std::string& category) -> std::optional<std::string> {
        if (id == "c1" && category == "custom_fields") return R"({"vault:token":"from-keyring"})";
        return std::nullopt;
    };
    // Clears the typed value first, so that the value found at the end can have come from the
    // reader alone.
    connection.custom_api_config = without_vault_values(*connection.custom_api_config);
    std::vector<domain::CustomRequestField> fields;
    application::connections::add_custom_api_config_field(connection, fields,
                                             application::connections::resolve_custom_api_vault_values(reader, connection));
    ASSERT_EQ(fields.size(), 1u);
    auto program = parse_custom_api_config_json(fields[0].value);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->variables[2].default_value, "from-keyring");
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api
