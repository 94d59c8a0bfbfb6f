/*
 * Turns a connection into a provider object plus the config to call it with.
 * build_provider_for_connection first reads the API key, the custom fields and the vault values
 * under the secret store's lock, then looks up the preset and makes the adapter under the
 * registry's lock, and last builds the config with neither lock held. Each step can end the build
 * with an ActionError, so a caller gets either a complete ProviderBuild or the reason there is
 * none. The helpers decide whose secrets a child connection uses and which custom fields are fit
 * to send.
 */
#include "application/pipeline/provider_build.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/connections/connection_provider_setup.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::pipeline {

using domain::ActionErrorKind;
using infrastructure::locale::translate_key;

namespace {

// Adds the connection and provider ids to the error, for failures that belong to one connection.
// Failures to take a lock are returned without these ids.
ActionError connection_error(std::string message, ActionErrorKind kind, const domain::ConnectionDefinition& c) {
    ActionError e = action_orchestrator::action_error(std::move(message), kind);
    e.connection_id = c.connection_id;
    e.provider_id = c.provider_id;
    return e;
}

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object, so it ends as an empty map just like absent text. One value that is not a string empties
// the whole result: {"a":"x","b":1} gives nothing, not even "a".
std::map<std::string, std::string> parse_secret_values(const std::optional<std::string>& text) {
    std::map<std::string, std::string> out;
    if (!text) return out;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_string()) return {};  // an object of texts, or nothing
        out[it.key()] = it->get<std::string>();
    }
    return out;
}

// The credential store of this platform needs nothing fetched ahead: it only names the
// accounts it would read.
void prefetch_secrets(const std::vector<std::string>& owner_ids) { (void)secret_account_names(owner_ids); }

// The error side of read_api_key. It keeps "the keyring refused" apart from an empty optional,
// which means that no key was found.
struct KeyringLocked {};

// The key under the connection's own id, else its parent's. A keyring that stays locked
// answers "no access": that is reported as such, not as a missing key.
tl::expected<std::optional<std::string>, KeyringLocked> read_api_key(platform::SecretStore& store,
                                                                     const domain::ConnectionDefinition& c) {
    // The first key found wins, so the order of the owners matters: a child "c1" of "p1" is looked
    // up as c1, then p1.
    for (const auto& owner : secret_owner_ids(c.connection_id, c.parent_id)) {
        auto read = store.read(infrastructure::secrets::kSecretService,
                               infrastructure::secrets::secret_account_name(owner, infrastructure::secrets::kApiKeyCategory));
        if (!read) {
            // No access ends the search at once, without trying the parent. Any other read error
            // is logged and the next owner is tried, so it can end as "no key".
            if (read.error().kind == platform::SecretFailure::NoAccess) return tl::unexpected(KeyringLocked{});
            log::debug("[connection] API key of {} not readable: {}", owner, read.error().detail);
            continue;
        }
        if (*read) return *read;
    }
    return std::optional<std::string>();
}

}  // namespace

// The connection's own id must stay first, because read_api_key stops at the first hit and a
// child's own key has to win over its parent's.
std::vector<std::string> secret_owner_ids(const std::string& connection_id, const std::optional<std::string>& parent_id) {
    std::vector<std::string> ids{connection_id};
    if (parent_id) ids.push_back(*parent_id);
    return ids;
}

std::vector<std::string> secret_account_names(const std::vector<std::string>& owner_ids) {
    std::vector<std::string> names;
    for (const auto& id : owner_ids) {
        names.push_back(infrastructure::secrets::secret_account_name(id, infrastructure::secrets::kApiKeyCategory));
        names.push_back(infrastructure::secrets::secret_account_name(id, infrastructure::secrets::kCustomFieldsCategory));
    }
    return names;
}

std::optional<domain::CustomRequestField> sanitize_custom_field_value(
    const std::map<std::string, std::string>& secret_values, const domain::CustomRequestField& field) {
    domain::CustomRequestField out = field;
    if (field.is_secret) {
        // A secret field's value is taken only from the map, whatever the definition holds. A name
        // the map lacks gives an empty value, and the field is still kept.
        auto it = secret_values.find(field.name);
        out.value = it == secret_values.end() ? std::string() : it->second;
    }
    std::optional<std::string> reason;
    auto has_line_break = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    // Line breaks matter only for headers, where they would end the header line; other transports
    // may carry them. The size is counted in bytes and the limit is inclusive: 10000 bytes pass,
    // 10001 are dropped.
    if (field.transport == domain::FieldTransport::Header && (has_line_break(field.name) || has_line_break(out.value)))
        reason = "contains illegal characters (CRLF)";
    else if (out.value.size() > kCustomFieldValueLimit)
        reason = fmt::format("value exceeds {} byte limit", kCustomFieldValueLimit);
    if (reason) {
        log::warn("Dropping invalid custom field '{}': {}", field.name, *reason);
        return std::nullopt;
    }
    return out;
}

