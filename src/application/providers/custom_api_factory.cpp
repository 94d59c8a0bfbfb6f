/*
 * Builds providers whose requests are counted against the daily limit. The factory reads the limit
 * and binds it, with the shared counter, into a callback that it hands to the new provider.
 */
#include "application/providers/custom_api_factory.hpp"

#include "application/pipeline/provider_calls.hpp"

namespace qvx::application::providers {

std::uint32_t read_daily_api_call_limit(const SettingsSlotPtr& settings) {
    if (!settings) return 500;
    auto guard = settings->lock();
    if (!guard) return 500;
    return (**guard).safety.daily_api_call_limit;
}

infrastructure::custom_api::CountCustomApiCall custom_api_call_counter(
    std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> counter, std::uint32_t limit, std::string label) {
    // The closure shares ownership of the counter, so the counter lives as long as the callback.
    // With no counter, nothing is counted and no request is refused.
    return [counter = std::move(counter), limit, label = std::move(label)](
               std::size_t step, std::optional<std::uint32_t> iteration) -> std::optional<domain::ProviderError> {
        if (!counter) return std::nullopt;
        // Label "custom-api", step 2 and iteration 3 give "custom-api step 2 iter 3".
        std::string operation = label + " step " + std::to_string(step);
        if (iteration) operation += " iter " + std::to_string(*iteration);
        return pipeline::record_api_call(false, *counter, limit, operation);
    };
}

domain::ProviderFactory make_custom_api_factory(SettingsSlotPtr settings,
                                                std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> counter) {
    return [settings = std::move(settings), counter = std::move(counter)]() -> domain::AiProviderPtr {
        // The counter is copied, not moved, because the factory can run many times. A provider
        // keeps the limit read at its creation.
        return std::make_unique<infrastructure::custom_api::CustomApiProvider>(
            custom_api_call_counter(counter, read_daily_api_call_limit(settings), "custom-api"));
    };
}

}  // namespace qvx::application::providers
