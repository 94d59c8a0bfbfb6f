/*
 * Turns provider presets into the JSON rows of the connection editor and answers the get_providers
 * command with them. The handler passes the registry slot to list_providers, which walks the ids
 * in display order and has provider_info build a row for each preset it finds; smaller helpers
 * build the nested lists, child presets and discovery settings. Nothing is kept between calls, so
 * child labels are looked up in the active language again on each request.
 */
#include "commands/connections/provider_list_commands.hpp"

#include "application/providers/provider_registry.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::connections {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::lookup_locale_text;

namespace {

// The text of a key in the active language, or the key itself when no table has one.
std::string text_or_key(const std::string& key) {
    auto text = lookup_locale_text(key);
    return text ? *text : key;
}

// Starting from json::array() matters for an empty vector: it gives [] where a default json value
// would be null.
json string_list(const std::vector<std::string>& items) {
    json list = json::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

// An empty map gives {} for the same reason, and a key whose list is empty stays in the object
// with [].
json model_map(const domain::ModelLists& map) {
    json object = json::object();
    for (const auto& [key, values] : map) object[key] = string_list(values);
    return object;
}

// The preset holds locale keys, not finished text, for the label and the description. The
// placeholder is filled after the lookup, so each language can put the model name where it fits:
// "Fast: {model_id}" with the model "m1" becomes "Fast: m1".
json child_preset_info(const domain::ChildPreset& child) {
    json info = json::object();
    info["preset_id"] = child.preset_id;
    info["label"] = text_or_key(child.label_key);
    info["description"] = fill_placeholder(text_or_key(child.description_key), "{model_id}", child.model_id);
    info["model_id"] = child.model_id;
    info["capabilities"] = string_list(child.capabilities);
    info["default_for"] = string_list(child.default_for);
    info["default_priority"] = static_cast<std::int32_t>(child.default_priority);
    return info;
}

// The kind decides which other keys exist: "unsupported" and "deployment_name" stand alone, while
// "live" also carries path, format, auth, extra_headers and default_base_url. The switch has no
// default, so a new Kind needs a case here or its object goes out without "kind".
json model_discovery_info(const domain::ModelDiscovery& discovery) {
    using Kind = domain::ModelDiscovery::Kind;
    json info = json::object();
    switch (discovery.kind) {
        case Kind::Unsupported:
            info["kind"] = "unsupported";
            break;
        case Kind::DeploymentName:
            info["kind"] = "deployment_name";
            break;
        case Kind::Live: {
            info["kind"] = "live";
            info["path"] = discovery.path;
            // Each format other than GeminiModels is reported as "openai_data", so a new format
            // needs its own branch.
            info["format"] =
                discovery.format == domain::ModelDiscovery::Format::GeminiModels ? "gemini_models" : "openai_data";
            json auth = json::object();
            // Only header authentication has a name to send; the other branch reports "bearer" and
            // ignores auth_header.
            if (discovery.auth == domain::ModelDiscovery::Auth::Header) {
                auth["type"] = "header";
                auth["name"] = discovery.auth_header;
            } else {
                auth["type"] = "bearer";
            }
            info["auth"] = std::move(auth);
            json headers = json::array();
            // Each header becomes a two-element array such as ["X-Mode", "a"], which keeps the
            // order of extra_headers.
            for (const auto& [name, value] : discovery.extra_headers) headers.push_back(json::array({name, value}));
            info["extra_headers"] = std::move(headers);
            // Written as null when absent, unlike the optional fields of provider_info, so a live
            // entry has this key in either case.
            info["default_base_url"] = discovery.default_base_url ? json(*discovery.default_base_url) : json(nullptr);
            break;
        }
    }
    return info;
}

}  // namespace

json provider_info(const domain::ProviderPreset& preset) {
    json row = json::object();
    row["provider_id"] = preset.provider_id;
    row["display_name"] = preset.display_name;
    // The description is a plain string, so being empty is what counts as absent here.
    if (!preset.description.empty()) row["description"] = preset.description;
    row["capabilities"] = string_list(preset.capabilities);
    row["requires_auth"] = preset.requires_auth;
    row["requires_endpoint"] = preset.requires_endpoint;
    if (preset.default_endpoint_url) row["default_endpoint_url"] = *preset.default_endpoint_url;
    row["provider_class"] = preset.is_local ? "local" : "cloud";
    row["hidden"] = preset.hidden;
    row["curated_models"] = model_map(preset.curated_models);
    row["model_caps"] = model_map(preset.model_caps);
    if (preset.setup_hint) row["setup_hint"] = *preset.setup_hint;
    if (preset.api_key_help_url) row["api_key_help_url"] = *preset.api_key_help_url;
    json auth_methods = json::array();
    for (auto method : preset.supported_auth_methods) auth_methods.push_back(domain::auth_method_name(method));
    row["supported_auth_methods"] = std::move(auth_methods);
    json children = json::array();
    for (const auto& child : preset.child_presets) children.push_back(child_preset_info(child));
    row["child_presets"] = std::move(children);
    // Worked out from the preset by a domain rule, not read from a field; the key is missing when
    // the rule finds no model.
    if (auto recommended = domain::preset_recommended_model(preset)) row["recommended_model"] = *recommended;
    row["has_custom_config"] = preset.has_custom_config;
    row["supported_api_formats"] = string_list(preset.supported_api_formats);
    row["model_discovery"] = model_discovery_info(preset.model_discovery);
    if (preset.default_api_version) row["default_api_version"] = *preset.default_api_version;
    if (preset.stt_fallback_model) row["stt_fallback_model"] = *preset.stt_fallback_model;
    if (preset.stt_fallback_retry_count) row["stt_fallback_retry_count"] = *preset.stt_fallback_retry_count;
    row["stt_supports_prompts"] = preset.stt_supports_prompts;
    return row;
}

// The registry stays locked until the rows are built, because the preset pointers refer to objects
// it owns. An id without a preset is skipped, not reported: the ids a, b, c with no preset for b
// give two rows. A registry without ids gives [].
Result<json> list_providers(application::providers::ProviderRegistrySlot& slot) {
    json rows = json::array();
    auto registry = application::providers::lock_provider_registry(slot);
    if (!registry) return tl::unexpected(registry.error());
    // A copy: the order list belongs to the registry and the lookups below go through it.
    const std::vector<std::string> order = (*registry)->sorted_provider_ids();
    for (const auto& id : order) {
        const auto* preset = (*registry)->find_provider_preset(id);
        if (!preset) continue;
        rows.push_back(provider_info(*preset));
    }
    return rows;
}

namespace {

CommandResult get_providers(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    log::info("[cmd] get_providers called");
    // The slot pointer is checked before list_providers dereferences it; a failed lock comes back
    // later as the error of rows.
    if (!state->provider_registry) return reject("Provider registry is not available");
    auto rows = list_providers(*state->provider_registry);
    if (!rows) return reject(rows.error());
    return *rows;
}

}  // namespace

void register_provider_list_commands(CommandTable& table) { table.add_async("get_providers", get_providers); }

}  // namespace qvx::commands::connections
