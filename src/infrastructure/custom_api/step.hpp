#pragma once
#include <set>
// One HTTP step of a custom API program: render, guard, authenticate, send (following
// redirects by hand), check the response, collect a stream, extract into variables.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/custom_api/config.hpp"
#include "infrastructure/custom_api/template.hpp"
#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::custom_api {

inline constexpr std::size_t kMaxStepResponseBytes = 10'485'760;
inline constexpr std::size_t kMaxStepRedirects = 3;
inline constexpr std::chrono::seconds kDefaultStepTimeout{30};

// What a run lends each step: the client settings (300 s total), the clock that bounds
// each step, and the run's cancellation flag.
struct StepHttp {
    providers::HttpClientOptions client;
    std::shared_ptr<Clock> clock = shared_default_clock();
    domain::CancelFlag cancel;
    // The variables whose values the user wrote into the configuration: only these may
    // give a step URL its scheme, host and port, and they go into the URL as written.
    std::set<std::string> configured_variables;
};

struct StepResponse {
    long status = 0;
    std::string body;  // decoded as UTF-8, invalid sequences replaced
};

// Marks the ProviderError of a step that ran out of its time (detail field).
inline constexpr const char* kStepTimedOut = "custom-api-step-timeout";

// Whether a step sends its own Content-Type (so the configured ones are left out).
bool custom_api_body_kind(const CustomApiStep& step);

// Runs step `n` (1-based) within `time_limit`; on a 2xx writes steps.n.* extractions.
domain::ProviderResult<StepResponse> run_custom_api_step(const CustomApiStep& step, std::size_t n,
                                                         const StepHttp& http, CustomApiContext& variables,
                                                         std::chrono::milliseconds time_limit);

// Writes steps.n.<variable> for every extraction of the step from its 2xx reply (`reply`
// the decoded body, `response` the headers): a header, the status, or the value at a JSON
// path of the body (of the text the event stream collects when the step has a stream path).
void extract_step_variables(const CustomApiStep& step, std::size_t n, const StepResponse& reply,
                            const providers::HttpResponse& response, CustomApiContext& variables);

// "Step {n} '{name}' timed out after {s}s", with " (loop iteration {k})" in a loop.
domain::ProviderError custom_api_step_timeout_error(const CustomApiStep& step, std::size_t n, std::uint64_t seconds,
                                                    std::optional<std::uint32_t> loop_iteration);

// The value at a dotted path with bracketed indexes ("choices[0].message.content");
// nothing for a missing member, an index past the end, or null.
std::optional<nlohmann::json> lookup_json_path(const nlohmann::json& document, std::string_view path);

// The step's time limit: timeout_secs, or 30 s.
std::uint64_t step_timeout_seconds(const CustomApiStep& step);

}  // namespace qvx::infrastructure::custom_api
