/*
 * Checks how request parameter specs become views for a given model. The model name decides
 * whether temperature starts enabled, and it also serves as the default value of the model
 * parameter. The JSON form of a view leaves out members that have no value.
 */
#include <gtest/gtest.h>

#include "config/request_param_views.hpp"

namespace qvx::config {
namespace {

using domain::RequestParam;
using domain::RequestParamKind;
using domain::RequestParamSpec;

// default_enabled is true for every spec built here, so a false result in a test can only come
// from the model rule.
RequestParamSpec spec(RequestParam param, RequestParamKind kind, bool can_disable = true,
                      std::optional<std::string> default_text = std::nullopt) {
    RequestParamSpec s;
    s.param = param;
    s.kind = kind;
    s.json_path = std::string(domain::request_param_name(param));
    s.can_disable = can_disable;
    s.default_enabled = true;
    s.default_value = std::move(default_text);
    return s;
}

TEST(RequestParamViews, TemperatureIsOffByDefaultForReasoningModels) {
    auto temperature = spec(RequestParam::Temperature, RequestParamKind::Float);
    for (const char* model : {"gpt-5", "GPT-5-mini", "openai/o3-mini", "o1", "o4-mini"})
        EXPECT_FALSE(param_default_enabled_for_model(temperature, model)) << model;
    // Near misses: "o1x" and "gpt-50" begin like reasoning models, but the name must end or go on
    // with a separator such as the dash in "o4-mini".
    for (const char* model : {"gpt-4o", "o1x", "gpt-50", "o5", ""})
        EXPECT_TRUE(param_default_enabled_for_model(temperature, model)) << model;

    // A parameter that cannot be disabled stays on, even for a model that would switch it off.
    auto fixed_on = spec(RequestParam::Temperature, RequestParamKind::Float, /*can_disable=*/false);
    EXPECT_TRUE(param_default_enabled_for_model(fixed_on, "o1"));
}

TEST(RequestParamViews, DefaultsLimitsAndReplyForm) {
    // Default texts are parsed as JSON: "true" becomes a boolean, while "not json {" yields no
    // default at all. MaxTokens has no text and still gets 8192.
    std::vector<RequestParamSpec> specs{
        spec(RequestParam::Model, RequestParamKind::Fixed, false),
        spec(RequestParam::Stream, RequestParamKind::Bool, true, "true"),
        spec(RequestParam::User, RequestParamKind::Fixed, true, "not json {"),
        spec(RequestParam::MaxTokens, RequestParamKind::Integer),
    };
    auto views = build_request_param_views(specs, "gpt-4o");
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(request_param_view_to_json(views[0]).dump(),
              R"({"key":"model","json_path":"model","kind":"fixed","can_disable":false,"default_enabled":true,)"
              R"("default_value":"gpt-4o","hint_key":"hint.request_param_model","requires_stream":false})");
    EXPECT_EQ(views[1].default_value, nlohmann::json(true));
    EXPECT_EQ(views[1].value_field, "stream");
    EXPECT_FALSE(request_param_view_to_json(views[2]).contains("default_value"));
    EXPECT_EQ(request_param_view_to_json(views[3]).dump(),
              R"({"key":"max_tokens","json_path":"max_tokens","kind":"integer","can_disable":true,)"
              R"("default_enabled":true,"default_value":8192,"value_field":"max_completion_tokens",)"
              R"("min":1.0,"max":128000.0,"step":1.0,"hint_key":"hint.request_param_max_tokens","requires_stream":false})");

    // Without a model name there is nothing to offer as the model's default.
    EXPECT_FALSE(build_request_param_views(specs, "")[0].default_value);
}

}  // namespace
}  // namespace qvx::config
