#pragma once
// The records of a custom API configuration: variables, HTTP steps and the name of the
// variable holding the result; their JSON reading (text and value form) and writing.
//
// Readers skip keys a record does not define, refuse a key given twice (text form),
// name the first missing required key, and accept the array form (field values in
// declaration order). Writers emit keys in declaration order; absent optional values
// are written as null or left out as each record says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx::json {
class Reader;
class Node;
}  // namespace qvx::json

namespace qvx::infrastructure::custom_api {

enum class CustomApiVariableSource { Vault, Config, Builtin };
enum class CustomApiHttpMethod { Get, Post, Put, Patch, Delete };
enum class CustomApiExtractionSource { Body, Header, StatusCode };
enum class CustomApiOnError { Stop, Continue, Skip };
enum class ResultMode { Append, Last };
enum class CustomApiMultipartPartType { Text, File };

struct CustomApiVariable {
    std::string name;
    CustomApiVariableSource source = CustomApiVariableSource::Config;
    std::optional<std::string> default_value;
    std::optional<std::string> description;
    bool operator==(const CustomApiVariable&) const = default;
};

// bearer, api_key_header{header_name}, api_key_query{param_name}, basic, none.
struct CustomApiAuthType {
    enum class Kind { Bearer, ApiKeyHeader, ApiKeyQuery, Basic, None };
    Kind kind = Kind::None;
    std::string name;  // header_name or param_name
    bool operator==(const CustomApiAuthType&) const = default;
};

struct CustomApiAuth {
    CustomApiAuthType auth_type;
    std::string credential;
    bool operator==(const CustomApiAuth&) const = default;
};

struct CustomApiKeyValue {
    std::string key;
    std::string value;
    bool operator==(const CustomApiKeyValue&) const = default;
};

struct CustomApiExtraction {
    std::string variable_name;
    CustomApiExtractionSource source = CustomApiExtractionSource::Body;
    std::string path;
    bool operator==(const CustomApiExtraction&) const = default;
};

struct CustomApiLoopConfig {
    std::uint32_t max_iterations = 0;
    std::optional<std::string> break_when;
    ResultMode result_mode = ResultMode::Last;
    bool operator==(const CustomApiLoopConfig&) const = default;
};

struct CustomApiMultipartPart {
    std::string name;
    std::string value;
    CustomApiMultipartPartType part_type = CustomApiMultipartPartType::Text;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    bool operator==(const CustomApiMultipartPart&) const = default;
};

struct CustomApiStep {
    std::string name;
    CustomApiHttpMethod method = CustomApiHttpMethod::Get;
    std::string url;
    std::optional<CustomApiAuth> auth;
    std::vector<CustomApiKeyValue> headers;
    std::optional<std::string> body;
    std::optional<std::string> body_content_type;
    std::vector<CustomApiExtraction> extract;
    std::optional<std::string> stream_path;
    CustomApiOnError on_error = CustomApiOnError::Stop;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::string> condition;
    std::optional<CustomApiLoopConfig> loop_config;
    std::optional<std::vector<CustomApiMultipartPart>> multipart_parts;
    bool operator==(const CustomApiStep&) const = default;
};

struct CustomApiConfig {
    std::uint32_t version = 1;
    std::vector<CustomApiVariable> variables;
    std::vector<CustomApiStep> steps;
    std::string result_from;
    bool operator==(const CustomApiConfig&) const = default;
};

// Names as the JSON form writes them.
std::string_view method_name(CustomApiHttpMethod method);          // "POST"
std::string_view method_display_name(CustomApiHttpMethod method);  // "Post"
std::string_view variable_source_name(CustomApiVariableSource source);
std::string_view on_error_name(CustomApiOnError mode);
std::string_view auth_kind_name(CustomApiAuthType::Kind kind);

// What a YAML document marks that a JSON tree cannot say: which mappings came from a
// "!name" tag (an enumeration value) rather than an untagged mapping.
struct YamlNodeMarks {
    std::unordered_set<const json::Node*> tagged;
    bool is_tagged(const json::Node& node) const;
};

// Reads the root record from a parsed tree. With `yaml` the YAML rules hold: scalar
// numbers also read as texts, and enumeration values given as mappings must be tagged.
Result<CustomApiConfig> read_custom_api_config(const json::Reader& reader, const json::Node& root,
                                               const YamlNodeMarks* yaml = nullptr);

// JSON text: one value, nesting at most 128, only white space after it; messages end
// with " at line L column C".
Result<CustomApiConfig> parse_custom_api_config_json(std::string_view text);
// An already parsed value (command arguments): no positions, no duplicate keys.
Result<CustomApiConfig> custom_api_config_from_value(const nlohmann::json& value);
Result<CustomApiConfig> custom_api_config_from_value(const nlohmann::ordered_json& value);

nlohmann::ordered_json custom_api_config_to_json(const CustomApiConfig& config);
std::string write_custom_api_config_pretty(const CustomApiConfig& config);
std::string write_custom_api_config_compact(const CustomApiConfig& config);

// The starter configuration: one chat-completions step with a bearer key.
CustomApiConfig default_custom_api_config();

// The same configuration with the default value of every "vault" variable emptied: the
// form for files, exports and previews. Vault values live in the credential store.
CustomApiConfig without_vault_values(CustomApiConfig config);
// The same on a configuration kept as a JSON value (need not read as a configuration).
nlohmann::json without_vault_values(const nlohmann::json& config);

// The credential-store key of a vault variable inside the connection's custom-field
// secrets: "vault:<name>".
std::string vault_secret_key(std::string_view variable_name);

}  // namespace qvx::infrastructure::custom_api
