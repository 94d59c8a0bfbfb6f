#pragma once
// The debug run: a configuration run step by step with test values, one record per
// step reached (request preview, response preview, extractions, error, loop count).
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/custom_api/runner.hpp"

namespace qvx::infrastructure::custom_api {

inline constexpr std::size_t kDebugBodyPreviewChars = 2000;
inline constexpr std::size_t kDebugExtractionPreviewChars = 200;

// The list of CustomApiDebugStep records, keys in their declared order. The values of
// "vault" variables are shown as "[REDACTED]" wherever a preview would hold them.
nlohmann::ordered_json debug_custom_api_config(const CustomApiConfig& config,
                                               const std::map<std::string, std::string>& test_variables,
                                               const StepHttp& http, const CountCustomApiCall& count_call);

}  // namespace qvx::infrastructure::custom_api
