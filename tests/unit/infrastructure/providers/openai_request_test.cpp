/*
 * Checks the JSON body and the address built for OpenAI-style chat requests. Most tests start from
 * a config that sets just the model, change one thing and look at the resulting body, so they also
 * pin the defaults. The rest call the steps directly: message parts, custom fields, parameters at
 * dotted paths, redaction for the log, and joining an endpoint with a route. Two tables hold the
 * variants, one for body settings and one for addresses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/request_body.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::CustomRequestField;
using domain::FieldTransport;
using domain::ProviderConfig;
using domain::ProviderMessage;
using domain::RequestParam;

// Sets the model and leaves the other fields at their defaults, which the tests below rely on.
ProviderConfig config_for(std::string model) {
    ProviderConfig c;
    c.model = std::move(model);
    return c;
}

std::string body_of(const ProviderConfig& config, std::vector<ProviderMessage> messages = {{"user", "Hi", "", {}, {}}}) {
    return build_openai_chat_body(messages, config).dump();
}

TEST(OpenAiChatBody, DefaultsGoOutSorted) {
    // The default nlohmann object keeps its keys sorted, so the whole body can be compared as one
    // string.
    EXPECT_EQ(body_of(config_for("gpt-4.1")),
              R"({"max_completion_tokens":8192,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4.1",)"
              R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.7})");
}

// One row of the table: change edits a fresh config for the model llama3, and check looks at the
// body built from it. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct BodyCase {
    const char* name;
    std::function<void(ProviderConfig&)> change;
    std::function<void(const nlohmann::json&)> check;
};

class OpenAiChatBodyCases : public ::testing::TestWithParam<BodyCase> {};

TEST_P(OpenAiChatBodyCases, Applies) {
    ProviderConfig c = config_for("llama3");
    GetParam().change(c);
    GetParam().check(build_openai_chat_body({{"user", "Hi", "", {}, {}}}, c));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenAiChatBodyCases,
    ::testing::Values(
        BodyCase{"StreamFalse", [](ProviderConfig& c) { c.stream = false; },
                 [](const nlohmann::json& b) {
                     // A false stream setting is still sent, but the options that go with
                     // streaming are left out.
                     EXPECT_EQ(b["stream"], false);
                     EXPECT_FALSE(b.contains("stream_options"));
                 }},
        BodyCase{"StreamSwitchedOff", [](ProviderConfig& c) { c.request_param_enabled[RequestParam::Stream] = false; },
                 [](const nlohmann::json& b) {
                     // Switching the parameter off is not the same as false: the key itself is
                     // missing, and the options go with it.
                     EXPECT_FALSE(b.contains("stream"));
                     EXPECT_FALSE(b.contains("stream_options"));
                 }},
        BodyCase{"KeepAliveZeroIsMinusOne", [](ProviderConfig& c) { c.keep_alive_minutes = 0; },
                 [](const nlohmann::json& b) { EXPECT_EQ(b["keep_alive"], -1); }},
        BodyCase{"KeepAliveMinutes", [](ProviderConfig& c) { c.keep_alive_minutes = 10; },
                 [](const nlohmann::json& b) { EXPECT_EQ(b["keep_alive"], "10m"); }},
        BodyCase{"NoKeepAlive", [](ProviderConfig&) {}, [](const nlohmann::json& b) { EXPECT_FALSE(b.contains("keep_alive")); }},
        BodyCase{"TemperatureSwitchedOff",
                 [](ProviderConfig& c) { c.request_param_enabled[RequestParam::Temperature] = false; },
                 [](const nlohmann::json& b) { EXPECT_FALSE(b.contains("temperature")); }},
        BodyCase{"NonFiniteTemperatureIsNull", [](ProviderConfig& c) { c.temperature = std::nan(""); },
                 [](const nlohmann::json& b) { EXPECT_TRUE(b["temperature"].is_null()); }},
        BodyCase{"SystemPromptFirst", [](ProviderConfig& c) { c.system_prompt = "Be brief"; },
                 [](const nlohmann::json& b) {
                     // The system prompt takes index 0 and pushes the user's message to index 1.
                     EXPECT_EQ(b["messages"][0], (nlohmann::json{{"content", "Be brief"}, {"role", "system"}}));
                     EXPECT_EQ(b["messages"][1]["content"], "Hi");
                 }},
        BodyCase{"BodyFieldReplacesParameter",
                 [](ProviderConfig& c) {
                     // The body field is trimmed and turned into the number 0.2, which takes the
                     // place of the default 0.7. The field meant for a header must leave no trace
                     // in the body.
                     c.custom_fields = {{"temperature", " 0.2 ", FieldTransport::Body, false},
                                        {"top_p", "1", FieldTransport::Header, false}};
                 },
                 [](const nlohmann::json& b) {
                     EXPECT_EQ(b["temperature"], 0.2);
                     EXPECT_FALSE(b.contains("top_p"));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiChatBody, ReasoningModelsGetNoTemperatureByDefault) {
    // The family name may follow a slash, is matched in either case, and must end the name or be
    // followed by a dot or a dash.
    for (const char* model : {"gpt-5", "gpt-5.2", "openai/o3-mini", "O1", "o4-mini-high"}) {
        EXPECT_FALSE(build_openai_chat_body({}, config_for(model)).contains("temperature")) << model;
    }
    // Near misses: o1x, gpt-50 and o30 run on after the family name without a dot or dash, and in
    // claude-o3 the family name comes after a dash instead of a slash.
    for (const char* model : {"gpt-4.1", "o1x", "gpt-50", "o30", "claude-o3"}) {
        EXPECT_TRUE(build_openai_chat_body({}, config_for(model)).contains("temperature")) << model;
    }
    ProviderConfig chosen = config_for("gpt-5");
    // An explicit switch in the config wins over the default taken from the model name.
    chosen.request_param_enabled[RequestParam::Temperature] = true;
    EXPECT_TRUE(build_openai_chat_body({}, chosen).contains("temperature"));
}

TEST(OpenAiMessages, PartsForImagesAndAudio) {
    // The blank text of the first message makes no text part, so its content holds just the image.
    // The image and audio are given as base64; the image gets a PNG data address, while the audio
    // keeps its format as a separate value.
    const auto messages = build_openai_messages({{"user", "  ", "", std::string("iVBOR"), {}},
                                                 {"user", "Listen", "wav", {}, std::string("UklGR")}});
    EXPECT_EQ(messages[0].dump(),
              R"({"content":[{"image_url":{"url":"data:image/png;base64,iVBOR"},"type":"image_url"}],"role":"user"})");
    EXPECT_EQ(messages[1].dump(),
              R"({"content":[{"text":"Listen","type":"text"},{"input_audio":{"data":"UklGR","format":"wav"},"type":"input_audio"}],"role":"user"})");
}

TEST(BodyFields, TypesTheTrimmedValue) {
    nlohmann::json body = nlohmann::json::object();
    // The words true and null are taken in any case, and numbers, arrays and objects become JSON
    // values. What does not parse stays a string: the broken array, and inf, which JSON has no
    // number for. A string keeps its outer spaces, since trimming serves just to find the type.
    // The field with a blank name is dropped.
    apply_custom_body_fields(body, {{"a", "TRUE", FieldTransport::Body, false},
                                    {"b", "42", FieldTransport::Body, false},
                                    {"c", "2.5", FieldTransport::Body, false},
                                    {"d", "[1,2]", FieldTransport::Body, false},
                                    {"e", R"({"k":"v"})", FieldTransport::Body, false},
                                    {"f", "[oops", FieldTransport::Body, false},
                                    {"g", "  spaced  ", FieldTransport::Body, false},
                                    {"h", "Null", FieldTransport::Body, false},
                                    {"i", "-7", FieldTransport::Body, false},
                                    {"j", "inf", FieldTransport::Body, false},
                                    {" ", "x", FieldTransport::Body, false}});
    EXPECT_EQ(body.dump(),
              R"({"a":true,"b":42,"c":2.5,"d":[1,2],"e":{"k":"v"},"f":"[oops","g":"  spaced  ","h":null,"i":-7,"j":"inf"})");
}

TEST(RequestParams, DottedPathsAreCreatedAndRemoved) {
    std::vector<domain::RequestParamSpec> specs = {
        {"generationConfig.temperature", std::nullopt, RequestParam::Temperature, domain::RequestParamKind::Float, true, true},
        {"generationConfig.maxOutputTokens", std::nullopt, RequestParam::MaxTokens, domain::RequestParamKind::Integer, true,
         false}};
    ProviderConfig c = config_for("gemini");
    // The body starts with a maxOutputTokens of 1. The second spec is not sent, and its old value
    // is removed as well, while the temperature is added beside it in the same object.
    nlohmann::json body = {{"generationConfig", {{"maxOutputTokens", 1}}}};
    apply_request_params(body, specs, c);
    EXPECT_EQ(body.dump(), R"({"generationConfig":{"temperature":0.7}})");
    // Here the parent of both paths is a string, so there is no object to write into, and the
    // string must survive unchanged.
    nlohmann::json blocked = {{"generationConfig", "text"}};
    apply_request_params(blocked, specs, c);
    EXPECT_EQ(blocked.dump(), R"({"generationConfig":"text"})");
}

TEST(SecretBodyFields, AreRedactedInTheLoggedCopy) {
    nlohmann::json body = {{"token", "s3cr3t"}, {"plain", "x"}};
    // Redaction edits the body in place, so it must be given a copy and not the body that is sent.
    // The last flag of a field marks it as secret; its key stays and its value is replaced.
    redact_secret_body_fields(body, {{"token", "s3cr3t", FieldTransport::Body, true}, {"plain", "x", FieldTransport::Body, false}});
    EXPECT_EQ(body.dump(), R"({"plain":"x","token":"[REDACTED]"})");
}

// One row of the address table; without an endpoint the default OpenAI address is used.
struct RouteCase {
    std::optional<std::string> endpoint;
    const char* route;
    const char* expected;
};

class OpenAiRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(OpenAiRoutes, AddTheRouteOnlyToVersionPaths) {
    auto url = openai_compat_url(GetParam().endpoint, GetParam().route);
    // The result is dereferenced below, so a refused address has to end the test here.
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, GetParam().expected);
}

// The route is added when the path ends in v and one digit, or when there is no path. Thus v4 gets
// the route, while v10 and a custom path are used as they stand. Trailing slashes are dropped
// first, so v1/ does not give a double slash.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAiRoutes,
    ::testing::Values(
        RouteCase{std::nullopt, "/chat/completions", "https://api.openai.com/v1/chat/completions"},
        RouteCase{"http://localhost:11434/v1", "/chat/completions", "http://localhost:11434/v1/chat/completions"},
        RouteCase{"https://host/openai/v1/", "/chat/completions", "https://host/openai/v1/chat/completions"},
        RouteCase{"https://open.bigmodel.cn/api/paas/v4", "/audio/transcriptions",
                  "https://open.bigmodel.cn/api/paas/v4/audio/transcriptions"},
        RouteCase{"https://host.example//", "/chat/completions", "https://host.example/chat/completions"},
        RouteCase{"https://host/custom/path", "/chat/completions", "https://host/custom/path"},
        RouteCase{"https://host/v10", "/chat/completions", "https://host/v10"}));

TEST(OpenAiRoutes, PlainHttpToAPublicHostIsRefused) {
    // Plain HTTP is accepted for localhost in the table above; this address is a public one, so
    // the same scheme is an error.
    auto url = openai_compat_url(std::string("http://203.0.113.5/v1"), kChatCompletionsRoute);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, domain::ActionErrorKind::AuthMissing);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
