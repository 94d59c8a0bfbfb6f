// JSON reading and writing of the connection record and connections.json's root.
#include <algorithm>
#include <cmath>

#include "core/json/node.hpp"
#include "core/log.hpp"
#include "domain/connection_definition.hpp"
#include "domain/custom_api_vault.hpp"
#include "domain/enum_codec.hpp"
#include "domain/uuid_text.hpp"
#include "domain/optional_field.hpp"

namespace qvx::domain {

namespace {

using json::Node;
using json::Reader;

// "instruct" and "answer" mean instruct; any other text means transcribe.
Result<std::optional<ConnectionAudioMode>> read_audio_mode(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<ConnectionAudioMode>();
    auto text = json::read_string(r, n);
    if (!text) return fail(std::move(text.error()));
    // The match is exact, so "Instruct" with a capital gives Transcribe. An "answer" read here is
    // written back as "instruct", since the record keeps only the enum value.
    bool instruct = *text == "instruct" || *text == "answer";
    return std::optional<ConnectionAudioMode>(instruct ? ConnectionAudioMode::Instruct : ConnectionAudioMode::Transcribe);
}

// An object of parameter names and booleans; a name given twice keeps its last value.
Result<std::map<RequestParam, bool>> read_request_param_map(const Reader& r, const Node& n) {
    if (!n.is_object()) return r.invalid_type(n, "a map");
    const auto& names = EnumNames<RequestParam>::names;
    std::map<RequestParam, bool> out;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const std::string& key = n.key(i);
        auto it = std::find(names.begin(), names.end(), key);
        if (it == names.end()) return r.unknown_variant(n.key_node(i), key, std::span<const std::string_view>(names));
        auto on = json::read_bool(r, n.value(i));
        if (!on) return fail(std::move(on.error()));
        // The position in names is taken as the enum value: "temperature" is at index 6 and
        // becomes the RequestParam with value 6. The names array must therefore follow the order
        // of the enum.
        out[static_cast<RequestParam>(it - names.begin())] = *on;
    }
    return out;
}

// Kept as its JSON value until the custom API records read it.
Result<std::optional<nlohmann::json>> read_custom_api_config(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<nlohmann::json>();
    if (!n.is_object() && !n.is_array()) return r.invalid_type(n, "struct CustomApiConfig");
    return std::optional<nlohmann::json>(json::to_nlohmann(n));
}

using F = CustomRequestField;
// held_in_file has no entry, so it is not read from the file; scrub_secret_custom_fields sets it
// again for a value the store does not take.
constexpr std::array<json::Field<F>, 4> kCustomFieldFields{
    json::field<&F::name>("name", json::kRequired),
    json::field<&F::value>("value"),
    json::field<&F::transport>("transport", json::kRequired),
    json::field<&F::is_secret>("is_secret"),
};

using D = ConnectionDefinition;
// Only provider_id, capabilities and model_id are required. connection_id has to stay first: the
// array form goes by position, and the ConnectionDefinition codec takes any non-empty array as one
// that brings its id.
const std::array<json::Field<D>, 25> kConnectionFields{
    json::field<&D::connection_id>("connection_id"),
    json::field<&D::display_name>("display_name"),
    json::field<&D::provider_id>("provider_id", json::kRequired),
    json::field<&D::capabilities>("capabilities", json::kRequired),
    json::field<&D::model_id>("model_id", json::kRequired),
    json::field<&D::default_for>("default_for"),
    json::field<&D::parent_id>("parent_id"),
    json::field<&D::endpoint_url>("endpoint_url"),
    json::field_with<&D::audio_mode, &read_audio_mode>("audio_mode"),
    json::field<&D::auth_method>("auth_method"),
    json::field<&D::token_url>("token_url"),
    json::field<&D::api_version>("api_version"),
    json::field<&D::api_format>("api_format"),
    json::field<&D::custom_fields>("custom_fields"),
    json::field_with<&D::custom_api_config, &read_custom_api_config>("custom_api_config"),
    json::field<&D::system_prompt>("system_prompt"),
    json::field<&D::system_prompt_transcribe>("system_prompt_transcribe"),
    json::field<&D::system_prompt_promptbar>("system_prompt_promptbar"),
    json::field<&D::system_prompt_chat>("system_prompt_chat"),
    json::field<&D::transcription_hint>("transcription_hint"),
    json::field<&D::max_completion_tokens>("max_completion_tokens"),
    json::field<&D::keep_alive_minutes>("keep_alive_minutes"),
    json::field<&D::temperature>("temperature"),
    json::field<&D::stream>("stream"),
    json::field_with<&D::request_param_enabled, &read_request_param_map>("request_param_enabled"),
};

using K = ConnectionCatalog;
// Neither member is required, so an empty object reads as version 1 with no connections.
constexpr std::array<json::Field<K>, 2> kCatalogFields{
    json::field<&K::catalog_version>("catalog_version"),
    json::field<&K::connections>("connections"),
};

nlohmann::ordered_json capability_list(const std::vector<Capability>& caps) {
    auto list = nlohmann::ordered_json::array();
    for (auto c : caps) list.push_back(enum_text(c));
    return list;
}

template <typename T>
Result<T> read_value(const nlohmann::ordered_json& value) {
    // The braces matter for an enum such as AuthMethod, which would otherwise start with an
    // indeterminate value.
    T out{};
    // An empty Reader() selects the value form. The node made from value is a temporary that is
    // gone once the read has returned, so T must own what it reads.
    if (auto res = json::read_into(Reader(), json::from_nlohmann(value), out); !res) return fail(std::move(res.error()));
    return out;
}

}  // namespace

