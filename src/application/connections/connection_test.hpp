#pragma once
// The connection editor's tools that talk to a provider: the one-message test and the
// unloading of a local Ollama runner's model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/providers/provider_registry.hpp"
#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::application::connections {

// The daily limit of provider calls from the settings; 500 when their lock is poisoned.
std::uint32_t daily_api_call_limit(Guarded<config::SettingsSchema>& settings);

// Sends the message as one user message through the connection, as a real request goes: through
// provider_chat, so it is counted against the daily limit (local presets are not) and its
// failures read as a real run's. {"success":true,"response"} / {"success":false,"error"} /
// {"success":true,"untested":true,"response"} for connections that cannot chat. Fails only
// when the test cannot be prepared.
Result<nlohmann::ordered_json> run_connection_test(const domain::ConnectionDefinition& connection,
                                                   const std::string& test_message,
                                                   infrastructure::secrets::SecretStoreSlot& secrets,
                                                   providers::ProviderRegistrySlot& registry,
                                                   Guarded<config::SettingsSchema>& settings,
                                                   infrastructure::catalogs::ApiCallCounterSlot& counter);

// The endpoint (or http://localhost:11434/v1) without a trailing "/", then without every
// trailing "/v1", then without trailing "/", followed by "/api/generate".
std::string ollama_unload_url(const std::optional<std::string>& endpoint_url);
// POSTs {"keep_alive":0,"model":…}; failures are the text of "error.unload_model_failed".
Result<void> unload_ollama_model(const domain::ConnectionDefinition& connection,
                                 const infrastructure::providers::HttpClientOptions& options = {});

}  // namespace qvx::application::connections
