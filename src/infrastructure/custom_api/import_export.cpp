/*
 * Reads a configuration from YAML or JSON text and writes it back in either format, putting a
 * translated message in front of parser and writer errors. Import also limits the number of steps,
 * and export first makes a copy without the vault values, so neither writer sees them.
 */
#include "infrastructure/custom_api/import_export.hpp"

#include "infrastructure/custom_api/yaml.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

using locale::translate_key;

std::string unsupported(std::string_view format) {
    return translate_key("error.custom_api.unsupported_format") + ": '" + std::string(format) + "'";
}

}  // namespace

Result<CustomApiConfig> import_custom_api_config(std::string_view content, std::string_view format) {
    // Result needs a starting state; this empty error is replaced in both format branches or left
    // behind by the return for an unknown format.
    Result<CustomApiConfig> config = fail(std::string());
    // Formats are compared exactly, so "YAML" or "yml" is refused.
    if (format == "yaml") {
        config = read_custom_api_config_yaml(content);
        if (!config) return fail(translate_key("error.yaml_parse") + ": " + config.error());
    } else if (format == "json") {
        config = parse_custom_api_config_json(content);
        if (!config) return fail(translate_key("error.json_parse") + ": " + config.error());
    } else {
        return fail(unsupported(format));
    }
    // Checked after parsing and for both formats alike: 0 steps and more than kMaxImportSteps are
    // refused, and 11 steps end the message with "(11/10)".
    if (config->steps.empty()) return fail(translate_key("error.custom_api.min_one_step"));
    if (config->steps.size() > kMaxImportSteps)
        return fail(translate_key("error.custom_api.too_many_steps") + " (" + std::to_string(config->steps.size()) +
                    "/" + std::to_string(kMaxImportSteps) + ")");
    return config;
}

Result<std::string> serialize_custom_api_config(const CustomApiConfig& config, std::string_view format) {
    const CustomApiConfig shared = without_vault_values(config);
    if (format == "yaml") {
        auto text = write_custom_api_config_yaml(shared);
        if (!text) return fail(translate_key("error.yaml_serialization") + ": " + text.error());
        return text;
    }
    if (format == "json") return write_custom_api_config_pretty(shared);
    return fail(unsupported(format));
}

}  // namespace qvx::infrastructure::custom_api
