/*
 * Decides, for one connection, whether a request field is sent and which JSON value it carries.
 * request_param_applies and request_param_value answer separately, so a field can apply and still
 * yield no value. The switch rules come first; a field that depends on streaming then also looks
 * up the stream field's value in the same list. Nothing here keeps state between calls.
 */
#include "domain/request_params.hpp"

#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "domain/ai_provider.hpp"

namespace qvx::domain {

namespace {
// Indexed by the numeric value of RequestParam, so the order must match the enum; reordering one
// alone would make both name lookups answer wrongly.
constexpr std::string_view kParamNames[] = {"model",       "messages", "system",      "stream",    "stream_options",
                                            "user",        "temperature", "max_tokens", "keep_alive"};

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// gpt-5, o1, o3, o4 alone or followed by a character that is neither a letter nor a digit.
bool is_reasoning_model(std::string_view model) {
    // "vendor/o3-mini" is judged as "o3-mini": the character after "o3" is a hyphen, so it
    // matches, while "gpt-50" does not match "gpt-5".
    if (auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
    std::string lower(model);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view prefix : {"gpt-5", "o1", "o3", "o4"}) {
        if (lower.size() < prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) continue;
        if (lower.size() == prefix.size() || !is_alnum(lower[prefix.size()])) return true;
    }
    return false;
}
}  // namespace

std::string_view request_param_name(RequestParam p) { return kParamNames[static_cast<int>(p)]; }

std::optional<RequestParam> parse_request_param(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(kParamNames)); ++i) {
        if (kParamNames[i] == name) return static_cast<RequestParam>(i);
    }
    return std::nullopt;
}

std::string_view request_param_kind_name(RequestParamKind k) {
    switch (k) {
        case RequestParamKind::Fixed: return "fixed";
        case RequestParamKind::Float: return "float";
        case RequestParamKind::Integer: return "integer";
        case RequestParamKind::Bool: return "bool";
    }
    return "fixed";
}

std::vector<RequestParamSpec> default_openai_request_params() {
    using P = RequestParam;
    using K = RequestParamKind;
    // The five trailing flags are can_disable, default_enabled, local_only, oauth_only and
    // requires_stream, in that order.
    return {
        {"model", std::nullopt, P::Model, K::Fixed, false, true, false, false, false},
        {"messages", std::nullopt, P::Messages, K::Fixed, false, true, false, false, false},
        {"temperature", std::nullopt, P::Temperature, K::Float, true, true, false, false, false},
        {"max_completion_tokens", std::nullopt, P::MaxTokens, K::Integer, true, true, false, false, false},
        {"stream", "true", P::Stream, K::Bool, true, true, false, false, false},
        {"stream_options", R"({"include_usage":true})", P::StreamOptions, K::Fixed, true, true, false, false, true},
        {"keep_alive", std::nullopt, P::KeepAlive, K::Integer, true, true, true, false, false},
    };
}

bool param_default_enabled_for_model(RequestParam param, bool spec_default_enabled, std::string_view model) {
    if (param == RequestParam::Temperature && is_reasoning_model(model)) return false;
    return spec_default_enabled;
}

namespace {
bool applies_without_stream_rule(const RequestParamSpec& spec, const ProviderConfig& config) {
    if (spec.oauth_only && config.auth_method != AuthMethod::OAuth2) return false;
    // A field that cannot be disabled ignores the stored choices, so a false in
    // request_param_enabled has no effect on model or messages.
    if (!spec.can_disable) return true;
    // A stored choice wins over the model rule: temperature switched on explicitly applies even
    // for a reasoning model.
    if (auto it = config.request_param_enabled.find(spec.param); it != config.request_param_enabled.end()) {
        return it->second;
    }
    return param_default_enabled_for_model(spec.param, spec.default_enabled, config.model);
}
}  // namespace

bool request_param_applies(const RequestParamSpec& spec, const std::vector<RequestParamSpec>& all_specs,
                           const ProviderConfig& config) {
    if (!applies_without_stream_rule(spec, config)) return false;
    if (!spec.requires_stream) return true;
    for (const auto& other : all_specs) {
        // Skipping stream specs that themselves require streaming keeps this check one level deep
        // instead of circular.
        if (other.param != RequestParam::Stream || other.requires_stream) continue;
        if (!applies_without_stream_rule(other, config)) continue;
        auto value = request_param_value(other, config);
        if (value && value->is_boolean() && value->get<bool>()) return true;
    }
    return false;
}

std::optional<nlohmann::json> request_param_value(const RequestParamSpec& spec, const ProviderConfig& config) {
    using K = RequestParamKind;
    if (spec.kind == K::Float || spec.kind == K::Integer) {
        switch (spec.param) {
            case RequestParam::Temperature:
                // JSON has no NaN or infinity, so those become an explicit null, which still
                // counts as a value, unlike nullopt.
                return std::isfinite(config.temperature) ? nlohmann::json(config.temperature) : nlohmann::json();
            case RequestParam::MaxTokens: return nlohmann::json(config.max_tokens);
            case RequestParam::KeepAlive:
                if (!config.keep_alive_minutes) return std::nullopt;
                // Zero minutes becomes the number -1, while 30 becomes the text "30m".
                if (*config.keep_alive_minutes == 0) return nlohmann::json(-1);
                return nlohmann::json(std::to_string(*config.keep_alive_minutes) + "m");
            default: return std::nullopt;
        }
    }
    // Without a choice in the config, stream falls through to the spec's default text, "true" in
    // the list above.
    if (spec.kind == K::Bool && spec.param == RequestParam::Stream && config.stream) {
        return nlohmann::json(*config.stream);
    }
    if (!spec.default_value) return std::nullopt;
    // Exceptions are off here, so malformed default text gives a discarded result and then no
    // value.
    auto parsed = nlohmann::json::parse(*spec.default_value, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace qvx::domain
