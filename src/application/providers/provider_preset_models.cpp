// Built-in model lists of the presets, in the order the editor offers them.
#include "application/providers/provider_presets.hpp"

namespace qvx::application::providers {

// Compares the id exactly, letter case included, with one preset after another and returns a newly
// built value for the first match. A result pairs a kind ("llm", "stt", "audio", "vision", "tts"
// or "sts") with its model names, and a kind without models is left out instead of being given an
// empty list. Callers therefore have to cope with a missing kind, "llm" included. The order inside
// a list is the order shown to the user, so sorting a list would change what the editor offers
// first.
domain::ModelLists builtin_curated_models(std::string_view provider_id) {
    // The speech and audio models are kept out of the "llm" list here, so a name such as
    // "gpt-audio" appears under one kind only.
    if (provider_id == "openai") {
        return {
            {"llm", {"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-5.2-codex", "gpt-5.2-pro", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1", "gpt-5.1-codex", "gpt-5-image-mini", "gpt-5-image", "gpt-5-pro", "gpt-5-codex", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.1-codex-mini", "o3-deep-research", "o4-mini-deep-research", "o3-pro", "o4-mini-high", "o3", "o4-mini", "o1-pro", "o3-mini-high", "o3-mini", "o1", "gpt-oss-120b", "gpt-oss-20b", "gpt-oss-safeguard-20b", "gpt-5.2-chat", "gpt-5.1-chat", "gpt-5-chat", "gpt-4-0314"}},
            {"stt", {"gpt-4o-transcribe-diarize", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1"}},
            {"audio", {"gpt-audio-1.5", "gpt-audio", "gpt-audio-mini"}},
        };
    }
    // Hosted names carry the service's own suffixes, such as "-versatile" and "-instant", which
    // are part of the id.
    if (provider_id == "groq") {
        return {
            {"llm", {"llama-3.3-70b-versatile", "llama-3.1-8b-instant", "gemma2-9b-it", "mixtral-8x7b-32768"}},
        };
    }
    // Ollama writes a model as name and tag with a colon, so "qwen3:14b" here is "qwen3-14b" in
    // the other local presets. Names cannot be copied between those lists unchanged. An entry
    // without a colon, such as "phi4", leaves the tag to Ollama's default.
    if (provider_id == "ollama") {
        return {
            {"llm", {"qwen3.5:27b", "qwen3.5:35b-a3b", "llama4:maverick", "llama4:scout", "qwen3:32b", "qwen3:14b", "qwen3:8b", "qwen2.5:32b", "qwen2.5:7b", "gemma3:27b", "gemma3:12b", "gemma3:4b", "llama3.1:8b", "phi4", "phi4-mini", "mistral-small3.1", "deepseek-r1:32b", "deepseek-r1:14b", "deepseek-r1:7b", "gpt-oss:120b", "gpt-oss:20b"}},
        };
    }
    // Holds the same names in the same order as "openai-compat-local" below. The two lists are
    // separate copies, so a change meant for both has to be made twice.
    if (provider_id == "lm-studio") {
        return {
            {"llm", {"qwen3.5-27b", "qwen3.5-35b-a3b", "llama-4-maverick", "llama-4-scout", "qwen3-235b-a22b", "qwen3-32b", "qwen3-14b", "qwen3-8b", "qwen2.5-32b", "qwen2.5-7b", "gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "llama-3.1-8b", "phi-4", "phi-4-mini", "phi-4-multimodal", "mistral-small-3.1", "deepseek-r1", "deepseek-r1-distill-qwen-32b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "gpt-oss-120b", "gpt-oss-20b"}},
        };
    }
    // A shorter choice than the other local presets offer: no name that states a size goes above
    // 14b.
    if (provider_id == "foundry-local") {
        return {
            {"llm", {"phi-4", "phi-4-mini", "phi-4-multimodal", "mistral-small-3.1", "qwen3-14b", "qwen3-8b", "gemma-3-12b", "gemma-3-4b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "llama-3.2-3b-instruct"}},
        };
    }
    // "jan", "localai" and "llamacpp" repeat the same "llm" list, each in a copy of its own; an
    // edit to one does not reach the other two.
    if (provider_id == "jan") {
        return {
            {"llm", {"llama-4-scout", "qwen3-32b", "qwen3-14b", "qwen3-8b", "gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "phi-4", "phi-4-mini", "mistral-small-3.1", "deepseek-r1-distill-qwen-32b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "gpt-oss-20b"}},
        };
    }
    // Smaller variants come before larger ones here ("phi-4-mini" before "phi-4", "qwen3-8b"
    // before "qwen3-14b"), the reverse of the "jan" order, so this list is not just a subset of
    // that one.
    if (provider_id == "gpt4all") {
        return {
            {"llm", {"phi-4-mini", "phi-4", "qwen3-8b", "qwen3-14b", "gemma-3-4b", "gemma-3-12b", "mistral-small-3.1", "deepseek-r1-distill-qwen-7b", "deepseek-r1-distill-qwen-14b", "llama-4-scout", "llama-3.2-3b-instruct", "gpt-oss-20b"}},
        };
    }
    // Leans towards large models: it has "qwen3-235b-a22b" and "gpt-oss-120b", and no name that
    // states a size goes below 12b.
    if (provider_id == "vllm") {
        return {
            {"llm", {"qwen3-235b-a22b", "qwen3-32b", "qwen3-14b", "llama-4-maverick", "llama-4-scout", "deepseek-r1", "deepseek-r1-distill-qwen-32b", "gemma-3-27b", "gemma-3-12b", "phi-4", "phi-4-multimodal", "mistral-small-3.1", "gpt-oss-120b", "gpt-oss-20b"}},
        };
    }
    // Differs from "jan" and "llamacpp" only by the added "stt" kind, which offers one
    // transcription model.
    if (provider_id == "localai") {
        return {
            {"llm", {"llama-4-scout", "qwen3-32b", "qwen3-14b", "qwen3-8b", "gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "phi-4", "phi-4-mini", "mistral-small-3.1", "deepseek-r1-distill-qwen-32b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "gpt-oss-20b"}},
            {"stt", {"whisper-1"}},
        };
    }
    if (provider_id == "llamacpp") {
        return {
            {"llm", {"llama-4-scout", "qwen3-32b", "qwen3-14b", "qwen3-8b", "gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "phi-4", "phi-4-mini", "mistral-small-3.1", "deepseek-r1-distill-qwen-32b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "gpt-oss-20b"}},
        };
    }
    // The generic entry for a local server with an OpenAI-compatible interface; its list has to be
    // kept in step with "lm-studio" by hand.
    if (provider_id == "openai-compat-local") {
        return {
            {"llm", {"qwen3.5-27b", "qwen3.5-35b-a3b", "llama-4-maverick", "llama-4-scout", "qwen3-235b-a22b", "qwen3-32b", "qwen3-14b", "qwen3-8b", "qwen2.5-32b", "qwen2.5-7b", "gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "llama-3.1-8b", "phi-4", "phi-4-mini", "phi-4-multimodal", "mistral-small-3.1", "deepseek-r1", "deepseek-r1-distill-qwen-32b", "deepseek-r1-distill-qwen-14b", "deepseek-r1-distill-qwen-7b", "gpt-oss-120b", "gpt-oss-20b"}},
        };
    }
    // The capital letters belong to the ids: "Phi-4" here is "phi-4" in the local presets.
    if (provider_id == "azure-ai-inference") {
        return {
            {"llm", {"Meta-Llama-3.1-405B-Instruct", "Mistral-large-2407", "Phi-4", "cohere-command-r-plus"}},
        };
    }
    // The only preset with a "vision" kind. That list repeats the "llm" list in the same order
    // without "o3-mini-high" and "o3-mini", so a new model that reads images has to be entered in
    // both. Unlike "openai", the "stt" list has no "whisper-1".
    if (provider_id == "azure-openai") {
        return {
            {"llm", {"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-5-2", "gpt-5.2-codex", "gpt-5.2-pro", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1", "gpt-5.1-codex", "gpt-5-pro", "gpt-5-codex", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.1-codex-mini", "o3-pro", "o4-mini-high", "o3", "o4-mini", "o1-pro", "o3-mini-high", "o3-mini", "o1"}},
            {"vision", {"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-5-2", "gpt-5.2-codex", "gpt-5.2-pro", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1", "gpt-5.1-codex", "gpt-5-pro", "gpt-5-codex", "gpt-5", "gpt-5-mini", "gpt-5-nano", "gpt-5.1-codex-mini", "o3-pro", "o4-mini-high", "o3", "o4-mini", "o1-pro", "o1"}},
            {"stt", {"gpt-4o-transcribe-diarize", "gpt-4o-transcribe", "gpt-4o-mini-transcribe"}},
            {"audio", {"gpt-audio-1.5", "gpt-audio", "gpt-audio-mini"}},
        };
    }
    // Versions are written with hyphens, as in "claude-sonnet-4-5"; the same model under
    // "openrouter" has the prefix "anthropic/".
    if (provider_id == "anthropic") {
        return {
            {"llm", {"claude-opus-4-6", "claude-sonnet-4-5", "claude-sonnet-4", "claude-opus-4-5", "claude-haiku-4-5", "claude-3-7-sonnet", "claude-opus-4-1", "claude-opus-4", "claude-3-5-haiku"}},
        };
    }
    if (provider_id == "deepseek") {
        return {
            {"llm", {"deepseek-chat", "deepseek-reasoner"}},
        };
    }
    // These names state a tier and no version or parameter count, unlike the "qwen3-14b" style of
    // the local presets.
    if (provider_id == "qwen") {
        return {
            {"llm", {"qwen-max", "qwen-plus", "qwen-turbo", "qwen-long"}},
        };
    }
    if (provider_id == "zhipu") {
        return {
            {"llm", {"glm-4-plus", "glm-4-air", "glm-4-airx", "glm-4-long", "glm-4-flash"}},
        };
    }
    if (provider_id == "doubao") {
        return {
            {"llm", {"doubao-1.5-pro-256k", "doubao-1.5-lite-32k", "doubao-seed-2.0-pro"}},
        };
    }
    if (provider_id == "ernie") {
        return {
            {"llm", {"ernie-4.5-8k", "ernie-4.5-128k", "ernie-3.5-8k", "ernie-x1-32k", "ernie-speed-8k"}},
        };
    }
    if (provider_id == "hunyuan") {
        return {
            {"llm", {"hunyuan-turbo", "hunyuan-pro", "hunyuan-standard", "hunyuan-lite"}},
        };
    }
    // Letter case varies within this one list ("MiniMax-M1", "abab6.5s-chat"), so names must not
    // be folded to one case.
    if (provider_id == "minimax") {
        return {
            {"llm", {"MiniMax-M1", "MiniMax-Text-01", "abab6.5s-chat"}},
        };
    }
    if (provider_id == "xai") {
        return {
            {"llm", {"grok-3", "grok-3-mini", "grok-2"}},
        };
    }
    // An id here is vendor, slash, model, and the part before the slash belongs to it:
    // "openai/gpt-4.1" is the model that the "openai" preset lists as "gpt-4.1".
    if (provider_id == "openrouter") {
        return {
            {"llm", {"anthropic/claude-sonnet-4-5", "google/gemini-2.5-pro", "openai/gpt-4.1", "deepseek/deepseek-r1", "meta-llama/llama-4-maverick", "mistralai/mistral-medium-3"}},
        };
    }
    // The automatic variant is offered first, followed by the fixed ones from the largest suffix
    // to the smallest.
    if (provider_id == "moonshot") {
        return {
            {"llm", {"moonshot-v1-auto", "moonshot-v1-128k", "moonshot-v1-32k", "moonshot-v1-8k"}},
        };
    }
    if (provider_id == "stepfun") {
        return {
            {"llm", {"step-2-16k", "step-1-200k", "step-1-32k", "step-1-flash"}},
        };
    }
    if (provider_id == "baichuan") {
        return {
            {"llm", {"Baichuan4", "Baichuan4-Air", "Baichuan4-Turbo", "Baichuan3-Turbo"}},
        };
    }
    // The organisation before the slash is part of the id here as well, with its own letter case,
    // as in "THUDM/glm-4-9b-chat".
    if (provider_id == "siliconflow") {
        return {
            {"llm", {"deepseek-ai/DeepSeek-V3", "Qwen/Qwen2.5-72B-Instruct", "THUDM/glm-4-9b-chat", "meta-llama/Meta-Llama-3.1-405B-Instruct"}},
        };
    }
    if (provider_id == "cohere") {
        return {
            {"llm", {"command-a-03-2025", "command-r-plus-08-2024", "command-r-08-2024", "command-r7b-12-2024"}},
        };
    }
    // Spelling differs between services for the same model family:
    // "meta-llama/Llama-4-Scout-17B-16E-Instruct" here, "llama-4-scout-17b-16e" under "cerebras".
    if (provider_id == "together") {
        return {
            {"llm", {"meta-llama/Llama-4-Maverick-17Bx128E-Instruct-FP8", "meta-llama/Llama-4-Scout-17B-16E-Instruct", "Qwen/Qwen3-235B-A22B", "deepseek-ai/DeepSeek-R1", "mistralai/Mistral-Medium-3"}},
        };
    }
    // The ids are whole paths with several slashes, so code that splits a name at its first slash
    // would not get the model name from them.
    if (provider_id == "fireworks") {
        return {
            {"llm", {"accounts/fireworks/models/llama4-maverick-instruct-basic", "accounts/fireworks/models/llama4-scout-instruct-basic", "accounts/fireworks/models/deepseek-r1", "accounts/fireworks/models/qwen3-235b-a22b"}},
        };
    }
    if (provider_id == "cerebras") {
        return {
            {"llm", {"llama-4-scout-17b-16e", "llama3.3-70b", "qwen-3-32b"}},
        };
    }
    // The 70B Llama 3.3 model is "Meta-Llama-3.3-70B-Instruct" here, "llama3.3-70b" under
    // "cerebras" and "llama-3.3-70b-versatile" under "groq"; each service needs its own form.
    if (provider_id == "sambanova") {
        return {
            {"llm", {"Meta-Llama-3.3-70B-Instruct", "DeepSeek-R1", "QwQ-32B", "Qwen3-32B"}},
        };
    }
    if (provider_id == "huggingface") {
        return {
            {"llm", {"meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen3-235B-A22B", "deepseek-ai/DeepSeek-R1", "mistralai/Mistral-Small-24B-Instruct-2501", "google/gemma-3-27b-it"}},
        };
    }
    // The names under "audio" all appear under "llm" too, so one model can serve both kinds and a
    // renamed model has to be changed in both lists.
    if (provider_id == "google") {
        return {
            {"llm", {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.5-flash-lite", "gemini-2.5-flash-image", "gemini-3-pro-preview", "gemini-3-flash-preview", "gemini-3-pro-image-preview", "gemini-2.5-pro-preview", "gemini-2.5-flash-lite-preview-09-2025", "gemini-2.5-pro-preview-05-06", "gemma-3-27b-it", "gemma-3-12b-it", "gemma-3-4b-it", "gemma-3n-e4b-it", "gemma-3n-e2b-it", "gemma-2-27b-it", "gemma-2-9b-it"}},
            {"audio", {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-3-flash-preview", "gemini-3-pro-preview"}},
        };
    }
    // "voxtral-small-24b-2507" stands in both lists, as a text model and as the only audio model.
    if (provider_id == "mistral") {
        return {
            {"llm", {"devstral-2512", "ministral-14b-2512", "ministral-8b-2512", "mistral-large-2512", "codestral-2508", "mistral-small-3.2-24b-instruct", "mistral-nemo", "ministral-3b-2512", "mistral-medium-3.1", "devstral-medium", "devstral-small", "mistral-medium-3", "mistral-large-2411", "mistral-large-2407", "pixtral-large-2411", "mistral-small-3.1-24b-instruct", "mistral-large", "mixtral-8x22b-instruct", "mistral-small-24b-instruct-2501", "mixtral-8x7b-instruct", "mistral-7b-instruct", "mistral-7b-instruct-v0.3", "mistral-small-creative", "mistral-saba", "mistral-7b-instruct-v0.2", "voxtral-small-24b-2507", "mistral-7b-instruct-v0.1"}},
            {"audio", {"voxtral-small-24b-2507"}},
        };
    }
    if (provider_id == "perplexity") {
        return {
            {"llm", {"sonar-pro", "sonar", "sonar-deep-research", "r1-1776"}},
        };
    }
    // Has no "llm" list, only speech kinds: transcription, speech output and "sts". Code that
    // expects a text model for a known preset gets none here.
    if (provider_id == "elevenlabs") {
        return {
            {"stt", {"scribe_v2", "scribe_v1"}},
            {"tts", {"eleven_multilingual_v2", "eleven_flash_v2_5", "eleven_flash_v2", "eleven_text_to_sound_v2"}},
            {"sts", {"eleven_english_sts_v2", "eleven_multilingual_sts_v2"}},
        };
    }
    // Also without "llm"; the single "stt" entry is the only choice.
    if (provider_id == "iflytek") {
        return {
            {"stt", {"iat"}},
        };
    }
    // An unknown, empty or differently cased id ends here with no lists at all, which is not
    // reported as an error.
    return {};
}

}  // namespace qvx::application::providers
