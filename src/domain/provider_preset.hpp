#pragma once
// One known AI provider: what it can do, how it authenticates, where its API lives, which
// models to offer and which request fields it accepts, plus the factory of its adapter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/ai_provider.hpp"
#include "domain/custom_request_field.hpp"
#include "domain/request_params.hpp"

namespace qvx::domain {

// Capability key ("llm", "stt", "vision", "tts", "sts", "audio") → ordered model ids.
using ModelLists = std::map<std::string, std::vector<std::string>>;
// Model id → capability keys.
using ModelCaps = std::map<std::string, std::vector<std::string>>;

// The template of a companion connection the user can add under a connection.
struct ChildPreset {
    std::string preset_id;  // "transcribe", "audio", "tts", "sts"
    std::string label_key;
    std::string name_key;
    std::string description_key;  // its text contains "{model_id}"
    std::string model_id;
    std::vector<std::string> capabilities;
    std::vector<std::string> default_for;
    std::uint32_t default_priority = 0;
};

struct RecommendedModels {
    std::optional<std::string> llm;
    std::optional<std::string> stt;
    std::optional<std::string> audio;
};

// How the model listing asks a provider for its models.
struct ModelDiscovery {
    enum class Kind { Unsupported, Live, DeploymentName };
    enum class Format { OpenAiData, GeminiModels };
    enum class Auth { Bearer, Header };

    Kind kind = Kind::Unsupported;
    std::string path;  // appended to the base URL; may carry a query
    Format format = Format::OpenAiData;
    Auth auth = Auth::Bearer;
    std::string auth_header;  // for Auth::Header
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::optional<std::string> default_base_url;
    // The route the chat appends to an endpoint that is not a whole chat address ("/v1/messages");
    // empty when the chat appends only "/chat/completions". The list is asked at that chat
    // address's base, so a custom endpoint is listed where the chat goes.
    std::string chat_route;

    bool operator==(const ModelDiscovery&) const = default;
};

struct ProviderPreset {
    std::string provider_id;
    std::string display_name;
    std::string description;
    std::vector<std::string> capabilities;
    std::vector<AuthMethod> supported_auth_methods;
    std::vector<ChildPreset> child_presets;
    std::vector<std::string> supported_api_formats;
    std::vector<RequestParamSpec> request_params;
    std::optional<std::string> default_endpoint_url;
    std::optional<std::string> setup_hint;
    std::optional<std::string> api_key_help_url;
    std::optional<std::string> default_api_version;
    std::optional<std::string> stt_fallback_model;
    std::optional<RecommendedModels> recommended_models;
    ModelDiscovery model_discovery;
    std::optional<std::uint32_t> stt_fallback_retry_count;
    ModelLists curated_models;
    ModelCaps model_caps;
    ProviderFactory factory;
    std::uint32_t default_priority = 0;
    bool requires_auth = false;
    bool requires_endpoint = false;
    bool is_local = false;  // listed as provider_class "local" (true) or "cloud"
    bool hidden = false;
    bool has_custom_config = false;
    bool stt_supports_prompts = true;
};

// The recommended llm model, else the stt model, else the audio model.
std::optional<std::string> preset_recommended_model(const ProviderPreset& preset);

}  // namespace qvx::domain
