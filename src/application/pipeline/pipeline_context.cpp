/*
 * Gathers the shared stores of the application state into the context that one action run carries,
 * and answers before an attempt whether that run was cancelled. pipeline_context_from_state hands
 * the state's handles to new_pipeline_context, which fills in a clipboard when none is given and
 * takes a fresh cancellation. check_cancelled_before_attempt later reads that cancellation through
 * the context.
 */
#include "application/pipeline/pipeline_context.hpp"

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::application::pipeline {

PipelineContext new_pipeline_context(std::shared_ptr<SettingsSlot> settings,
                                     std::shared_ptr<infrastructure::secrets::SecretStoreSlot> secret_store,
                                     std::shared_ptr<delivery::ClipboardReaderSlot> clipboard,
                                     std::shared_ptr<providers::ProviderRegistrySlot> provider_registry,
                                     std::shared_ptr<ConnectionCatalogSlot> connection_catalog,
                                     std::shared_ptr<infrastructure::catalogs::ApiCallCounterSlot> api_call_counter,
                                     std::shared_ptr<RetryPhrasesSlot> retry_phrases,
                                     std::shared_ptr<StripPhrasesSlot> strip_phrases) {
    PipelineContext context;
    context.settings = std::move(settings);
    context.secret_store = std::move(secret_store);
    // Only the clipboard gets a fallback for null. build_provider_for_connection dereferences
    // secret_store and provider_registry unchecked, so those two handles must be set.
    context.clipboard = clipboard ? std::move(clipboard)
                                  : delivery::make_clipboard_reader_slot(std::make_shared<delivery::UnavailableClipboardReader>());
    context.provider_registry = std::move(provider_registry);
    context.connection_catalog = std::move(connection_catalog);
    context.api_call_counter = std::move(api_call_counter);
    // Taken when the context is made, so a cancel raised earlier does not stop this run. Make a
    // new context for each run: a reused one would keep the old epoch.
    context.cancellation = action_orchestrator::new_run_cancellation();
    context.retry_phrases = std::move(retry_phrases);
    context.strip_phrases = std::move(strip_phrases);
    return context;
}

PipelineContext pipeline_context_from_state(const state::AppState& state) {
    // A slot that holds no reader yet reads as a busy clipboard (the pipeline checks).
    return new_pipeline_context(state.settings, state.secret_store, state.clipboard_reader, state.provider_registry,
                                state.connection_catalog, state.api_call_counter, state.retry_phrases,
                                state.strip_phrases);
}

std::optional<ActionError> check_cancelled_before_attempt(const PipelineContext& context, std::string_view stage,
                                                          std::uint32_t attempt, std::uint32_t total) {
    // A context without a cancellation object counts as not cancelled; an empty result tells the
    // caller to go on.
    if (!context.is_cancelled()) return std::nullopt;
    log::info("[{}] cancelled by user before attempt {}/{} — no further provider call", stage, attempt, total);
    return action_orchestrator::action_error(infrastructure::locale::translate_key("status.processing_cancelled"),
                                             domain::ActionErrorKind::Unknown);
}

}  // namespace qvx::application::pipeline
