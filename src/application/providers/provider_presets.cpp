/*
 * Supplies the pieces from which provider presets are completed: model choice per role, child
 * presets, setup hints, discovery records and capability maps. Children and hints both pick models
 * through preset_model_for_capability, so they agree on the model for a role. The functions keep
 * no state of their own and work from their arguments, apart from the hint, which also reads
 * locale templates. Curated lists should therefore be final before children or hints are composed.
 */
#include "application/providers/provider_presets.hpp"

#include <algorithm>

#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::providers {

using domain::ChildPreset;
using domain::ModelCaps;
using domain::ModelDiscovery;
using domain::ModelLists;
using domain::RecommendedModels;
using domain::RequestParam;
using domain::RequestParamKind;
using domain::RequestParamSpec;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

// A recommended model wins; otherwise the first curated model for the role is used, so the order
// of a curated list matters. Roles other than llm, stt and audio give nullopt even if a curated
// list exists for them.
std::optional<std::string> preset_model_for_capability(std::string_view role, const RecommendedModels& recommended,
                                                       const ModelLists& curated) {
    const std::optional<std::string>* chosen = nullptr;
    if (role == "llm") chosen = &recommended.llm;
    else if (role == "stt") chosen = &recommended.stt;
    else if (role == "audio") chosen = &recommended.audio;
    else return std::nullopt;
    if (*chosen) return *chosen;
    auto it = curated.find(std::string(role));
    if (it != curated.end() && !it->second.empty()) return it->second.front();
    return std::nullopt;
}

// Yields zero to two children, transcribe before audio. Both carry stt in their two lists, because
// the audio child also serves speech input. The label, name and description are locale keys, not
// finished text.
std::vector<ChildPreset> build_child_presets(const RecommendedModels& recommended, const ModelLists& curated) {
    std::vector<ChildPreset> children;
    if (auto stt = preset_model_for_capability("stt", recommended, curated)) {
        children.push_back({"transcribe", "child_preset.transcribe_label", "child_preset.transcribe_name",
                            "child_preset.transcribe_desc", *stt, {"stt"}, {"stt"}, 0});
    }
    if (auto audio = preset_model_for_capability("audio", recommended, curated)) {
        children.push_back({"audio", "child_preset.audio_label", "child_preset.audio_name", "child_preset.audio_desc",
                            *audio, {"stt"}, {"stt"}, 10});
    }
    return children;
}

// Without an llm model there is no hint, even if stt or audio models exist. With no companion
// model the suffix is empty, and its placeholder is filled with that empty text.
std::optional<std::string> compose_setup_hint(const RecommendedModels& recommended, const ModelLists& curated) {
    auto llm = preset_model_for_capability("llm", recommended, curated);
    if (!llm) return std::nullopt;
    std::string suffix;
    if (auto stt = preset_model_for_capability("stt", recommended, curated)) {
        suffix += fill_placeholder(translate_key("hint.setup_template_stt"), "{stt_model}", *stt);
    }
    if (auto audio = preset_model_for_capability("audio", recommended, curated)) {
        suffix += fill_placeholder(translate_key("hint.setup_template_audio_suffix"), "{audio_model}", *audio);
    }
    std::string hint = fill_placeholder(translate_key("hint.setup_template"), "{llm_model}", *llm);
    return fill_placeholder(hint, "{companion_suffix}", suffix);
}

// Turns lists per capability into capabilities per model. With llm holding a, and stt holding a
// and b, the result maps a to llm and stt, and b to stt.
ModelCaps invert_model_map(const ModelLists& curated) {
    ModelCaps caps;
    for (const auto& [key, models] : curated) {
        for (const auto& model : models) caps[model].push_back(key);
    }
    return caps;
}

// Sets only the kind and the path, so auth, format and base URL keep the defaults of
// ModelDiscovery.
ModelDiscovery openai_compatible() {
    ModelDiscovery d;
    d.kind = ModelDiscovery::Kind::Live;
    d.path = "/models";
    return d;
}

ModelDiscovery openai_compatible_with_base(std::string base_url) {
    ModelDiscovery d = openai_compatible();
    d.default_base_url = std::move(base_url);
    return d;
}

namespace {
using P = RequestParam;
using K = RequestParamKind;
}  // namespace

std::vector<RequestParamSpec> custom_api_request_params() {
    return {domain::request_param_spec("{{temperature}}", P::Temperature, K::Float, false, true)};
}

// Ids must match exactly and follow each runner's own spelling, such as gemma3:27b for ollama and
// gemma-3-27b for lm-studio. Models not listed get no entry, and an unknown provider gets an empty
// map.
ModelCaps builtin_model_caps(std::string_view id) {
    const std::vector<std::string> lv = {"llm", "vision"};
    auto with = [](std::initializer_list<const char*> models, const std::vector<std::string>& caps) {
        ModelCaps out;
        for (const char* m : models) out[m] = caps;
        return out;
    };
    if (id == "ollama") return with({"gemma3:27b", "gemma3:12b", "gemma3:4b"}, lv);
    if (id == "lm-studio" || id == "openai-compat-local") {
        return with({"gemma-3-27b", "gemma-3-12b", "gemma-3-4b", "phi-4-multimodal"}, lv);
    }
    if (id == "foundry-local") return with({"gemma-3-12b", "gemma-3-4b", "phi-4-multimodal"}, lv);
    if (id == "jan" || id == "llamacpp") return with({"gemma-3-27b", "gemma-3-12b", "gemma-3-4b"}, lv);
    if (id == "gpt4all") return with({"gemma-3-4b", "gemma-3-12b"}, lv);
    if (id == "vllm") return with({"gemma-3-27b", "gemma-3-12b", "phi-4-multimodal"}, lv);
    if (id == "localai") {
        auto caps = with({"gemma-3-27b", "gemma-3-12b", "gemma-3-4b"}, lv);
        caps["whisper-1"] = {"stt"};
        return caps;
    }
    if (id == "elevenlabs") {
        // The helper gives one capability set to a whole group, so the stt, tts and sts groups are
        // built separately and merged into one map.
        auto caps = with({"scribe_v2", "scribe_v1"}, {"stt"});
        for (auto& [m, c] : with({"eleven_multilingual_v2", "eleven_flash_v2_5", "eleven_flash_v2", "eleven_text_to_sound_v2"},
                                 {"tts"})) {
            caps[m] = c;
        }
        for (auto& [m, c] : with({"eleven_english_sts_v2", "eleven_multilingual_sts_v2"}, {"sts"})) caps[m] = c;
        return caps;
    }
    if (id == "iflytek") return with({"iat"}, {"stt"});
    return {};
}

}  // namespace qvx::application::providers
