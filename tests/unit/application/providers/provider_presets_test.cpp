/*
 * Pins the built-in table of provider presets and the registry that serves it: order, lookup,
 * child presets, setup hints, request fields and model capabilities. Most tests share a fixture
 * that builds a fresh registry each time, so one that replaces a preset does not affect the
 * others. Two further tests build their own registry, one with a model catalog that overrides the
 * curated lists and one behind a lock that gets poisoned. Many expected values are copied from the
 * table, so a change there has to be repeated here.
 */
#include <gtest/gtest.h>

#include "application/providers/provider_presets.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::application::providers {
namespace {

using domain::ProviderPreset;

// Gives each test its own registry, since gtest creates a new fixture object per test.
class ProviderPresets : public ::testing::Test {
protected:
    // Declared before the registry because members are initialised in this order: the locale must
    // be English while the presets and their texts are built.
    qvx::test::EnglishLocaleGuard english_;
    ProviderRegistry registry_ = build_provider_presets();
    // For ids that are known to be registered, because the pointer is dereferenced whatever the
    // check says. Unknown ids are tested through find_provider_preset directly.
    const ProviderPreset& preset(const char* id) {
        const auto* p = registry_.find_provider_preset(id);
        EXPECT_NE(p, nullptr) << id;
        return *p;
    }
};

TEST_F(ProviderPresets, FortyRowsSortedByPriorityThenId) {
    EXPECT_EQ(registry_.size(), 40u);
    // The build order and the registry both count 40, so no row has replaced another one with the
    // same id.
    EXPECT_EQ(provider_preset_build_order().size(), 40u);
    // The full list is spelled out, so adding a preset or changing a priority means moving its id
    // here as well.
    const std::vector<std::string> expected = {
        "openai", "anthropic", "google", "openrouter", "xai", "deepseek", "groq", "mistral", "azure-openai",
        "azure-ai-inference", "perplexity", "huggingface", "elevenlabs", "cohere", "together", "fireworks", "cerebras",
        "sambanova", "qwen", "ernie", "doubao", "zhipu", "moonshot", "minimax", "hunyuan", "baichuan", "stepfun",
        "siliconflow", "iflytek", "ollama", "lm-studio", "foundry-local", "jan", "gpt4all", "vllm", "localai", "llamacpp",
        "openai-compat-local", "custom_api", "mock"};
    EXPECT_EQ(registry_.sorted_provider_ids(), expected);
}

TEST_F(ProviderPresets, ReplacingAPresetResorts) {
    (void)registry_.sorted_provider_ids();
    // A changed copy is registered again under the same id. The order was already read once above,
    // so a sorted list kept from that time would show up as stale. "mock" moves from last to
    // first, and the count stays at 40 because the row is replaced, not added.
    ProviderPreset moved = preset("mock");
    moved.default_priority = 1;
    registry_.register_provider_preset(moved);
    EXPECT_EQ(registry_.size(), 40u);
    EXPECT_EQ(registry_.sorted_provider_ids().front(), "mock");
}

TEST_F(ProviderPresets, LookupIsExact) {
    // Neither case nor outer blanks are forgiven: "OpenAI" and " openai" are both unknown.
    auto unknown = registry_.create_provider("OpenAI");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown provider: OpenAI");
    EXPECT_EQ(registry_.find_provider_preset(" openai"), nullptr);
    auto first = registry_.create_provider("openai");
    auto second = registry_.create_provider("openai");
    ASSERT_TRUE(first && second);
    // Each call creates a separate provider object, so two users of one id share no state through
    // it.
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ((*first)->supported_audio_formats(), (std::vector<std::string>{"wav", "mp3"}));
    // No value means that the provider names no audio formats, which differs from an empty list.
    EXPECT_FALSE((*registry_.create_provider("groq"))->supported_audio_formats());
    EXPECT_FALSE((*registry_.create_provider("ollama"))->supported_audio_formats());
}

TEST_F(ProviderPresets, ChildrenAndHintsAreComposedFromRecommendedModels) {
    const auto& google = preset("google");
    // One model serves both text and voice here, and there is no transcribe child, so the hint has
    // no speech-to-text part either.
    ASSERT_EQ(google.child_presets.size(), 1u);
    EXPECT_EQ(google.child_presets[0].preset_id, "audio");
    EXPECT_EQ(google.child_presets[0].model_id, "gemini-2.5-flash");
    EXPECT_EQ(google.child_presets[0].default_priority, 10u);
    EXPECT_EQ(google.setup_hint,
              "Tip: Use gemini-2.5-flash for text + vision, gemini-2.5-flash for voice input (instruct or transcribe mode). "
              "Add your (same) API key, it usually works for all.");

    const auto& openai = preset("openai");
    // The order is fixed: the transcribe child comes before the one for audio, and the hint lists
    // its parts in the same order.
    ASSERT_EQ(openai.child_presets.size(), 2u);
    EXPECT_EQ(openai.child_presets[0].preset_id, "transcribe");
    EXPECT_EQ(openai.child_presets[0].model_id, "gpt-4o-transcribe");
    EXPECT_EQ(openai.child_presets[1].model_id, "gpt-audio");
    EXPECT_EQ(openai.setup_hint,
              "Tip: Use gpt-5.2 for text + vision, gpt-4o-transcribe for speech-to-text, gpt-audio for voice input "
              "(instruct or transcribe mode). Add your (same) API key, it usually works for all.");
    EXPECT_EQ(openai.stt_fallback_model, "gpt-4o-mini-transcribe");
    EXPECT_EQ(openai.stt_fallback_retry_count, 2u);

    // No recommended audio model: the first curated one.
    const auto& azure = preset("azure-openai");
    ASSERT_EQ(azure.child_presets.size(), 2u);
    EXPECT_EQ(azure.child_presets[1].model_id, "gpt-audio-1.5");
    EXPECT_EQ(azure.model_caps.at("gpt-4.1"), (std::vector<std::string>{"llm", "vision"}));

    // Only the parts with a recommended model are listed, so a text model alone gives a hint with
    // a single part.
    EXPECT_EQ(preset("ollama").setup_hint,
              "Tip: Use gpt-oss:20b for text + vision. Add your (same) API key, it usually works for all.");
    EXPECT_TRUE(preset("anthropic").child_presets.empty());
    EXPECT_FALSE(preset("anthropic").setup_hint);
    // This hint is a fixed text from the row, not composed from models.
    EXPECT_EQ(preset("custom_api").setup_hint, "Custom API - Expert");
    EXPECT_FALSE(preset("mock").setup_hint);
    EXPECT_TRUE(preset("mock").child_presets.empty());
    EXPECT_FALSE(preset("iflytek").setup_hint);
    ASSERT_EQ(preset("elevenlabs").child_presets.size(), 2u);
    // The first child does not have to carry the recommended model: for this preset that is
    // "scribe_v2".
    EXPECT_EQ(preset("elevenlabs").child_presets[0].model_id, "eleven_multilingual_v2");
    EXPECT_EQ(domain::preset_recommended_model(preset("elevenlabs")), "scribe_v2");
    // A preset without a setup hint can still have a recommended model.
    EXPECT_EQ(domain::preset_recommended_model(preset("iflytek")), "iat");
}

TEST_F(ProviderPresets, RowSettings) {
    EXPECT_EQ(preset("localai").child_presets.at(0).model_id, "whisper-1");
    EXPECT_EQ(preset("ollama").default_endpoint_url, "http://localhost:11434/v1");
    EXPECT_TRUE(preset("ollama").is_local);
    EXPECT_TRUE(preset("mock").is_local && preset("mock").hidden && !preset("mock").requires_auth);
    EXPECT_FALSE(preset("elevenlabs").stt_supports_prompts);
    EXPECT_TRUE(preset("groq").stt_supports_prompts);
    // The size and the last path are checked together, so a field added at the end or moved there
    // is noticed.
    EXPECT_EQ(preset("groq").request_params.size(), 7u);
    EXPECT_EQ(preset("groq").request_params.back().json_path, "keep_alive");
    EXPECT_EQ(preset("azure-openai").request_params.at(4).default_value, "false");
    EXPECT_FALSE(preset("anthropic").request_params.at(3).default_enabled);
    EXPECT_TRUE(preset("elevenlabs").request_params.empty());
    EXPECT_FALSE(preset("custom_api").request_params.at(0).can_disable);
    // Every cloud default endpoint and every key page is HTTPS.
    for (const auto& id : provider_preset_build_order()) {
        // The lookup takes a C string, so the id is copied to get a terminating zero. The
        // temporary lives until the end of this statement, long enough for the call.
        const auto& p = preset(std::string(id).c_str());
        // Local endpoints may use plain HTTP, as the one for "ollama" does, and "iflytek" is left
        // out by id. The check on key pages below makes no such exceptions.
        if (p.default_endpoint_url && !p.is_local && id != "iflytek") {
            EXPECT_EQ(p.default_endpoint_url->rfind("https://", 0), 0u) << id;
        }
        if (p.api_key_help_url) EXPECT_EQ(p.api_key_help_url->rfind("https://", 0), 0u) << id;
    }
    EXPECT_EQ(registry_.preset_model_capabilities("google", "gemini-2.5-flash"),
              (std::vector<std::string>{"audio", "llm"}));
    // An unknown model gives an empty list, not an error.
    EXPECT_TRUE(registry_.preset_model_capabilities("openai", "no-such-model").empty());
    EXPECT_EQ(registry_.preset_model_capabilities("openai", "whisper-1"), (std::vector<std::string>{"stt"}));
    auto summary = registry_.provider_preset_summary("ollama");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->is_local);
    EXPECT_FALSE(registry_.provider_preset_summary("nope"));
}

