#pragma once
// The request-parameter lists of the presets whose adapters do not use the OpenAI list.
// The preset table declares them and the adapters apply them, so they live here.
#include <vector>

#include "domain/request_params.hpp"

namespace qvx::domain {

// One row of a preset's list.
RequestParamSpec request_param_spec(std::string path, RequestParam param, RequestParamKind kind, bool can_disable,
                                    bool default_enabled, std::optional<std::string> default_value = std::nullopt);

std::vector<RequestParamSpec> azure_openai_request_params();
std::vector<RequestParamSpec> anthropic_request_params();
std::vector<RequestParamSpec> google_request_params();
std::vector<RequestParamSpec> mistral_request_params();  // also perplexity

}  // namespace qvx::domain