std::vector<domain::CustomRequestField> resolve_custom_field_values_for_run(platform::SecretStore& store,
                                                                            const domain::ConnectionDefinition& c) {
    std::vector<domain::CustomRequestField> out;
    if (c.custom_fields.empty()) return out;
    std::map<std::string, std::string> secret_values;
    // The secret store is read only when at least one field is secret; plain fields need nothing
    // from it.
    const bool any_secret =
        std::any_of(c.custom_fields.begin(), c.custom_fields.end(), [](const auto& f) { return f.is_secret; });
    if (any_secret) {
        // A child always uses its parent's secret fields, never a copy of its own.
        const std::string& owner = c.parent_id ? *c.parent_id : c.connection_id;
        secret_values =
            parse_secret_values(infrastructure::secrets::read_connection_secret(store, owner, infrastructure::secrets::kCustomFieldsCategory));
    }
    // Fields are judged one by one and keep their order; a dropped field does not stop the others.
    for (const auto& field : c.custom_fields)
        if (auto kept = sanitize_custom_field_value(secret_values, field)) out.push_back(std::move(*kept));
    return out;
}

ProviderBuildResult build_provider_for_connection(const PipelineContext& context,
                                                  const domain::ConnectionDefinition& connection,
                                                  const std::optional<std::string>& system_prompt) {
    using Failure = tl::unexpected<ActionError>;
    const auto owners = secret_owner_ids(connection.connection_id, connection.parent_id);
    std::optional<std::string> api_key;
    std::vector<domain::CustomRequestField> fields;
    std::map<std::string, std::string> vault_values;
    {
        auto guard = infrastructure::secrets::lock_secret_store(*context.secret_store);
        if (!guard) return Failure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
        prefetch_secrets(owners);
    }
    {
        // The guard above ended with its block, so the store's lock is taken anew here and held
        // for all the reads below.
        auto guard = infrastructure::secrets::lock_secret_store(*context.secret_store);
        if (!guard) return Failure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
        // Without a backend the key, fields and vault values stay empty. A preset that requires
        // authentication then fails below with AuthMissing.
        if (auto backend = (*guard)->backend) {
            auto key = read_api_key(*backend, connection);
            if (!key)
                return Failure(connection_error(translate_key("error.keyring_locked_action"),
                                                ActionErrorKind::KeyringLocked, connection));
            api_key = std::move(*key);
            fields = resolve_custom_field_values_for_run(*backend, connection);
            vault_values = connections::resolve_custom_api_vault_values(infrastructure::secrets::make_secret_reader(backend), connection);
        }
    }
    // Must run before the config is built, since fields is moved into it there.
    connections::add_custom_api_config_field(connection, fields, vault_values);

    std::optional<providers::ProviderPresetSummary> summary;
    std::shared_ptr<domain::AiProvider> provider;
    {
        auto guard = providers::lock_provider_registry(*context.provider_registry);
        if (!guard) return Failure(action_orchestrator::action_error(guard.error(), ActionErrorKind::Unknown));
        // The summary is held by value and is used again after the lock is released. The preset
        // pointer below is used only while the lock is held.
        summary = (*guard)->provider_preset_summary(connection.provider_id);
        // A key of nothing but white space counts as missing, so "  " fails here. Trimming serves
        // this test only; the key is passed on as it was read.
        if (summary && summary->requires_auth && infrastructure::catalogs::trim_unicode(api_key.value_or("")).empty())
            return Failure(
                connection_error(translate_key("error.api_key_missing"), ActionErrorKind::AuthMissing, connection));
        const auto* preset = (*guard)->find_provider_preset(connection.provider_id);
        if (!preset || !preset->factory)
            return Failure(connection_error(fmt::format("Provider '{}' not found in registry", connection.provider_id),
                                            ActionErrorKind::MissingConfig, connection));
        provider = std::shared_ptr<domain::AiProvider>(preset->factory());
    }
    // Covers a factory that returned null; it is reported like an unknown provider.
    if (!provider)
        return Failure(connection_error(fmt::format("Provider '{}' not found in registry", connection.provider_id),
                                        ActionErrorKind::MissingConfig, connection));

    ProviderBuild build;
    build.config = connections::build_provider_config(connection, api_key, summary ? summary->default_endpoint_url : std::nullopt,
                                         std::move(fields), system_prompt, summary && summary->is_local);
    build.provider = std::move(provider);
    // Stays true unless the preset lists a System parameter that does not apply. That test reads
    // build.config, so the config has to be complete first.
    build.system_prompt_sent = true;
    if (summary) {
        const auto& specs = summary->request_params;
        auto system_spec = std::find_if(specs.begin(), specs.end(),
                                        [](const auto& s) { return s.param == domain::RequestParam::System; });
        if (system_spec != specs.end())
            build.system_prompt_sent = domain::request_param_applies(*system_spec, specs, build.config);
    }
    return build;
}

}  // namespace qvx::application::pipeline
