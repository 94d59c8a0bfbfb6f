// A custom API configuration as a user imports it, in its JSON and its YAML form; what
// was imported exports in both forms and imports back as the same configuration (vault
// values emptied, as every export writes them).
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/custom_api/import_export.hpp"

namespace fuzz_custom_api_config {

using namespace qvx::infrastructure::custom_api;

void check_round_trip(const CustomApiConfig& imported, std::string_view format) {
    const CustomApiConfig shared = without_vault_values(imported);
    auto text = serialize_custom_api_config(imported, format);
    if (!text) {
        std::fprintf(stderr, "an imported configuration does not export as %.*s: %s\n", int(format.size()),
                     format.data(), text.error().c_str());
        std::abort();
    }
    auto again = import_custom_api_config(*text, format);
    if (!again) {
        std::fprintf(stderr, "an exported configuration does not import back (%.*s): %s\n%s\n", int(format.size()),
                     format.data(), again.error().c_str(), text->c_str());
        std::abort();
    }
    if (!(*again == shared)) {
        std::fprintf(stderr, "an exported configuration imports back changed (%.*s):\n%s\n", int(format.size()),
                     format.data(), text->c_str());
        std::abort();
    }
}

}  // namespace fuzz_custom_api_config

QVX_FUZZ_TARGET(custom_api_config) {
    const auto text = qvx::fuzz::as_text(data, size);
    for (std::string_view format : {"json", "yaml"}) {
        auto imported = import_custom_api_config(text, format);
        if (!imported) {
            if (imported.error().empty()) std::abort();
            continue;
        }
        check_round_trip(*imported, "json");
        check_round_trip(*imported, "yaml");
    }
    return 0;
}
