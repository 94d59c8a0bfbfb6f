#pragma once
// The provider registry: the forty presets by provider id, their display order, the
// preparation hooks run before a speech-to-text request, and the lookups the rest of the
// system reaches it through.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/ai_provider.hpp"
#include "domain/provider_preset.hpp"

namespace qvx::application::providers {

// Work run with a connection before it is used for speech-to-text (the local speech
// server's start). The connection is given as the request's ProviderConfig, whose
// connection_id names it; the connection record itself stays with its own store.
class PreparationHook {
public:
    virtual ~PreparationHook() = default;
    virtual Result<void> prepare(const domain::ProviderConfig& connection) = 0;
    // The endpoint the request must use instead of the connection's own (none: keep it),
    // or the error that ends the request. By default the preparation alone.
    virtual Result<std::optional<std::string>> endpoint_for(const domain::ProviderConfig& connection) {
        if (auto prepared = prepare(connection); !prepared) return fail(prepared.error());
        return std::optional<std::string>();
    }
};

using PreparationHookPtr = std::shared_ptr<PreparationHook>;

// What the pipelines copy from a preset while they build a provider.
struct ProviderPresetSummary {
    std::vector<domain::RequestParamSpec> request_params;
    bool requires_auth = false;
    std::optional<std::string> default_endpoint_url;
    std::optional<std::string> stt_fallback_model;
    std::optional<std::uint32_t> stt_fallback_retry_count;
    bool is_local = false;
};

class ProviderRegistry {
public:
    // Inserts or replaces by provider id; the display order is computed again.
    void register_provider_preset(domain::ProviderPreset preset);

    const domain::ProviderPreset* find_provider_preset(std::string_view provider_id) const;
    // A new adapter, or the text of "error.provider_unknown" naming the id.
    Result<domain::AiProviderPtr> create_provider(std::string_view provider_id) const;
    std::optional<ProviderPresetSummary> provider_preset_summary(std::string_view provider_id) const;
    // The capability keys the preset knows for the model (exact ids); empty when unknown.
    std::vector<std::string> preset_model_capabilities(std::string_view provider_id, std::string_view model_id) const;

    // Provider ids by default_priority, ties by id.
    const std::vector<std::string>& sorted_provider_ids();

    std::size_t size() const { return presets_.size(); }

    void add_preparation_hook(PreparationHookPtr hook) { preparation_hooks_.push_back(std::move(hook)); }
    std::vector<PreparationHookPtr> preparation_hooks() const { return preparation_hooks_; }

private:
    std::unordered_map<std::string, domain::ProviderPreset> presets_;
    std::optional<std::vector<std::string>> sorted_cache_;
    std::vector<PreparationHookPtr> preparation_hooks_;
};

inline constexpr const char* kProviderRegistryLockPrefix = "Provider registry lock poisoned: ";

using ProviderRegistrySlot = Guarded<ProviderRegistry>;

// A slot holding the registry, reporting a poisoned lock with the registry's name.
std::shared_ptr<ProviderRegistrySlot> make_provider_registry_slot(ProviderRegistry registry);

Result<ProviderRegistrySlot::Guard> lock_provider_registry(ProviderRegistrySlot& slot);

// The registry view of the pipelines: the lock is taken for each lookup only.
class ProviderRegistryView {
public:
    explicit ProviderRegistryView(std::shared_ptr<ProviderRegistrySlot> slot) : slot_(std::move(slot)) {}
    Result<std::optional<ProviderPresetSummary>> provider_preset_summary(std::string_view provider_id) const;
    // Nothing for an unknown id.
    Result<std::optional<domain::AiProviderPtr>> create_provider(std::string_view provider_id) const;
    Result<std::vector<std::string>> preset_model_capabilities(std::string_view provider_id,
                                                               std::string_view model_id) const;
    Result<std::vector<PreparationHookPtr>> preparation_hooks() const;

private:
    std::shared_ptr<ProviderRegistrySlot> slot_;
};

}  // namespace qvx::application::providers
