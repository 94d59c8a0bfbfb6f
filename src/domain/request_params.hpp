#pragma once
// Request fields a provider accepts and the user may tune or switch off per connection,
// and the rules that decide whether and with which value each is sent.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qvx::domain {

struct ProviderConfig;

// Which value fills a request field. The order is the records' declared order.
enum class RequestParam { Model, Messages, System, Stream, StreamOptions, User, Temperature, MaxTokens, KeepAlive };

enum class RequestParamKind { Fixed, Float, Integer, Bool };

std::string_view request_param_name(RequestParam p);
std::optional<RequestParam> parse_request_param(std::string_view name);
std::string_view request_param_kind_name(RequestParamKind k);

struct RequestParamSpec {
    std::string json_path;                     // "temperature", "generationConfig.temperature", "{{temperature}}"
    std::optional<std::string> default_value;  // JSON text
    RequestParam param = RequestParam::Model;
    RequestParamKind kind = RequestParamKind::Fixed;
    bool can_disable = false;
    bool default_enabled = true;
    bool local_only = false;
    bool oauth_only = false;
    bool requires_stream = false;
};

// Editor limits of the numeric fields.
inline constexpr double kTemperatureMin = 0.0, kTemperatureMax = 2.0, kTemperatureStep = 0.1;
inline constexpr unsigned kMaxTokensMin = 1, kMaxTokensMax = 128000;
inline constexpr unsigned kKeepAliveMinutesMin = 0, kKeepAliveMinutesMax = 1440;

// The seven fields of the OpenAI-style chat body, in the order they are applied.
std::vector<RequestParamSpec> default_openai_request_params();

// Whether a parameter is on when the connection has not chosen: temperature is off for
// reasoning models (id after its last "/", lower-cased, is gpt-5, o1, o3 or o4, alone or
// followed by a character that is neither a letter nor a digit).
bool param_default_enabled_for_model(RequestParam param, bool spec_default_enabled, std::string_view model);

// Whether the parameter is sent for this connection and model. `all_specs` is the adapter's
// whole list (a requires_stream field looks for an applying stream field that is true).
bool request_param_applies(const RequestParamSpec& spec, const std::vector<RequestParamSpec>& all_specs,
                           const ProviderConfig& config);

// The value to send, or nothing.
std::optional<nlohmann::json> request_param_value(const RequestParamSpec& spec, const ProviderConfig& config);

}  // namespace qvx::domain