TEST(ProviderPresetCatalog, ReplacesLlmListsAsEachRowAllows) {
    qvx::test::EnglishLocaleGuard english;
    ModelCatalogView catalog;
    // Three kinds of answer: a list that is present but empty, a list with one model, and no entry
    // at all for other ids.
    catalog.models_for_provider = [](std::string_view id) -> domain::ModelLists {
        if (id == "openai") return {{"llm", {}}};
        if (id == "mistral") return {{"llm", {}}};
        if (id == "anthropic") return {{"llm", {"claude-next"}}};
        return {};
    };
    catalog.model_details_for_provider = [](std::string_view id) -> domain::ModelCaps {
        if (id == "anthropic") return {{"claude-next", {"llm"}}};
        return {};
    };
    auto registry = build_provider_presets(catalog);
    // The empty list from the catalog is ignored for this row, which keeps its 34 built-in models,
    // whereas "mistral" accepts the empty list. Which of the two happens is decided per preset.
    EXPECT_EQ(registry.find_provider_preset("openai")->curated_models.at("llm").size(), 34u);
    const auto* mistral = registry.find_provider_preset("mistral");
    EXPECT_TRUE(mistral->curated_models.at("llm").empty());
    // The recommendation survives even though the list it would come from is now empty.
    EXPECT_EQ(mistral->recommended_models->llm, "mistral-large-2512");
    const auto* anthropic = registry.find_provider_preset("anthropic");
    EXPECT_EQ(anthropic->curated_models.at("llm"), (std::vector<std::string>{"claude-next"}));
    // Capabilities are merged, unlike the list of models: the catalog's entry is added, and a
    // built-in model that is no longer listed keeps its own.
    EXPECT_EQ(anthropic->model_caps.at("claude-next"), (std::vector<std::string>{"llm"}));
    EXPECT_EQ(anthropic->model_caps.at("claude-haiku-4-5"), (std::vector<std::string>{"llm", "vision"}));
}

TEST(ProviderRegistryLock, PoisonedLockIsReportedByName) {
    qvx::test::EnglishLocaleGuard english;
    auto slot = make_provider_registry_slot(build_provider_presets());
    ProviderRegistryView view(slot);
    // The result has two levels. The outer one says whether the registry could be locked, the
    // inner one whether the id is known, so an unknown id fails only inside.
    auto created = view.create_provider("nope");
    ASSERT_TRUE(created);
    EXPECT_FALSE(*created);
    // Puts the slot in the state it would have after a task failed while holding the lock; from
    // here on, locking returns an error.
    slot->poison();
    auto guard = lock_provider_registry(*slot);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "Provider registry lock poisoned: poisoned lock: another task failed inside");
    // "openai" is registered, so a missing summary here comes from the lock and not from the id.
    EXPECT_FALSE(view.provider_preset_summary("openai"));
}

}  // namespace
}  // namespace qvx::application::providers
