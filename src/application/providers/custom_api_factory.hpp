#pragma once
// The custom API provider of connections of the "custom_api" kind, and the counting of
// its requests (and those of the debug run) against the daily API call limit.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/custom_api/runner.hpp"

namespace qvx::application::providers {

using SettingsSlotPtr = std::shared_ptr<Guarded<config::SettingsSchema>>;

// `safety.daily_api_call_limit`, or 500 when the settings cannot be locked.
std::uint32_t read_daily_api_call_limit(const SettingsSlotPtr& settings);

// Counts one request of a custom API run: "[http-safety] API call recorded (<label> step
// N[ iter K])" at debug level, or the limit's refusal.
infrastructure::custom_api::CountCustomApiCall custom_api_call_counter(
    std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> counter, std::uint32_t limit, std::string label);

// A fresh CustomApiProvider per call; the limit is read each time the factory runs.
domain::ProviderFactory make_custom_api_factory(SettingsSlotPtr settings,
                                                std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> counter);

}  // namespace qvx::application::providers
