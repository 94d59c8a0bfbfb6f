#pragma once
// What the connection editor shows of a provider's request parameters: one
// view per parameter with its default, its editor limits and its help key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/request_params.hpp"

namespace qvx::config {

struct RequestParamView {
    std::string key;
    std::string json_path;
    std::string kind;
    bool can_disable = false;
    bool default_enabled = true;
    std::optional<nlohmann::json> default_value;
    std::optional<std::string> value_field;
    std::optional<double> min, max, step;
    std::string hint_key;
    bool requires_stream = false;
};

// One view per parameter, in the list's order.
std::vector<RequestParamView> build_request_param_views(const std::vector<domain::RequestParamSpec>& specs,
                                                        std::string_view model);

// A parameter that cannot be switched off is always on; otherwise its
// default, except temperature for reasoning models.
bool param_default_enabled_for_model(const domain::RequestParamSpec& spec, std::string_view model);

// The value written as JSON text; none when absent or not valid JSON.
std::optional<nlohmann::json> parse_optional_param_json(const std::optional<std::string>& text);

// The view in its reply form: fields in order, absent ones left out.
nlohmann::ordered_json request_param_view_to_json(const RequestParamView& view);

}  // namespace qvx::config
