/*
 * Turns a stored connection and its secrets into the values a provider request is built from.
 * Secrets come through a reader function; a child connection falls back on its parent's entry when
 * it has none of its own. Secret custom fields and the vault values of a custom API configuration
 * share one JSON text in the same secret category. A configuration field has to be added to the
 * field list before that list is moved into the provider config.
 */
#include "application/connections/connection_provider_setup.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "domain/custom_api_vault.hpp"

namespace qvx::application::connections {

namespace {

std::string trimmed_copy(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::map<std::string, std::string> parse_field_secrets(const std::optional<std::string>& text) {
    std::map<std::string, std::string> out;
    if (!text) return out;
    // Parsing without exceptions: malformed text gives a discarded value, which is no object and
    // so ends in an empty map. From {"a":"x","b":5} only a is kept.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string()) out[it.key()] = it->get<std::string>();
    return out;
}

}  // namespace

std::optional<std::string> resolve_connection_api_key(const infrastructure::secrets::SecretReader& reader,
                                                      const domain::ConnectionDefinition& c) {
    auto own = reader(c.connection_id, std::string(infrastructure::secrets::kApiKeyCategory));
    // An own key that is present but empty still counts, so the parent is asked only when there is
    // no entry.
    if (own || !c.parent_id) return own;
    return reader(*c.parent_id, std::string(infrastructure::secrets::kApiKeyCategory));
}

std::vector<domain::CustomRequestField> resolve_custom_field_values(const infrastructure::secrets::SecretReader& reader,
                                                                    const domain::ConnectionDefinition& c) {
    auto fields = c.custom_fields;
    bool any_secret = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.is_secret; });
    // Without secret fields the stored values are complete and the secret store is not read.
    if (!any_secret) return fields;
    auto text = reader(c.connection_id, std::string(infrastructure::secrets::kCustomFieldsCategory));
    // The fallback covers the whole text, not single fields: if the child holds only a and the
    // parent only b, b stays empty.
    if (!text && c.parent_id) text = reader(*c.parent_id, std::string(infrastructure::secrets::kCustomFieldsCategory));
    auto values = parse_field_secrets(text);
    for (auto& f : fields) {
        if (!f.is_secret) continue;
        auto it = values.find(f.name);
        // A secret field without an entry is emptied, whatever value the connection record
        // carries.
        f.value = it == values.end() ? std::string() : it->second;
    }
    return fields;
}

std::map<std::string, std::string> resolve_custom_api_vault_values(const infrastructure::secrets::SecretReader& reader,
                                                                   const domain::ConnectionDefinition& c) {
    // Skips the secret store when the configuration has no vault variables; the empty map makes
    // add_custom_api_config_field use the configuration as it is.
    if (!c.custom_api_config || !domain::has_custom_api_vault_variables(*c.custom_api_config)) return {};
    auto text = reader(c.connection_id, std::string(infrastructure::secrets::kCustomFieldsCategory));
    if (!text && c.parent_id) text = reader(*c.parent_id, std::string(infrastructure::secrets::kCustomFieldsCategory));
    return parse_field_secrets(text);
}

void add_custom_api_config_field(const domain::ConnectionDefinition& c, std::vector<domain::CustomRequestField>& f,
                                 const std::map<std::string, std::string>& vault_values) {
    if (!c.custom_api_config) return;
    // Vault values go into a separate JSON value, so the secrets do not end up in the connection
    // record.
    const nlohmann::json config = vault_values.empty()
                                      ? *c.custom_api_config
                                      : domain::with_custom_api_vault_values(*c.custom_api_config, vault_values);
    f.push_back({kCustomApiConfigFieldName, config.dump(), domain::FieldTransport::Body, false});
}

domain::ProviderConfig build_provider_config(const domain::ConnectionDefinition& c,
                                             const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& default_endpoint,
                                             std::vector<domain::CustomRequestField> custom_fields,
                                             const std::optional<std::string>& system_prompt, bool is_local) {
    domain::ProviderConfig config;
    config.model = c.model_id;
    config.api_key = api_key ? trimmed_copy(*api_key) : std::string();
    config.custom_fields = std::move(custom_fields);
    // The default applies only when the connection has no endpoint set; an empty string counts as
    // set.
    config.endpoint = c.endpoint_url ? c.endpoint_url : default_endpoint;
    // A blank prompt is left unset; any other is passed on untrimmed.
    if (system_prompt && !trimmed_copy(*system_prompt).empty()) config.system_prompt = system_prompt;
    config.token_url = c.token_url;
    config.api_version = c.api_version;
    config.api_format = c.api_format;
    config.connection_id = c.connection_id;
    config.connection_name = c.display_name;
    config.keep_alive_minutes = c.keep_alive_minutes;
    config.stream = c.stream;
    config.auth_method = c.auth_method;
    config.request_param_enabled = c.request_param_enabled;
    // The fallbacks here and below apply only to unset values, so a temperature of 0 stays 0.
    config.temperature = c.temperature.value_or(0.7);
    config.max_tokens = c.max_completion_tokens.value_or(8192);
    config.is_local = is_local;
    return config;
}

}  // namespace qvx::application::connections
