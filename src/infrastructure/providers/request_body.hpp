#pragma once
// What a connection adds to a JSON request body: the request parameters of its preset and
// its own body fields; and the copy of a body that may be logged.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/ai_provider.hpp"

namespace qvx::infrastructure::providers {

// Sets the body fields (name and value non-blank) on a JSON object body, typing the
// trimmed value: true/false, null (any case), integer, finite number, a JSON array or
// object text, else the value as stored.
void apply_custom_body_fields(nlohmann::json& body, const std::vector<domain::CustomRequestField>& fields);

// For each parameter in order: writes its value at its dotted path when it applies and has a
// value; removes the member at that path when it does not apply.
void apply_request_params(nlohmann::json& body, const std::vector<domain::RequestParamSpec>& specs,
                          const domain::ProviderConfig& config);

// On a copy for the log: members named by secret body fields become "[REDACTED]".
void redact_secret_body_fields(nlohmann::json& body, const std::vector<domain::CustomRequestField>& fields);

// The typed JSON value of one body field (exposed for the request-field editor's preview).
nlohmann::json typed_body_value(const std::string& value);

}  // namespace qvx::infrastructure::providers
