/*
 * Builds the request-parameter lists for presets whose field names or defaults differ from one
 * another. Each list function makes its rows with request_param_spec and returns a fresh vector,
 * so callers may change their copy. A row links a provider's own JSON path to a shared
 * RequestParam, as "max_completion_tokens" and "max_tokens" both stand for MaxTokens.
 */
#include "domain/preset_request_params.hpp"

namespace qvx::domain {

// The two adjacent flags are easy to swap: can_disable comes first, default_enabled second.
// oauth_only has no argument here and must be set on the returned row.
RequestParamSpec request_param_spec(std::string path, RequestParam param, RequestParamKind kind, bool can_disable,
                                    bool default_enabled, std::optional<std::string> default_value) {
    RequestParamSpec s;
    s.json_path = std::move(path);
    s.param = param;
    s.kind = kind;
    s.can_disable = can_disable;
    s.default_enabled = default_enabled;
    s.default_value = std::move(default_value);
    return s;
}

namespace {
using P = RequestParam;
using PK = RequestParamKind;
}  // namespace

std::vector<RequestParamSpec> azure_openai_request_params() {
    // Built apart from the list because oauth_only has to be set before the row is copied in.
    auto user = request_param_spec("user", P::User, PK::Fixed, true, true);
    user.oauth_only = true;
    return {request_param_spec("model", P::Model, PK::Fixed, false, true),
            request_param_spec("messages", P::Messages, PK::Fixed, false, true),
            request_param_spec("temperature", P::Temperature, PK::Float, true, true),
            request_param_spec("max_completion_tokens", P::MaxTokens, PK::Integer, true, true),
            request_param_spec("stream", P::Stream, PK::Bool, true, true, "false"),
            user};
}

std::vector<RequestParamSpec> anthropic_request_params() {
    // Temperature is the one row here that starts disabled, and stream defaults to "true", unlike
    // the "false" of the Azure list.
    return {request_param_spec("model", P::Model, PK::Fixed, false, true),       request_param_spec("messages", P::Messages, PK::Fixed, false, true),
            request_param_spec("system", P::System, PK::Fixed, true, true),      request_param_spec("temperature", P::Temperature, PK::Float, true, false),
            request_param_spec("max_tokens", P::MaxTokens, PK::Integer, true, true), request_param_spec("stream", P::Stream, PK::Bool, true, true, "true")};
}

std::vector<RequestParamSpec> google_request_params() {
    // Dotted paths name a member inside generationConfig. This list has no model or stream row.
    return {request_param_spec("contents", P::Messages, PK::Fixed, false, true),
            request_param_spec("system_instruction", P::System, PK::Fixed, true, true),
            request_param_spec("generationConfig.temperature", P::Temperature, PK::Float, true, true),
            request_param_spec("generationConfig.maxOutputTokens", P::MaxTokens, PK::Integer, true, true)};
}

std::vector<RequestParamSpec> mistral_request_params() {
    // The system prompt has no row of its own here, unlike in the Anthropic and Google lists.
    return {request_param_spec("model", P::Model, PK::Fixed, false, true), request_param_spec("messages", P::Messages, PK::Fixed, false, true),
            request_param_spec("temperature", P::Temperature, PK::Float, true, true),
            request_param_spec("max_tokens", P::MaxTokens, PK::Integer, true, true),
            request_param_spec("stream", P::Stream, PK::Bool, true, true, "true")};
}

}  // namespace qvx::domain
