#pragma once
// The custom API run: variables, the order of the steps, conditions, loops, time-outs,
// failure policy and call counting, shared by the provider and the debug run; and the
// provider itself (`CustomApiProvider`), which answers with the result variable.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/ai_provider.hpp"
#include "infrastructure/custom_api/config.hpp"
#include "infrastructure/custom_api/step.hpp"
#include "infrastructure/custom_api/template.hpp"

namespace qvx::infrastructure::custom_api {

inline constexpr std::uint32_t kMaxLoopIterations = 30;
inline constexpr std::size_t kMaxCustomApiSteps = 10;
inline constexpr const char* kCustomApiConfigField = "__custom_api_config__";

// Counts one request of step n (loop iteration k, 1-based, inside a loop) against the
// daily limit and logs it; the refusal when the limit is reached.
using CountCustomApiCall =
    std::function<std::optional<domain::ProviderError>(std::size_t step, std::optional<std::uint32_t> iteration)>;

CustomApiContext build_custom_api_variables(const std::string& prompt, const std::string& image_base64,
                                            const std::string& audio_base64, const std::string& system_prompt,
                                            const std::optional<std::string>& model, const std::string& api_key,
                                            double temperature);
void apply_custom_api_variable_defaults(CustomApiContext& variables, const std::vector<CustomApiVariable>& declared);
// The declared variables whose value in `variables` is the one the configuration gives
// (its default, or the vault entry put there), without the built-in and protected names.
std::set<std::string> configured_variable_names(const std::vector<CustomApiVariable>& declared,
                                                const CustomApiContext& variables);
// Stores steps.n.__error for on_error continue.
void record_custom_api_step_error(CustomApiContext& variables, CustomApiOnError on_error, std::size_t n,
                                  const std::string& text);

// What running one step (with its condition and loop) came to.
struct StepExecution {
    bool skipped = false;
    std::optional<StepResponse> response;       // the last successful call
    std::optional<domain::ProviderError> error;  // the kept failure
    bool limit_hit = false;                      // the daily limit refused a request
    std::optional<std::uint32_t> loop_iterations;
    // Whether the run must end here (limit, or an error with on_error stop).
    bool ends_run(const CustomApiStep& step) const {
        return limit_hit || (error && step.on_error == CustomApiOnError::Stop);
    }
};

StepExecution execute_custom_api_step(const CustomApiStep& step, std::size_t n, const StepHttp& http,
                                      CustomApiContext& variables, const CountCustomApiCall& count_call);

class CustomApiProvider final : public domain::AiProvider {
public:
    // `count_call` is asked before every request but the first of a run (the caller
    // counted that one).
    explicit CustomApiProvider(CountCustomApiCall count_call, StepHttp http = {});

    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage> messages,
                                                   const domain::ProviderConfig& config) override;
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const domain::ProviderConfig& config) override;

private:
    CountCustomApiCall count_call_;
    StepHttp http_;
};

}  // namespace qvx::infrastructure::custom_api
