// The forty provider rows and the build of the registry from them.
#include <algorithm>

#include "application/providers/provider_presets.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/anthropic.hpp"
#include "infrastructure/providers/azure_openai.hpp"
#include "infrastructure/providers/elevenlabs.hpp"
#include "infrastructure/providers/google_gemini.hpp"
#include "infrastructure/providers/iflytek.hpp"
#include "infrastructure/providers/mistral.hpp"
#include "infrastructure/providers/mock_provider.hpp"
#include "infrastructure/providers/perplexity.hpp"
#include "infrastructure/providers/openai_compatible.hpp"

namespace qvx::application::providers {

using domain::AuthMethod;
using domain::ModelDiscovery;
using domain::ProviderPreset;
using domain::RecommendedModels;

namespace {

// Picks the provider class that factory_for builds for a row. CustomApi is the one value without
// its own case there, so it ends in the default branch. A value added here without a case would do
// the same, and its row would answer calls with a failure.
enum class Adapter { OpenAiCompat, OpenAi, AzureOpenAi, Anthropic, Gemini, Mistral, Perplexity, ElevenLabs, IFlytek, CustomApi, Mock };

// How a row is completed: the default parameter list with composed children and hint;
// its own parameter list with composed children and hint; or written out completely.
enum class Assembly { Finish, OwnParams, WrittenOut };

// A preset that is still incomplete, with the two choices complete() needs to finish it. A row
// that names neither choice uses the plain OpenAI-compatible provider and the default parameter
// list, which is what cloud() and runner() rely on.
struct Row {
    ProviderPreset preset;
    Adapter adapter = Adapter::OpenAiCompat;
    Assembly assembly = Assembly::Finish;
};

// An adapter whose service is reached through a unit built separately; until its factory
// is passed in, the row answers every call with this notice.
class UnavailableAdapter final : public domain::AiProvider {
public:
    // The name opens both failure texts, so factory_for passes the display name and not the
    // provider id, giving for example: Custom API - Expert is not available in this build.
    explicit UnavailableAdapter(std::string name) : name_(std::move(name)) {}
    // Reports through the result type and does not throw. The messages and the config are ignored,
    // so no setting can change the answer.
    domain::ProviderResult<domain::ChatReply> chat(std::vector<domain::ProviderMessage>,
                                                   const domain::ProviderConfig&) override {
        return domain::provider_failure(name_ + " is not available in this build");
    }
    domain::ProviderResult<std::string> transcribe(const std::filesystem::path&, const domain::ProviderConfig&) override {
        return domain::provider_failure(name_ + " is not available in this build");
    }

private:
    std::string name_;
};

// Returns a callable, not a provider. Nothing is constructed until the factory is called, and each
// call makes a new instance owned by whoever receives the pointer. complete() comes here only when
// there is no override for the provider id.
domain::ProviderFactory factory_for(Adapter adapter, const std::string& display_name) {
    using infrastructure::providers::MockProvider;
    using infrastructure::providers::OpenAiCompatProvider;
    switch (adapter) {
        case Adapter::OpenAiCompat: return [] { return std::make_unique<OpenAiCompatProvider>(); };
        case Adapter::OpenAi:
            // Same class as the plain compatible rows, but constructed with a list of wav and mp3,
            // where those rows take the constructor's default.
            return [] { return std::make_unique<OpenAiCompatProvider>(std::vector<std::string>{"wav", "mp3"}); };
        case Adapter::Mock: return [] { return std::make_unique<MockProvider>(); };
        case Adapter::Mistral: return [] { return std::make_unique<infrastructure::providers::MistralProvider>(); };
        case Adapter::Perplexity:
            return [] { return std::make_unique<infrastructure::providers::PerplexityProvider>(); };
        case Adapter::Anthropic: return [] { return std::make_unique<infrastructure::providers::AnthropicProvider>(); };
        case Adapter::Gemini: return [] { return std::make_unique<infrastructure::providers::GeminiProvider>(); };
        case Adapter::AzureOpenAi:
            return [] { return std::make_unique<infrastructure::providers::AzureOpenAiProvider>(); };
        case Adapter::ElevenLabs: return [] { return std::make_unique<infrastructure::providers::ElevenLabsProvider>(); };
        case Adapter::IFlytek: return [] { return std::make_unique<infrastructure::providers::IFlytekProvider>(); };
        // The name is captured by value because display_name refers to a string inside the preset
        // local to complete(). The factory is stored and called later, when such a reference could
        // dangle.
        default: return [display_name] { return std::make_unique<UnavailableAdapter>(display_name); };
    }
}

// Fills the fields that every row has. The API key is the one auth method unless the row replaces
// the list, as azure-openai and custom_api do. Listing a method does not make a key mandatory:
// that is requires_auth, which base() leaves alone, so local runners list ApiKey without demanding
// it.
ProviderPreset base(const char* id, const char* display, const char* description, std::uint32_t priority,
                    std::vector<std::string> caps) {
    ProviderPreset p;
    p.provider_id = id;
    p.display_name = display;
    p.description = description;
    p.default_priority = priority;
    p.capabilities = std::move(caps);
    p.supported_auth_methods = {AuthMethod::ApiKey};
    return p;
}

// The order is llm, stt, audio, so a row with an audio model but no stt model passes nullopt in
// the middle, as google does. A nullopt does not rule the role out: preset_model_for_capability
// then tries the first curated model for that role.
RecommendedModels rec(std::optional<std::string> llm, std::optional<std::string> stt = std::nullopt,
                      std::optional<std::string> audio = std::nullopt) {
    return {std::move(llm), std::move(stt), std::move(audio)};
}

// An OpenAI-compatible cloud service: key required, live model list, key page.
Row cloud(const char* id, const char* display, const char* description, std::uint32_t priority, std::string endpoint,
          std::string key_page, std::string llm) {
    // Only the preset is given, so the adapter and assembly keep their defaults. complete() later
    // writes the request parameters, child presets and setup hint of such a row, so values set for
    // them here would be overwritten.
    Row r{base(id, display, description, priority, {"llm"})};
    r.preset.requires_auth = true;
    r.preset.default_endpoint_url = std::move(endpoint);
    // This discovery record carries no base URL of its own; the service address is stored only in
    // default_endpoint_url. The openai row does the reverse and gives the address only to
    // discovery.
    r.preset.model_discovery = openai_compatible();
    r.preset.api_key_help_url = std::move(key_page);
    r.preset.recommended_models = rec(std::move(llm));
    return r;
}

// A runner on the user's machine speaking the OpenAI API.
Row runner(const char* id, const char* display, const char* description, std::uint32_t priority,
           std::optional<std::string> endpoint, RecommendedModels models, std::vector<std::string> caps = {"llm"}) {
    Row r{base(id, display, description, priority, std::move(caps))};
    // Set even when the runner has a default address. The generic openai-compat-local row passes
    // nullopt for the endpoint, so there the address has to come from the configuration.
    r.preset.requires_endpoint = true;
    r.preset.is_local = true;
    r.preset.default_endpoint_url = std::move(endpoint);
    r.preset.model_discovery = openai_compatible();
    r.preset.recommended_models = std::move(models);
    return r;
}

// Builds a live discovery record for services that differ from the plain OpenAI listing in auth,
// base address or reply format. chat_route and extra_headers are not parameters; a caller that
// needs them sets them on the returned value.
ModelDiscovery live(std::string path, ModelDiscovery::Auth auth, std::string header, std::string base_url,
                    ModelDiscovery::Format format = ModelDiscovery::Format::OpenAiData) {
    ModelDiscovery d;
    d.kind = ModelDiscovery::Kind::Live;
    d.path = std::move(path);
    d.auth = auth;
    d.auth_header = std::move(header);
    d.default_base_url = std::move(base_url);
    d.format = format;
    return d;
}

// Returns the rows in registration order, which must match provider_preset_build_order(); a new
// row goes at the same position in both. Position and priority are separate: groq is second here
// with priority 25. Priorities are not unique either, since azure-ai-inference and perplexity
// share 31, and custom_api and mock share 999.
std::vector<Row> rows() {
    std::vector<Row> out;
    // Matches the number of rows pushed below. It only avoids reallocation, so a wrong number
    // would not change the result.
    out.reserve(40);

    {
        Row r{base("openai", "OpenAI", "GPT-4o, o3, and Whisper. Largest AI provider ecosystem.", 10, {"llm", "stt"}),
              Adapter::OpenAi};
        r.preset.requires_auth = true;
        r.preset.model_discovery = openai_compatible_with_base("https://api.openai.com/v1");
        r.preset.api_key_help_url = "https://platform.openai.com/api-keys";
        // All three roles are named, so complete() composes two children: transcribe with
        // gpt-4o-transcribe and audio with gpt-audio. Named models win over curated lists, so
        // catalog data cannot change these picks.
        r.preset.recommended_models = rec("gpt-5.2", "gpt-4o-transcribe", "gpt-audio");
        out.push_back(std::move(r));
    }
    out.push_back(cloud("groq", "Groq", "Fastest inference available. Custom LPU hardware.", 25,
                        "https://api.groq.com/openai/v1", "https://console.groq.com/keys", "llama-3.3-70b-versatile"));
    out.push_back(runner("ollama", "Ollama (Local)", "Most popular local runner. Huge model library with auto-download.", 90,
                         "http://localhost:11434/v1", rec("gpt-oss:20b")));
    out.push_back(runner("lm-studio", "LM Studio (Local)", "Desktop app with GUI. Browse, download and run models.", 92,
                         "http://localhost:1234/v1", rec("qwen3.5-27b")));
    out.push_back(runner("foundry-local", "Foundry Local", "Microsoft's local runner. Optimized for Windows.", 94,
                         "http://localhost:5272/v1", rec("phi-4")));
    out.push_back(runner("jan", "Jan (Local)", "Open-source, fully offline. Privacy-first, no cloud required.", 95,
                         "http://127.0.0.1:1337/v1", rec("llama-4-scout")));
    out.push_back(runner("gpt4all", "GPT4All (Local)", "Beginner-friendly. Runs on regular laptops without GPU.", 96,
                         "http://localhost:4891/v1", rec("phi-4-mini")));
    out.push_back(runner("vllm", "vLLM (Local)", "High-performance engine for powerful GPUs.", 97,
                         "http://localhost:8000/v1", rec("qwen3-235b-a22b")));
    // The capabilities are passed explicitly because runner() defaults to llm alone. The whisper-1
    // entry is what gives this row a transcribe child and the stt part of its setup hint.
    out.push_back(runner("localai", "LocalAI (Local)", "Broadest feature set: LLM, Vision, STT, TTS. CPU-friendly.", 98,
                         "http://localhost:8080/v1", rec("llama-4-scout", "whisper-1"), {"llm", "stt"}));
    // Has the same default address as localai, so the URL alone does not tell these two runners
    // apart.
    out.push_back(runner("llamacpp", "llama.cpp / llamafile (Local)",
                         "Core engine behind Ollama and LM Studio. llamafile = zero install.", 99,
                         "http://localhost:8080/v1", rec("qwen3-14b")));
    out.push_back(runner("openai-compat-local", "OpenAI-Compatible (Local)",
                         "Generic catch-all for any local OpenAI-compatible server.", 100, std::nullopt,
                         rec("qwen3-32b", "whisper-1")));
    {
        // Sets no default endpoint and no discovery, so the address must be supplied. The adapter
        // and assembly are the defaults, hence the standard parameter list and a composed hint.
        Row r{base("azure-ai-inference", "Azure AI Inference", "Azure AI model catalog. Pay-per-token serverless.", 31, {"llm"})};
        r.preset.requires_auth = true;
        r.preset.requires_endpoint = true;
        r.preset.recommended_models = rec("Meta-Llama-3.1-405B-Instruct");
        out.push_back(std::move(r));
    }
    {
        // OwnParams matters here. With Finish, complete() would replace the Azure parameter list
        // by the default one; with WrittenOut, the transcribe child and the setup hint would not
        // be composed.
        Row r{base("azure-openai", "Azure OpenAI (Enterprise)",
                   "Azure-hosted OpenAI models. Enterprise security and compliance.", 30, {"llm", "stt"}),
              Adapter::AzureOpenAi, Assembly::OwnParams};
        r.preset.supported_auth_methods = {AuthMethod::ApiKey, AuthMethod::OAuth2};
        r.preset.requires_auth = true;
        r.preset.requires_endpoint = true;
        r.preset.supported_api_formats = {"legacy", "v1"};
        r.preset.default_api_version = "2024-08-01-preview";
        // Only the kind changes; the other discovery fields keep their defaults. Azure OpenAI
        // addresses a model by its deployment name, so the recommended gpt-5-2 is not
        // interchangeable with gpt-5.2 in the openai row.
        r.preset.model_discovery.kind = ModelDiscovery::Kind::DeploymentName;
        r.preset.recommended_models = rec("gpt-5-2", "gpt-4o-transcribe");
        r.preset.request_params = azure_openai_request_params();
        out.push_back(std::move(r));
    }
    {
        // WrittenOut means that the recommended model below leads to no composed hint or child
        // presets. The curated lists, model capabilities and factory are still filled in by
        // complete().
        Row r{base("anthropic", "Claude (Anthropic)", "Claude models. Strong reasoning, long context, vision.", 11,
                   {"llm", "vision"}),
              Adapter::Anthropic, Assembly::WrittenOut};
        r.preset.requires_auth = true;
        ModelDiscovery d = live("/models?limit=1000", ModelDiscovery::Auth::Header, "x-api-key",
                                "https://api.anthropic.com/v1/messages");
        d.extra_headers = {{"anthropic-version", "2023-06-01"}};
        // Equal to the tail of the base URL passed to live() above: the host followed by
        // /v1/messages. The two have to be changed together.
        d.chat_route = "/v1/messages";
        r.preset.model_discovery = d;
        r.preset.api_key_help_url = "https://console.anthropic.com/settings/keys";
        r.preset.recommended_models = rec("claude-opus-4-6");
        r.preset.request_params = anthropic_request_params();
        out.push_back(std::move(r));
    }
    out.push_back(cloud("deepseek", "DeepSeek", "Open-weight reasoning models. Strong coding performance.", 20,
                        "https://api.deepseek.com/v1", "https://platform.deepseek.com/api_keys", "deepseek-chat"));
    out.push_back(cloud("qwen", "Alibaba Qwen", "Alibaba's multilingual models. Strong Chinese + English.", 70,
                        "https://dashscope.aliyuncs.com/compatible-mode/v1", "https://dashscope.console.aliyun.com/apiKey",
                        "qwen-max"));
    out.push_back(cloud("zhipu", "Zhipu AI (GLM)", "GLM models by Zhipu AI. Chinese language specialist.", 73,
                        "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/usercenter/apikeys", "glm-4-plus"));
    out.push_back(cloud("doubao", "ByteDance Doubao", "ByteDance's LLM platform. Integrated with TikTok ecosystem.", 72,
                        "https://ark.cn-beijing.volces.com/api/v3", "https://console.volcengine.com/ark", "doubao-1.5-pro-256k"));
    out.push_back(cloud("ernie", "Baidu ERNIE", "Baidu's flagship models. Chinese language + knowledge.", 71,
                        "https://qianfan.baidubce.com/v2", "https://console.bce.baidu.com/iam/#/iam/apikey/list",
                        "ernie-4.5-8k"));
    out.push_back(cloud("hunyuan", "Tencent Hunyuan", "Tencent's AI models. WeChat ecosystem integration.", 76,
                        "https://api.hunyuan.cloud.tencent.com/v1", "https://console.cloud.tencent.com/hunyuan/api-key",
                        "hunyuan-turbo"));
    out.push_back(cloud("minimax", "MiniMax", "Specialized in long-context and multimodal tasks.", 75,
                        "https://api.minimax.io/v1", "https://www.minimax.io/platform/user-center/basic-information/interface-key",
                        "MiniMax-M1"));
    out.push_back(cloud("xai", "xAI (Grok)", "Grok models by xAI. Conversational with real-time knowledge.", 18,
                        "https://api.x.ai/v1", "https://console.x.ai", "grok-3"));
    out.push_back(cloud("openrouter", "OpenRouter", "Unified API gateway to 100+ models from many providers.", 15,
                        "https://openrouter.ai/api/v1", "https://openrouter.ai/keys", "anthropic/claude-sonnet-4-5"));
    out.push_back(cloud("moonshot", "Moonshot (Kimi)", "Kimi models. Extremely long context windows.", 74,
                        "https://api.moonshot.cn/v1", "https://platform.moonshot.cn/console/api-keys", "moonshot-v1-auto"));
    out.push_back(cloud("stepfun", "StepFun", "Step-series models. Strong reasoning capabilities.", 78,
                        "https://api.stepfun.com/v1", "https://platform.stepfun.com/interface-key", "step-2-16k"));
    out.push_back(cloud("baichuan", "Baichuan AI", "Chinese-English bilingual models for enterprise use.", 77,
                        "https://api.baichuan-ai.com/v1", "https://platform.baichuan-ai.com/console/apikey", "Baichuan4"));
    out.push_back(cloud("siliconflow", "SiliconFlow", "Affordable cloud inference for open-source models.", 79,
                        "https://api.siliconflow.cn/v1", "https://cloud.siliconflow.cn/account/ak", "deepseek-ai/DeepSeek-V3"));
    out.push_back(cloud("cohere", "Cohere", "Enterprise-focused. RAG, search, and embeddings.", 34,
                        "https://api.cohere.ai/compatibility/v1", "https://dashboard.cohere.com/api-keys", "command-a-03-2025"));
    out.push_back(cloud("together", "Together AI", "Run open-source models in the cloud. Fast inference.", 36,
                        "https://api.together.xyz/v1", "https://api.together.xyz/settings/api-keys",
                        "meta-llama/Llama-4-Maverick-17Bx128E-Instruct-FP8"));
    // Model ids belong to the service. Llama 4 Maverick has an accounts/fireworks path here and a
    // meta-llama name in the together row, so an id cannot be carried from one row to another.
    out.push_back(cloud("fireworks", "Fireworks AI", "Low-latency inference for open-source models.", 38,
                        "https://api.fireworks.ai/inference/v1", "https://fireworks.ai/account/api-keys",
                        "accounts/fireworks/models/llama4-maverick-instruct-basic"));
    out.push_back(cloud("cerebras", "Cerebras", "Ultra-fast inference on custom wafer-scale chips.", 40,
                        "https://api.cerebras.ai/v1", "https://cloud.cerebras.ai", "llama-4-scout-17b-16e"));
    out.push_back(cloud("sambanova", "SambaNova", "High-throughput AI inference on custom hardware.", 42,
                        "https://api.sambanova.ai/v1", "https://cloud.sambanova.ai/apis", "Meta-Llama-3.3-70B-Instruct"));
    out.push_back(cloud("huggingface", "Hugging Face", "Open-source model hub. Serverless inference API.", 32,
                        "https://router.huggingface.co/v1", "https://huggingface.co/settings/tokens",
                        "meta-llama/Llama-3.3-70B-Instruct"));
    {
        Row r{base("google", "Google Gemini", "Gemini models with long context and multimodal capabilities.", 12,
                   {"llm", "stt"}),
              Adapter::Gemini, Assembly::OwnParams};
        r.preset.requires_auth = true;
        // The one live() call that names a format: the model list is marked as GeminiModels where
        // the others take OpenAiData. The key goes in the x-goog-api-key header.
        r.preset.model_discovery = live("/models?pageSize=1000", ModelDiscovery::Auth::Header, "x-goog-api-key",
                                        "https://generativelanguage.googleapis.com/v1beta",
                                        ModelDiscovery::Format::GeminiModels);
        r.preset.api_key_help_url = "https://aistudio.google.com/app/apikey";
        // The same model serves llm and audio, so the audio child uses gemini-2.5-flash. A
        // transcribe child appears only if the curated lists hold an stt model.
        r.preset.recommended_models = rec("gemini-2.5-flash", std::nullopt, "gemini-2.5-flash");
        r.preset.request_params = google_request_params();
        out.push_back(std::move(r));
    }
    {
        Row r{base("mistral", "Mistral", "European AI. Multilingual models, code, and vision.", 29, {"llm", "stt"}),
              Adapter::Mistral, Assembly::OwnParams};
        r.preset.requires_auth = true;
        r.preset.model_discovery =
            live("/models", ModelDiscovery::Auth::Bearer, "", "https://api.mistral.ai/v1/chat/completions");
        // Must follow the assignment above, which replaces the whole discovery record and would
        // wipe an earlier chat_route. The value repeats the tail of the base URL, so both change
        // together.
        r.preset.model_discovery.chat_route = "/v1/chat/completions";
        r.preset.api_key_help_url = "https://console.mistral.ai/api-keys";
        r.preset.recommended_models = rec("mistral-large-2512", std::nullopt, "voxtral-small-24b-2507");
        r.preset.request_params = mistral_request_params();
        out.push_back(std::move(r));
    }
    {
        Row r{base("perplexity", "Perplexity", "AI search. Web-grounded answers with citations.", 31, {"llm", "vision"}),
              Adapter::Perplexity, Assembly::OwnParams};
        r.preset.requires_auth = true;
        r.preset.api_key_help_url = "https://www.perplexity.ai/settings/api";
        r.preset.recommended_models = rec("sonar-pro");
        // Shares the parameter list of the mistral row, so an edit to that function changes both
        // providers. OwnParams keeps complete() from overwriting it.
        r.preset.request_params = mistral_request_params();
        out.push_back(std::move(r));
    }
    {
        Row r{base("elevenlabs", "ElevenLabs", "Speech-to-text, text-to-speech, voice changer, audio isolation.", 33,
                   {"stt", "tts", "sts"}),
              Adapter::ElevenLabs, Assembly::WrittenOut};
        r.preset.requires_auth = true;
        r.preset.stt_supports_prompts = false;
        r.preset.default_endpoint_url = "https://api.elevenlabs.io/v1";
        r.preset.api_key_help_url = "https://elevenlabs.io/app/settings/api-keys";
        r.preset.recommended_models = rec(std::nullopt, "scribe_v2");
        // Listed by hand because build_child_presets can only make transcribe and audio children,
        // and would make a transcribe child here from scribe_v2. WrittenOut keeps this list. Both
        // models also appear in builtin_model_caps under the matching tts or sts capability, so a
        // model changed here should be changed there too.
        r.preset.child_presets = {
            {"tts", "child_preset.tts_label", "child_preset.tts_name", "child_preset.tts_desc", "eleven_multilingual_v2",
             {"tts"}, {"tts"}, 0},
            {"sts", "child_preset.sts_label", "child_preset.sts_name", "child_preset.sts_desc", "eleven_english_sts_v2",
             {"sts"}, {"sts"}, 0},
        };
        out.push_back(std::move(r));
    }
    {
        // Written out with no child presets, hint or request parameters, so those fields keep the
        // defaults of ProviderPreset. The single model id, iat, is also the key in
        // builtin_model_caps.
        Row r{base("iflytek", "iFlytek", "Chinese speech recognition specialist. WebSocket streaming.", 80, {"stt"}),
              Adapter::IFlytek, Assembly::WrittenOut};
        r.preset.requires_auth = true;
        r.preset.has_custom_config = true;
        r.preset.default_endpoint_url = "wss://iat-api.xfyun.cn/v2/iat";
        r.preset.api_key_help_url = "https://www.xfyun.cn/services/voicedictation";
        r.preset.recommended_models = rec(std::nullopt, "iat");
        out.push_back(std::move(r));
    }
    {
        // Has no recommended models, so its hint is fixed text instead of a composed one. Unless
        // an override is passed under the id custom_api, the factory yields an UnavailableAdapter.
        Row r{base("custom_api", "Custom API - Expert", "Build custom multi-step API pipelines. For advanced users.", 999,
                   {"llm"}),
              Adapter::CustomApi, Assembly::WrittenOut};
        r.preset.supported_auth_methods = {AuthMethod::None};
        r.preset.has_custom_config = true;
        r.preset.setup_hint = "Custom API - Expert";
        r.preset.request_params = custom_api_request_params();
        out.push_back(std::move(r));
    }
    {
        // Takes the default parameter list through Finish but names no recommended models, so
        // complete() skips its children and hint.
        Row r{base("mock", "Mock (Testing)", "", 999, {"llm", "stt"}), Adapter::Mock};
        r.preset.is_local = true;
        r.preset.hidden = true;
        out.push_back(std::move(r));
    }
    return out;
}

// The model catalog may replace the "llm" list of five rows and add per-model capabilities.
void merge_model_catalog(ProviderPreset& p, const ModelCatalogView& catalog) {
    const std::string& id = p.provider_id;
    const bool reads_catalog = id == "openai" || id == "anthropic" || id == "google" || id == "mistral" || id == "perplexity";
    if (!reads_catalog) return;
    // A copy taken before the llm list can be replaced. The capability steps below still need the
    // built-in ids, including those the catalog no longer lists.
    const domain::ModelLists builtin = p.curated_models;
    domain::ModelLists listed = catalog.models_for_provider ? catalog.models_for_provider(id) : domain::ModelLists{};
    auto llm = listed.find("llm");
    // A missing llm entry keeps the built-in list. An entry that is present but empty is ignored
    // for openai, while for the other four it clears the list.
    if (llm != listed.end() && (id != "openai" || !llm->second.empty())) p.curated_models["llm"] = llm->second;

    if (id == "openai" || id == "anthropic") {
        // Replaces the map outright. The try_emplace calls below then add only absent ids, so
        // details from the catalog take precedence over built-in assumptions.
        p.model_caps = catalog.model_details_for_provider ? catalog.model_details_for_provider(id) : domain::ModelCaps{};
    }
    if (id == "openai") {
        // A model found in several built-in lists keeps only the first key visited, because
        // try_emplace leaves an existing entry untouched. This differs from invert_model_map,
        // which gathers all the keys.
        for (const auto& [key, models] : builtin) {
            for (const auto& m : models) p.model_caps.try_emplace(m, std::vector<std::string>{key});
        }
        // Comes last, so these ids are marked as audio only if neither the catalog nor a built-in
        // list has described them.
        for (const char* m : {"gpt-audio-1.5", "gpt-audio", "gpt-audio-mini"}) {
            p.model_caps.try_emplace(m, std::vector<std::string>{"audio"});
        }
    } else if (id == "anthropic") {
        auto claude = builtin.find("llm");
        if (claude != builtin.end()) {
            // Built-in Claude models without catalog details are taken to read images as well as
            // text. An id that comes from the catalog list alone gets no entry here.
            for (const auto& m : claude->second) p.model_caps.try_emplace(m, std::vector<std::string>{"llm", "vision"});
        }
    } else {
        // Covers google, mistral and perplexity. It reads the merged lists, so a model that the
        // catalog added to llm also gets the llm capability.
        p.model_caps = invert_model_map(p.curated_models);
    }
}

// Turns a row into a finished preset. The order counts: curated lists first, then capabilities,
// then the catalog merge, and only then the children and hint, which read the merged lists. Moving
// the preset out leaves row.assembly and row.adapter usable below.
ProviderPreset complete(Row row, const ModelCatalogView& catalog, const ProviderFactoryOverrides& overrides) {
    ProviderPreset p = std::move(row.preset);
    p.curated_models = builtin_curated_models(p.provider_id);
    // Azure derives its capabilities from its curated lists, since builtin_model_caps has no entry
    // for it and would return an empty map. For the five catalog rows this value is replaced in
    // the merge.
    p.model_caps = p.provider_id == "azure-openai" ? invert_model_map(p.curated_models) : builtin_model_caps(p.provider_id);
    merge_model_catalog(p, catalog);

    if (row.assembly == Assembly::Finish) p.request_params = domain::default_openai_request_params();
    // The second test also guards the dereferences below, for rows such as mock that recommend
    // nothing. Children follow the recommended and curated models, not the capabilities list of
    // the preset.
    if (row.assembly != Assembly::WrittenOut && p.recommended_models) {
        p.child_presets = build_child_presets(*p.recommended_models, p.curated_models);
        p.setup_hint = compose_setup_hint(*p.recommended_models, p.curated_models);
    }
    if (p.provider_id == "openai") {
        p.stt_fallback_model = "gpt-4o-mini-transcribe";
        p.stt_fallback_retry_count = 2;
    }
    auto override_it = overrides.find(p.provider_id);
    // An override wins whatever adapter the row names, so it can replace a working provider as
    // well as fill in for an unavailable one. Keys are matched against the provider id, not the
    // display name.
    p.factory = override_it != overrides.end() ? override_it->second : factory_for(row.adapter, p.display_name);
    return p;
}

}  // namespace

// The list is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid. The views point at string literals, which need no owner.
const std::vector<std::string_view>& provider_preset_build_order() {
    static const std::vector<std::string_view> order = {
        "openai",  "groq",     "ollama",      "lm-studio", "foundry-local", "jan",        "gpt4all",
        "vllm",    "localai",  "llamacpp",    "openai-compat-local", "azure-ai-inference", "azure-openai",
        "anthropic", "deepseek", "qwen",      "zhipu",     "doubao",        "ernie",      "hunyuan",
        "minimax", "xai",      "openrouter",  "moonshot",  "stepfun",       "baichuan",   "siliconflow",
        "cohere",  "together", "fireworks",   "cerebras",  "sambanova",     "huggingface", "google",
        "mistral", "perplexity", "elevenlabs", "iflytek",  "custom_api",    "mock"};
    return order;
}

// Builds a fresh registry on each call. Catalog data and hint texts are read during the build, so
// a later change to either shows up only in a registry built afterwards.
ProviderRegistry build_provider_presets(const ModelCatalogView& catalog, const ProviderFactoryOverrides& factories) {
    ProviderRegistry registry;
    // rows() returns a new vector that the loop keeps alive, so moving each row out harms nothing.
    // Presets are registered in row order.
    for (auto& row : rows()) registry.register_provider_preset(complete(std::move(row), catalog, factories));
    return registry;
}

}  // namespace qvx::application::providers