Result<ConnectionDefinition> read_connection_definition(const Reader& r, const Node& n) {
    ConnectionDefinition out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<std::vector<ConnectionDefinition>> read_connection_list(const Reader& r, const Node& n) {
    std::vector<ConnectionDefinition> out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<ConnectionCatalog> read_connection_catalog(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    ConnectionCatalog out;
    if (auto res = json::read_into(Reader(*doc), doc->root, out); !res) return fail(std::move(res.error()));
    return out;
}

Result<ConnectionDefinition> connection_definition_from_value(const nlohmann::ordered_json& value) {
    return read_value<ConnectionDefinition>(value);
}

// Despite the singular name, this reads a whole list of custom fields.
Result<std::vector<CustomRequestField>> custom_request_field_from_value(const nlohmann::ordered_json& value) {
    return read_value<std::vector<CustomRequestField>>(value);
}

Result<AuthMethod> auth_method_from_value(const nlohmann::ordered_json& value) {
    return read_value<AuthMethod>(value);
}

// Goes through the reader that the request_param_enabled member uses, so an argument with an
// unknown name is refused in the same way as in the file.
Result<std::map<RequestParam, bool>> request_param_map_from_value(const nlohmann::ordered_json& value) {
    return read_request_param_map(Reader(), json::from_nlohmann(value));
}

namespace {

// keep_held: the catalog file keeps a secret value the secret store could not take yet;
// every other writer (replies, exports) leaves all secret values out.
nlohmann::ordered_json connection_members(const ConnectionDefinition& c, bool keep_held) {
    // Members appear in the text in the order they are set here, and nothing ties this list to
    // kConnectionFields. A new member has to be added in both places, or it is lost on the next
    // save.
    nlohmann::ordered_json j;
    j["connection_id"] = c.connection_id;
    j["display_name"] = c.display_name;
    j["provider_id"] = c.provider_id;
    j["capabilities"] = capability_list(c.capabilities);
    j["model_id"] = c.model_id;
    j["default_for"] = capability_list(c.default_for);
    put_optional(j, "parent_id", c.parent_id);
    put_optional(j, "endpoint_url", c.endpoint_url);
    if (c.audio_mode) j["audio_mode"] = enum_text(*c.audio_mode);
    j["auth_method"] = enum_text(c.auth_method);
    put_optional(j, "token_url", c.token_url);
    put_optional(j, "api_version", c.api_version);
    put_optional(j, "api_format", c.api_format);
    if (!c.custom_fields.empty()) {
        auto fields = nlohmann::ordered_json::array();
        for (const auto& f : c.custom_fields) {
            nlohmann::ordered_json entry;
            entry["name"] = f.name;
            // A secret value is written only when both keep_held and held_in_file are true. With a
            // held value "abc", the catalog gets "abc" and a reply gets an empty text; a secret
            // not marked as held is empty in both.
            entry["value"] = f.is_secret && !(keep_held && f.held_in_file) ? std::string() : f.value;
            entry["transport"] = enum_text(f.transport);
            entry["is_secret"] = f.is_secret;
            fields.push_back(std::move(entry));
        }
        j["custom_fields"] = std::move(fields);
    }
    // keep_held has no part here: the catalog file gets the same copy from
    // without_custom_api_vault_values as replies do.
    if (c.custom_api_config)
        j["custom_api_config"] = nlohmann::ordered_json(without_custom_api_vault_values(*c.custom_api_config));
    put_optional(j, "system_prompt", c.system_prompt);
    put_optional(j, "system_prompt_transcribe", c.system_prompt_transcribe);
    put_optional(j, "system_prompt_promptbar", c.system_prompt_promptbar);
    put_optional(j, "system_prompt_chat", c.system_prompt_chat);
    put_optional(j, "transcription_hint", c.transcription_hint);
    put_optional(j, "max_completion_tokens", c.max_completion_tokens);
    put_optional(j, "keep_alive_minutes", c.keep_alive_minutes);
    if (c.temperature) {
        // A value that is not finite is written as null (read back as absent).
        if (std::isfinite(*c.temperature))
            j["temperature"] = *c.temperature;
        else
            j["temperature"] = nullptr;
    }
    put_optional(j, "stream", c.stream);
    if (!c.request_param_enabled.empty()) {
        nlohmann::ordered_json params = nlohmann::ordered_json::object();
        for (const auto& [param, on] : c.request_param_enabled) params[std::string(enum_text(param))] = on;
        j["request_param_enabled"] = std::move(params);
    }
    return j;
}

}  // namespace

// Held secret values are left out here, so entries of the catalog file must come from
// connection_catalog_to_json instead, or a value the store did not take would be lost.
nlohmann::ordered_json connection_to_ordered_json(const ConnectionDefinition& c) { return connection_members(c, false); }

nlohmann::ordered_json connection_catalog_to_json(const ConnectionCatalog& catalog) {
    nlohmann::ordered_json root;
    root["catalog_version"] = catalog.catalog_version;
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : catalog.connections) list.push_back(connection_members(c, true));
    root["connections"] = std::move(list);
    return root;
}

nlohmann::json connection_to_json_value(const ConnectionDefinition& connection) {
    // nlohmann::json keeps object members sorted by name, so the conversion drops the declaration
    // order. Held secrets are already out at this point.
    return nlohmann::json(connection_to_ordered_json(connection));
}

// Has to run between reading a catalog and writing it: the reader does not mark a secret value as
// held, and the writer empties one without that mark. A later run tries held values again. If one
// of two values is stored, the first run gives moved 1 and held 1; a second run that succeeds
// gives moved 1 and held 0.
SecretFieldScrub scrub_secret_custom_fields(std::vector<ConnectionDefinition>& connections, const SecretFieldStore& store) {
    SecretFieldScrub out;
    for (auto& c : connections) {
        for (auto& f : c.custom_fields) {
            // An empty secret value is what a successful move leaves behind, so it is passed over
            // and not sent to the store again as an empty text.
            if (!f.is_secret || f.value.empty()) continue;
            // An empty std::function throws when called, so it is tested first; without a store,
            // each non-empty secret value takes the held branch.
            if (store && store(c.connection_id, f.name, f.value)) {
                log::info("[connections] secret custom field '{}' of connection {} moved to the secret store", f.name,
                          c.connection_id);
                // Cleared only after the store has returned true, since the record may hold the
                // last copy. The log lines name the field and the connection but leave out the
                // value.
                f.value.clear();
                f.held_in_file = false;
                ++out.moved;
            } else {
                log::warn("[connections] secret custom field '{}' of connection {} could not be moved to the secret "
                          "store; it stays in the file until the store takes it",
                          f.name, c.connection_id);
                f.held_in_file = true;
                ++out.held;
            }
        }
    }
    return out;
}

}  // namespace qvx::domain

