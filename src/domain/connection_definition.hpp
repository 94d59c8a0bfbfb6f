#pragma once
// One configured AI connection and the root record of connections.json.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "domain/capability.hpp"
#include "domain/custom_request_field.hpp"
#include "domain/enum_names.hpp"
#include "domain/request_params.hpp"

namespace qvx::domain {

enum class ConnectionAudioMode { Transcribe, Instruct };

template <>
struct EnumNames<ConnectionAudioMode> {
    static constexpr std::array<std::string_view, 2> names{"transcribe", "instruct"};
};
template <>
struct EnumNames<RequestParam> {
    static constexpr std::array<std::string_view, 9> names{"model", "messages", "system",     "stream",    "stream_options",
                                                           "user",  "temperature", "max_tokens", "keep_alive"};
};

struct ConnectionDefinition {
    std::string connection_id;
    std::string display_name;
    std::string provider_id;
    std::vector<Capability> capabilities;
    std::string model_id;
    std::vector<Capability> default_for;
    std::optional<std::string> parent_id;
    std::optional<std::string> endpoint_url;
    std::optional<ConnectionAudioMode> audio_mode;
    AuthMethod auth_method = AuthMethod::ApiKey;
    std::optional<std::string> token_url;
    std::optional<std::string> api_version;
    std::optional<std::string> api_format;
    std::vector<CustomRequestField> custom_fields;
    // The custom API step program, kept as its JSON value.
    std::optional<nlohmann::json> custom_api_config;
    std::optional<std::string> system_prompt;
    std::optional<std::string> system_prompt_transcribe;
    std::optional<std::string> system_prompt_promptbar;
    std::optional<std::string> system_prompt_chat;
    std::optional<std::string> transcription_hint;
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<std::uint32_t> keep_alive_minutes;
    std::optional<double> temperature;
    std::optional<bool> stream;
    std::map<RequestParam, bool> request_param_enabled;
    bool operator==(const ConnectionDefinition&) const = default;
};

struct ConnectionCatalog {
    std::int32_t catalog_version = 1;
    std::vector<ConnectionDefinition> connections;
    bool operator==(const ConnectionCatalog&) const = default;
};

// ---- reading (object or array form; `r` decides text or value form) ----

Result<ConnectionDefinition> read_connection_definition(const json::Reader& r, const json::Node& n);
Result<std::vector<ConnectionDefinition>> read_connection_list(const json::Reader& r, const json::Node& n);
// The whole text of connections.json; nothing but white space may follow the root.
Result<ConnectionCatalog> read_connection_catalog(std::string_view text);

// Value-form readers for command arguments.
Result<ConnectionDefinition> connection_definition_from_value(const nlohmann::ordered_json& value);
Result<std::vector<CustomRequestField>> custom_request_field_from_value(const nlohmann::ordered_json& value);
Result<AuthMethod> auth_method_from_value(const nlohmann::ordered_json& value);
Result<std::map<RequestParam, bool>> request_param_map_from_value(const nlohmann::ordered_json& value);

// ---- writing ----
// A custom field marked is_secret is written with an empty value; only the catalog file
// keeps one marked held_in_file (the secret store could not take it yet).

// Members in declaration order, for connections.json.
nlohmann::ordered_json connection_to_ordered_json(const ConnectionDefinition& connection);
// {"catalog_version", "connections"} for connections.json.
nlohmann::ordered_json connection_catalog_to_json(const ConnectionCatalog& catalog);
// The value form of replies and exports: members sorted by name.
nlohmann::json connection_to_json_value(const ConnectionDefinition& connection);

// ---- secret custom fields ----

// Stores one secret custom field value under (connection id, field name); true when stored.
using SecretFieldStore =
    std::function<bool(const std::string& connection_id, const std::string& field_name, const std::string& value)>;

struct SecretFieldScrub {
    std::size_t moved = 0;  // values now in the store and emptied in the record
    std::size_t held = 0;   // values the store could not take, kept (held_in_file) where they were
};

// Moves every non-empty value of an is_secret custom field to `store` (when given) and
// empties it in the record. A value that could not be stored is kept and marked
// held_in_file, so the file keeps it until a later start can move it.
SecretFieldScrub scrub_secret_custom_fields(std::vector<ConnectionDefinition>& connections, const SecretFieldStore& store);

}  // namespace qvx::domain

namespace qvx::json {

template <>
struct Codec<domain::CustomRequestField> {
    static Result<void> read(const Reader& r, const Node& n, domain::CustomRequestField& out);
};
template <>
struct Codec<domain::ConnectionDefinition> {
    static Result<void> read(const Reader& r, const Node& n, domain::ConnectionDefinition& out);
};
template <>
struct Codec<domain::ConnectionCatalog> {
    static Result<void> read(const Reader& r, const Node& n, domain::ConnectionCatalog& out);
};

}  // namespace qvx::json
