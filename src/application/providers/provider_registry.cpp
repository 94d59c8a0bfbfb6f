/*
 * Keeps provider presets in a hash map and answers lookups by id, including the creation of
 * adapters. The registry takes no lock itself: the view's methods lock the shared slot for one
 * lookup and return values of their own, so callers hold no pointer into the map once the guard is
 * gone. The create, summary and capability lookups all go through find_provider_preset. The
 * display order is computed on first request and kept until the next registration.
 */
#include "application/providers/provider_registry.hpp"

#include <algorithm>

#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::providers {

void ProviderRegistry::register_provider_preset(domain::ProviderPreset preset) {
    // The key is copied out first, because the preset that holds it is moved into the map in the
    // same call.
    std::string id = preset.provider_id;
    presets_.insert_or_assign(std::move(id), std::move(preset));
    sorted_cache_.reset();
}

const domain::ProviderPreset* ProviderRegistry::find_provider_preset(std::string_view provider_id) const {
    // The pointer leads into the map. Later insertions leave it valid, but registering the same id
    // again overwrites the preset behind it.
    auto it = presets_.find(std::string(provider_id));
    return it == presets_.end() ? nullptr : &it->second;
}

Result<domain::AiProviderPtr> ProviderRegistry::create_provider(std::string_view provider_id) const {
    const auto* preset = find_provider_preset(provider_id);
    // A preset without a factory gives the same error as an unregistered id.
    if (!preset || !preset->factory) {
        using infrastructure::locale::fill_placeholder;
        using infrastructure::locale::translate_key;
        return fail(fill_placeholder(translate_key("error.provider_unknown"), "{provider_id}", provider_id));
    }
    return preset->factory();
}

std::optional<ProviderPresetSummary> ProviderRegistry::provider_preset_summary(std::string_view provider_id) const {
    const auto* preset = find_provider_preset(provider_id);
    if (!preset) return std::nullopt;
    return ProviderPresetSummary{preset->request_params,      preset->requires_auth,
                                 preset->default_endpoint_url, preset->stt_fallback_model,
                                 preset->stt_fallback_retry_count, preset->is_local};
}

std::vector<std::string> ProviderRegistry::preset_model_capabilities(std::string_view provider_id,
                                                                     std::string_view model_id) const {
    const auto* preset = find_provider_preset(provider_id);
    if (!preset) return {};
    auto it = preset->model_caps.find(std::string(model_id));
    return it == preset->model_caps.end() ? std::vector<std::string>{} : it->second;
}

// Not const because it fills the cache. The returned reference points into that cache, so the next
// registration invalidates it; copy the list to keep it longer.
const std::vector<std::string>& ProviderRegistry::sorted_provider_ids() {
    if (!sorted_cache_) {
        std::vector<std::pair<std::int64_t, std::string>> keyed;
        keyed.reserve(presets_.size());
        for (const auto& [id, preset] : presets_) {
            // Priorities compare as signed 32-bit numbers.
            keyed.emplace_back(static_cast<std::int32_t>(preset.default_priority), id);
        }
        // Pairs compare by priority, then by id: (5, "b") and (5, "a") come out as a, b, whatever
        // order the hash map gave them in.
        std::sort(keyed.begin(), keyed.end());
        sorted_cache_.emplace();
        for (auto& entry : keyed) sorted_cache_->push_back(std::move(entry.second));
    }
    return *sorted_cache_;
}

std::shared_ptr<ProviderRegistrySlot> make_provider_registry_slot(ProviderRegistry registry) {
    return std::make_shared<ProviderRegistrySlot>(kProviderRegistryLockPrefix, std::move(registry));
}

Result<ProviderRegistrySlot::Guard> lock_provider_registry(ProviderRegistrySlot& slot) { return slot.lock(); }

Result<std::optional<ProviderPresetSummary>> ProviderRegistryView::provider_preset_summary(
    std::string_view provider_id) const {
    auto guard = lock_provider_registry(*slot_);
    if (!guard) return fail(guard.error());
    return (*guard)->provider_preset_summary(provider_id);
}

Result<std::optional<domain::AiProviderPtr>> ProviderRegistryView::create_provider(std::string_view provider_id) const {
    auto guard = lock_provider_registry(*slot_);
    if (!guard) return fail(guard.error());
    auto provider = (*guard)->create_provider(provider_id);
    // The registry's error text is dropped here and becomes an empty optional, so an error from
    // this method means that the lock failed. The factory has run with the lock still held.
    if (!provider) return std::optional<domain::AiProviderPtr>();
    return std::optional<domain::AiProviderPtr>(std::move(*provider));
}

Result<std::vector<std::string>> ProviderRegistryView::preset_model_capabilities(std::string_view provider_id,
                                                                                 std::string_view model_id) const {
    auto guard = lock_provider_registry(*slot_);
    if (!guard) return fail(guard.error());
    return (*guard)->preset_model_capabilities(provider_id, model_id);
}

// Hands out a copy of the hook list, so the caller can run the hooks after the lock is released.
Result<std::vector<PreparationHookPtr>> ProviderRegistryView::preparation_hooks() const {
    auto guard = lock_provider_registry(*slot_);
    if (!guard) return fail(guard.error());
    return (*guard)->preparation_hooks();
}

}  // namespace qvx::application::providers
