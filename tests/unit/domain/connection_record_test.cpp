/*
 * Reads connection definitions and whole catalogs from JSON text, then checks the fields, the
 * exact error messages and what the two writers produce. connection_to_ordered_json gives the
 * stored key order and connection_to_json_value gives a form sorted by name. Single records go
 * through read_text and read_error, which drops the position from a message, while catalog reads
 * keep it. The last test also passes a copied list to the scrubber, which hands secret values to a
 * callback.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"
#include "domain/connection_definition.hpp"
#include "record_test_support.hpp"

namespace qvx::domain {
namespace {

using testing::read_error;
using testing::read_text;

// Joins the top-level keys with commas in iteration order. ordered_json iterates in insertion
// order, so comparing the result checks the order of writing as well as which keys are present.
std::string keys_of(const nlohmann::ordered_json& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
}

TEST(ConnectionRecord, MinimalConnectionWritesSevenKeysInOrder) {
    // With no connection_id in the input the reader supplies one of 36 characters. Its value is
    // not fixed, so the expected text further down is built around c->connection_id.
    auto c = read_text<ConnectionDefinition>(R"({"provider_id":"openai","capabilities":["llm"],"model_id":"m"})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->connection_id.size(), 36u);
    EXPECT_EQ(c->auth_method, AuthMethod::ApiKey);
    auto j = connection_to_ordered_json(*c);
    EXPECT_EQ(keys_of(j), "connection_id,display_name,provider_id,capabilities,model_id,default_for,auth_method");
    EXPECT_EQ(json::write_compact(j),
              R"({"connection_id":")" + c->connection_id +
                  R"(","display_name":"","provider_id":"openai","capabilities":["llm"],"model_id":"m",)"
                  R"("default_for":[],"auth_method":"api_key"})");
}

TEST(ConnectionRecord, OptionalMembersAreLeftOutWhenAbsent) {
    // Every optional text given as null reads as absent, and absent members are not written.
    auto c = read_text<ConnectionDefinition>(
        R"({"connection_id":"c","provider_id":"p","capabilities":[],"model_id":"m","parent_id":null,)"
        R"("endpoint_url":null,"token_url":null,"api_version":null,"api_format":null,"system_prompt":null,)"
        R"("system_prompt_transcribe":null,"system_prompt_promptbar":null,"system_prompt_chat":null,)"
        R"("transcription_hint":null,"temperature":null,"custom_api_config":null,"custom_fields":[],)"
        R"("request_param_enabled":{},"pinned":true})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(keys_of(connection_to_ordered_json(*c)),
              "connection_id,display_name,provider_id,capabilities,model_id,default_for,auth_method");

    // The fields are set in a different order from the one expected below: the writer's own order
    // decides, which puts endpoint_url before auth_method and the other two after it.
    c->system_prompt_chat = "chat";
    c->temperature = 1;
    c->endpoint_url = "https://x";
    auto j = connection_to_ordered_json(*c);
    EXPECT_EQ(keys_of(j), "connection_id,display_name,provider_id,capabilities,model_id,default_for,endpoint_url,"
                          "auth_method,system_prompt_chat,temperature");
    // The temperature was assigned the integer 1 but is written as 1.0, so it stays a floating
    // point number in the file.
    EXPECT_NE(json::write_compact(j).find(R"("temperature":1.0)"), std::string::npos);
    // The value form of replies is sorted by name.
    auto value = json::write_compact(connection_to_json_value(*c));
    // rfind with position 0 can match only at the start of the string, so this is a prefix test,
    // and the comparison with 0 means the text begins with these keys.
    EXPECT_EQ(value.rfind(R"({"auth_method":"api_key","capabilities":[],"connection_id":"c",)", 0), 0u) << value;
}

TEST(ConnectionRecord, RequestParamsAreWrittenInParameterOrder) {
    // stream appears twice here, first false and then true. Inside this map the later value wins
    // instead of raising a duplicate field error, unlike a repeated key of the record itself. The
    // output order is that of the parameter list in the error text below, not that of the input.
    auto c = read_text<ConnectionDefinition>(
        R"({"provider_id":"p","capabilities":["llm"],"model_id":"m",)"
        R"("request_param_enabled":{"keep_alive":true,"stream":false,"model":true,"temperature":true,"stream":true}})");
    ASSERT_TRUE(c) << c.error();
    auto j = connection_to_ordered_json(*c);
    EXPECT_EQ(json::write_compact(j["request_param_enabled"]),
              R"({"model":true,"stream":true,"temperature":true,"keep_alive":true})");
    // The map's keys are a closed set, so one unknown parameter name fails the whole record.
    EXPECT_EQ(read_error<ConnectionDefinition>(
                  R"({"provider_id":"p","capabilities":[],"model_id":"m","request_param_enabled":{"top_p":true}})"),
              "unknown variant `top_p`, expected one of `model`, `messages`, `system`, `stream`, `stream_options`, "
              "`user`, `temperature`, `max_tokens`, `keep_alive`");
}

TEST(ConnectionRecord, AudioModeIsLenientForTextsOnly) {
    const std::string base = R"("provider_id":"p","capabilities":["stt"],"model_id":"m")";
    // An unrecognised text does not fail the read but falls back to transcribe. Matching is
    // case-sensitive, so "Instruct" falls back too, while "answer" is accepted as another spelling
    // of instruct. Null leaves the member absent, which the loop shows as <absent>.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("answer")", "instruct"},  {R"("instruct")", "instruct"},   {R"("translate")", "transcribe"},
        {R"("Instruct")", "transcribe"}, {R"("")", "transcribe"},     {R"("transcribe")", "transcribe"},
        {"null", "<absent>"},
    };
    for (const auto& [value, expected] : cases) {
        auto c = read_text<ConnectionDefinition>("{" + base + R"(,"audio_mode":)" + value + "}");
        ASSERT_TRUE(c) << value << ": " << c.error();
        auto j = connection_to_ordered_json(*c);
        EXPECT_EQ(j.contains("audio_mode") ? j["audio_mode"].get<std::string>() : "<absent>", expected) << value;
    }
    // The leniency covers strings only: a number in this place is a type error and fails the read.
    EXPECT_EQ(read_error<ConnectionDefinition>("{" + base + R"(,"audio_mode":1})"),
              "invalid type: integer `1`, expected a string");
}

TEST(ConnectionRecord, ReadingErrors) {
    // When several required keys are missing, one is named: with only capabilities given, the
    // message is about provider_id, not model_id. For an unsigned field, -1 is an invalid value
    // but 1.5 an invalid type. In the array form the reported length is the number of elements
    // supplied, 2 and 4 here, against the 25 of the full record.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"provider_id":"p","capabilities":[]})", "missing field `model_id`"},
        {R"({"capabilities":[]})", "missing field `provider_id`"},
        {R"({"provider_id":"p","capabilities":["audio"],"model_id":"m"})",
         "unknown variant `audio`, expected one of `stt`, `llm`, `vision`, `tts`, `sts`"},
        {R"({"provider_id":"p","provider_id":"q","capabilities":[],"model_id":"m"})",
         "duplicate field `provider_id`"},
        {R"({"provider_id":"p","capabilities":[],"model_id":"m","auth_method":null})",
         "expected value"},
        {R"({"provider_id":"p","capabilities":[],"model_id":"m","auth_method":"basic"})",
         "unknown variant `basic`, expected one of `api_key`, `oauth2`, `none`"},
        {R"({"provider_id":"p","capabilities":[],"model_id":"m","custom_fields":[{"name":"n"}]})",
         "missing field `transport`"},
        {R"({"provider_id":"p","capabilities":[],"model_id":"m","max_completion_tokens":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"provider_id":"p","capabilities":[],"model_id":"m","max_completion_tokens":1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"(["id","name"])", "invalid length 2, expected struct ConnectionDefinition with 25 elements"},
        {R"(["id","name","p",[]])",
         "invalid length 4, expected struct ConnectionDefinition with 25 elements"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_error<ConnectionDefinition>(text), expected) << text;

    // Covers accepted variations: a repeated capability is kept twice, an enum may be written as
    // an object with one key and a null value, and a custom field may be an object or an array.
    // The fields left out, value in the first and is_secret in both, become empty text and false.
    auto c = read_text<ConnectionDefinition>(
        R"({"provider_id":"p","capabilities":["llm","llm"],"model_id":"m","auth_method":{"oauth2":null},)"
        R"("custom_fields":[{"name":"h","transport":"header"},["q","v","query"]]})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->capabilities, (std::vector<Capability>{Capability::Llm, Capability::Llm}));
    EXPECT_EQ(c->auth_method, AuthMethod::OAuth2);
    EXPECT_EQ(c->custom_fields[0], (CustomRequestField{"h", "", FieldTransport::Header, false}));
    EXPECT_EQ(c->custom_fields[1], (CustomRequestField{"q", "v", FieldTransport::Query, false}));
}

TEST(ConnectionRecord, CatalogRootAndRoundTrip) {
    // Blanks around the root are allowed, and an empty object is a complete catalog with version 1
    // and no connections required.
    auto empty = read_connection_catalog(" {} ");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->catalog_version, 1);
    // Columns count from 1: the object fills columns 1 to 18, a blank is 19, and the stray x is
    // 20. In the next check null fills columns 20 to 23, so a wrong type is reported at the last
    // character of the value.
    EXPECT_EQ(read_connection_catalog(R"({"connections":[]} x)").error(), "trailing characters at line 1 column 20");
    EXPECT_EQ(read_connection_catalog(R"({"catalog_version":null})").error(),
              "invalid type: null, expected i32 at line 1 column 23");

    // Uses values that are easily lost, such as false for stream and 0 for keep_alive_minutes.
    // They have to survive writing and reading again for the final comparison to hold, whereas the
    // unknown key x is ignored.
    auto catalog = read_connection_catalog(
        R"({"catalog_version":3,"x":0,"connections":[{"connection_id":"a","provider_id":"custom_api",)"
        R"("capabilities":["llm"],"model_id":"m","custom_api_config":{"version":1,"steps":[]},"stream":false,)"
        R"("keep_alive_minutes":0,"temperature":0.5,"default_for":["llm"]}]})");
    ASSERT_TRUE(catalog) << catalog.error();
    auto text = json::write_pretty(connection_catalog_to_json(*catalog));
    EXPECT_EQ(text.rfind("{\n  \"catalog_version\": 3,\n  \"connections\": [\n    {\n      \"connection_id\": \"a\",", 0),
              0u)
        << text;
    auto again = read_connection_catalog(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *catalog);
}

TEST(ConnectionRecord, SecretFieldValuesNeverLeaveInWritersAndAreScrubbedOnRead) {
    auto c = read_text<ConnectionDefinition>(
        R"({"connection_id":"c1","provider_id":"p","capabilities":["llm"],"model_id":"m","custom_fields":[)"
        R"({"name":"X-Token","value":"s3cret","transport":"header","is_secret":true},)"
        R"({"name":"region","value":"eu","transport":"query"}]})");
    ASSERT_TRUE(c) << c.error();
    // The record in memory still holds the secret at this point, as the scrub below shows by
    // passing it on. Both writers therefore have to leave it out themselves and cannot rely on an
    // earlier scrub.
    EXPECT_EQ(json::write_compact(connection_to_json_value(*c)).find("s3cret"), std::string::npos);
    EXPECT_EQ(json::write_compact(connection_to_ordered_json(*c)).find("s3cret"), std::string::npos);

    std::vector<std::tuple<std::string, std::string, std::string>> stored;
    std::vector<ConnectionDefinition> list{*c};
    // The callback receives the connection id, field name and value, and returning true reports
    // the value as stored. The scrubber then counts it in moved and empties the field in list. The
    // region field is not marked secret, so it is neither passed on nor changed.
    auto scrub = scrub_secret_custom_fields(list, [&](const std::string& id, const std::string& name,
                                                        const std::string& value) {
        stored.emplace_back(id, name, value);
        return true;
    });
    EXPECT_EQ(scrub.moved, 1u);
    EXPECT_EQ(scrub.held, 0u);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], std::make_tuple(std::string("c1"), std::string("X-Token"), std::string("s3cret")));
    EXPECT_EQ(list[0].custom_fields[0].value, "");
    EXPECT_EQ(list[0].custom_fields[1].value, "eu");
}

}  // namespace
}  // namespace qvx::domain
