#pragma once
// The forty provider presets and the rules that complete a row: child presets, setup
// hint, model capabilities, and the model catalog's replacement lists.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/providers/provider_registry.hpp"
#include "domain/preset_request_params.hpp"
#include "domain/provider_preset.hpp"

namespace qvx::application::providers {

// What the build reads of the model catalog (model_catalog.json). Both queries give
// nothing for an unknown provider or an unreadable catalog.
struct ModelCatalogView {
    // Lists of model ids by capability key; the "llm" entry is absent when the catalog has none.
    std::function<domain::ModelLists(std::string_view provider_id)> models_for_provider;
    // Per-model capability keys.
    std::function<domain::ModelCaps(std::string_view provider_id)> model_details_for_provider;
};

// Adapter factories that replace the built-in ones by provider id. create_app_state
// passes the factories that capture shared handles (the custom API's settings and daily
// call counter) and those of adapters built in their own units.
using ProviderFactoryOverrides = std::map<std::string, domain::ProviderFactory, std::less<>>;

// Builds the forty rows in table order and registers each.
ProviderRegistry build_provider_presets(const ModelCatalogView& catalog = {},
                                        const ProviderFactoryOverrides& factories = {});

// The row ids in build order.
const std::vector<std::string_view>& provider_preset_build_order();

// The recommended model of the role ("llm", "stt" or "audio"), else the first curated model
// under that key.
std::optional<std::string> preset_model_for_capability(std::string_view role,
                                                       const domain::RecommendedModels& recommended,
                                                       const domain::ModelLists& curated);
std::vector<domain::ChildPreset> build_child_presets(const domain::RecommendedModels& recommended,
                                                     const domain::ModelLists& curated);
std::optional<std::string> compose_setup_hint(const domain::RecommendedModels& recommended,
                                              const domain::ModelLists& curated);
domain::ModelCaps invert_model_map(const domain::ModelLists& curated);

domain::ModelDiscovery openai_compatible();
domain::ModelDiscovery openai_compatible_with_base(std::string base_url);

// The request-parameter lists of the rows that do not use the default list.
using domain::azure_openai_request_params;
using domain::anthropic_request_params;
using domain::google_request_params;
using domain::mistral_request_params;  // also perplexity
std::vector<domain::RequestParamSpec> custom_api_request_params();

// The built-in model lists and fixed capability entries of a row.
domain::ModelLists builtin_curated_models(std::string_view provider_id);
domain::ModelCaps builtin_model_caps(std::string_view provider_id);

}  // namespace qvx::application::providers
