#pragma once
// The model choices of a provider for the connection editor: live from the provider's
// model list (cached per key owner and endpoint), or the preset's curated lists.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/providers/provider_registry.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::application::connections {

struct ListModelsRequest {
    std::string provider_id;
    std::optional<std::string> endpoint_url;
    std::optional<std::string> api_key;
    std::optional<std::string> connection_id;
    std::optional<std::vector<domain::CustomRequestField>> custom_fields;
    bool force_refresh = false;
};
// The `request` argument: an object or an array of six values.
Result<ListModelsRequest> list_models_request_from_value(const nlohmann::ordered_json& value);

// The live-list cache: "<owner>|<endpoint>" → model ids; no expiry.
using ModelListCache = std::map<std::string, std::vector<std::string>>;
using ModelListCacheSlot = Guarded<ModelListCache>;
std::shared_ptr<ModelListCacheSlot> make_model_list_cache_slot();

struct ModelListingStores {
    providers::ProviderRegistrySlot& registry;
    Guarded<domain::ConnectionCatalog>& connections;
    infrastructure::secrets::SecretStoreSlot& secrets;
    ModelListCacheSlot& cache;
};

// Model ids of a listing document: "openai_data" or "gemini_models".
std::vector<std::string> parse_provider_model_list(domain::ModelDiscovery::Format format, const nlohmann::json& doc);

// {"models":[{"model_id","caps","recommended"}],"source","live_supported"[,"live_error"]}
Result<nlohmann::ordered_json> list_provider_models(const ListModelsRequest& request, ModelListingStores stores,
                                                    const infrastructure::providers::HttpClientOptions& options = {});

}  // namespace qvx::application::connections
