#pragma once
// PipelineContext: the shared stores one action run carries through its pipelines, and
// the run's own cancellation. Every handle points at the one store of the application
// state (never a copy); each store keeps its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/clipboard_reader.hpp"
#include "application/providers/provider_registry.hpp"
#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/secrets/secret_store.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::pipeline {

using action_orchestrator::ActionError;
using action_orchestrator::RunCancellationPtr;

using SettingsSlot = Guarded<config::SettingsSchema>;
using ConnectionCatalogSlot = Guarded<domain::ConnectionCatalog>;
using RetryPhrasesSlot = Guarded<infrastructure::catalogs::UserRetryPhrasesStore>;
using StripPhrasesSlot = Guarded<infrastructure::catalogs::UserStripPhrasesStore>;

struct PipelineContext {
    std::shared_ptr<SettingsSlot> settings;
    std::shared_ptr<infrastructure::secrets::SecretStoreSlot> secret_store;
    std::shared_ptr<delivery::ClipboardReaderSlot> clipboard;
    std::shared_ptr<providers::ProviderRegistrySlot> provider_registry;
    std::shared_ptr<ConnectionCatalogSlot> connection_catalog;
    std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> api_call_counter;
    // This run's epoch: a cancel raised after it was taken cancels this run only.
    RunCancellationPtr cancellation;
    std::shared_ptr<RetryPhrasesSlot> retry_phrases;  // may be null
    std::shared_ptr<StripPhrasesSlot> strip_phrases;  // may be null

    bool is_cancelled() const { return cancellation && cancellation->is_cancelled(); }
};

// A context over the given stores with a fresh cancellation (its epoch is the current
// cancel counter). A null clipboard slot, or a slot without a reader, reads as a
// clipboard that is always busy.
PipelineContext new_pipeline_context(std::shared_ptr<SettingsSlot> settings,
                                     std::shared_ptr<infrastructure::secrets::SecretStoreSlot> secret_store,
                                     std::shared_ptr<delivery::ClipboardReaderSlot> clipboard,
                                     std::shared_ptr<providers::ProviderRegistrySlot> provider_registry,
                                     std::shared_ptr<ConnectionCatalogSlot> connection_catalog,
                                     std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> api_call_counter,
                                     std::shared_ptr<RetryPhrasesSlot> retry_phrases,
                                     std::shared_ptr<StripPhrasesSlot> strip_phrases);

// The same over the stores of the application state.
PipelineContext pipeline_context_from_state(const state::AppState& state);

// Nothing when the run goes on; when it was cancelled logs
// "[<stage>] cancelled by user before attempt N/M — no further provider call" and gives
// the "status.processing_cancelled" failure.
std::optional<ActionError> check_cancelled_before_attempt(const PipelineContext& context, std::string_view stage,
                                                          std::uint32_t attempt, std::uint32_t total);

}  // namespace qvx::application::pipeline
