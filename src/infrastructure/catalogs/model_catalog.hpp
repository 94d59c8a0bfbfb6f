#pragma once
// The model catalog: model_catalog.json in the data folder, built from a public model
// list, and the lookups the provider registry makes. Nothing is cached: every lookup
// reads the file anew.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx {
class Regex;
}

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kModelCatalogLabel = "ModelCatalog";
inline constexpr const char* kModelCatalogFile = "model_catalog.json";
inline constexpr const char* kModelListPath = "/api/v1/models";

struct ModelCatalog {
    std::filesystem::path path;
    // Providers a refreshed catalog must cover well.
    std::vector<std::string> required_providers{"openai", "anthropic", "google"};
    // Vendor (before the first "/" of a listed id) to the program's provider id.
    std::map<std::string, std::string> vendor_providers{{"openai", "openai"},
                                                        {"anthropic", "anthropic"},
                                                        {"google", "google"},
                                                        {"mistralai", "mistral"},
                                                        {"deepseek", "deepseek"}};
};

// The handle for the data folder's model_catalog.json.
ModelCatalog make_model_catalog(const std::filesystem::path& data_dir);

// The document as parsed; an empty object when the file is missing (silently), cannot be
// read or does not parse (both logged and backed up to model_catalog.json.bak).
nlohmann::json load_model_catalog(const std::filesystem::path& path);

// Category name to the model ids of that category's list, for one provider.
std::map<std::string, std::vector<std::string>> catalog_models_for_provider(const std::filesystem::path& path,
                                                                            std::string_view provider_id);
// Model id to its capabilities ("llm" when an entry gives none); the last occurrence wins.
std::map<std::string, std::vector<std::string>> catalog_model_details_for_provider(
    const std::filesystem::path& path, std::string_view provider_id);

// The document's "providers" object from a downloaded model list; never fails.
nlohmann::json build_catalog_providers(const ModelCatalog& catalog, const nlohmann::json& model_list);

// The patterns of retired models, compiled once.
const std::vector<Regex>& deprecated_model_patterns();

// The whole document of a refresh: the date and time (UTC), the providers, the source
// (host followed by the model-list path) and the number of model entries.
nlohmann::json model_catalog_document(const nlohmann::json& providers, std::chrono::system_clock::time_point fetched_at,
                                      std::string_view source_host);

// Pretty JSON through atomic_write_file, keys sorted at every level.
Result<void> save_model_catalog(const std::filesystem::path& path, const nlohmann::json& document);

// The model ids of a provider's own model-list reply, in order, without blanks and repeats.
std::vector<std::string> parse_provider_model_list(bool google_form, const nlohmann::json& reply);

// The first 500 characters of a text, secrets replaced by "[REDACTED]".
std::string preview_text_500(std::string_view text);

}  // namespace qvx::infrastructure::catalogs