namespace qvx::json {

Result<void> Codec<domain::CustomRequestField>::read(const Reader& r, const Node& n, domain::CustomRequestField& out) {
    domain::CustomRequestField fresh;
    if (auto res = read_struct(r, n, "CustomRequestField", std::span<const Field<domain::CustomRequestField>>(domain::kCustomFieldFields), fresh); !res)
        return res;
    out = std::move(fresh);
    return ok();
}

Result<void> Codec<domain::ConnectionDefinition>::read(const Reader& r, const Node& n,
                                                       domain::ConnectionDefinition& out) {
    domain::ConnectionDefinition fresh;
    // Notes whether the input brings an id at all. An id that is given but empty is kept, so
    // testing for an empty text after the read would not do the same.
    bool had_id = false;
    if (n.is_object()) {
        for (std::size_t i = 0; i < n.size() && !had_id; ++i) had_id = n.key(i) == "connection_id";
    } else if (n.is_array()) {
        had_id = n.size() > 0;
    }
    if (auto res = read_struct(r, n, "ConnectionDefinition",
                               std::span<const Field<domain::ConnectionDefinition>>(domain::kConnectionFields), fresh);
        !res)
        return res;
    // The id is made anew on each read of such input, so the record has to be saved if its id is
    // to last.
    if (!had_id) fresh.connection_id = domain::new_uuid_text();
    out = std::move(fresh);
    return ok();
}

Result<void> Codec<domain::ConnectionCatalog>::read(const Reader& r, const Node& n, domain::ConnectionCatalog& out) {
    domain::ConnectionCatalog fresh;
    if (auto res = read_struct(r, n, "ConnectionCatalog", std::span<const Field<domain::ConnectionCatalog>>(domain::kCatalogFields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

}  // namespace qvx::json
