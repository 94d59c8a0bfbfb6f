// model_catalog.json as loaded from the data folder, and the downloaded model lists and
// provider model-list replies it is built from.
#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "fuzz_support.hpp"
#include "infrastructure/catalogs/model_catalog.hpp"

QVX_FUZZ_TARGET(model_catalog) {
    using namespace qvx::infrastructure;
    const auto text = qvx::fuzz::as_text(data, size);
    const auto path = qvx::fuzz::scratch_dir() / "model_catalog.json";
    qvx::fuzz::write_file(path, text);
    (void)catalogs::catalog_models_for_provider(path, "openai");
    (void)catalogs::catalog_model_details_for_provider(path, "google");
    auto doc = qvx::json::parse(text);
    if (!doc) return 0;
    const nlohmann::json value = qvx::json::to_nlohmann(doc->root);
    (void)catalogs::parse_provider_model_list(false, value);
    (void)catalogs::parse_provider_model_list(true, value);
    (void)catalogs::build_catalog_providers(catalogs::make_model_catalog(qvx::fuzz::scratch_dir()), value);
    return 0;
}
