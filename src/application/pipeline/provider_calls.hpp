#pragma once
// The two doors through which every AI call of an action run goes: provider_chat and
// provider_transcribe. Each counts the call against the daily limit first (local
// providers are neither limited nor counted), logs the request's shape at debug level,
// and rewords the provider failures users can act on (a rejected request field,
// exhausted credits, a rate limit).
//
// Nothing here logs a prompt, a reply or a transcript: only the model, the roles and the
// sizes. Provider error texts are logged redacted and cut.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"

namespace qvx::application::pipeline {

// Nothing when the counter allows another call today, else the text of
// "error.daily_api_limit_reached". Starts a new day in memory only; never counts.
Result<void> check_daily_api_limit(infrastructure::catalogs::ApiCallCounter& counter, std::uint32_t limit);

// Counts one call ("chat", "transcribe", "instruct", "translate"), saving the counter
// before its lock is released. Local calls return at once.
std::optional<domain::ProviderError> record_api_call(bool is_local, infrastructure::catalogs::ApiCallCounterSlot& counter,
                                                     std::uint32_t limit, std::string_view operation);

// Rewrites a 400 naming an unsupported request field, and every 429 (quota, retry-after
// seconds, plain rate limit); anything else is left as it is.
void classify_provider_error(domain::ProviderError& error);

domain::ProviderResult<domain::ChatReply> provider_chat(std::vector<domain::ProviderMessage> messages,
                                                        domain::AiProvider& provider,
                                                        const domain::ProviderConfig& config,
                                                        infrastructure::catalogs::ApiCallCounterSlot& counter,
                                                        std::uint32_t limit);

domain::ProviderResult<std::string> provider_transcribe(domain::AiProvider& provider,
                                                        const std::filesystem::path& audio_path,
                                                        const domain::ProviderConfig& config,
                                                        infrastructure::catalogs::ApiCallCounterSlot& counter,
                                                        std::uint32_t limit);

// A provider's error text as it may appear in the log: cut to 500 characters and redacted.
std::string loggable_provider_text(std::string_view text);

}  // namespace qvx::application::pipeline
