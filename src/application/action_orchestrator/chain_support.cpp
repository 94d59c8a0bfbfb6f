/*
 * Works out which connection an action runs on, turns that id into display data, and uses both to
 * write the history entry of a failed run. The lookup goes from the action's own id to the routing
 * defaults in the settings; a failed settings lock ends it with no connection. Separate helpers
 * judge whether a failure was a cancellation and keep a process-wide count of running actions,
 * whose drop to zero releases held-back audio work.
 */
#include "application/action_orchestrator/chain_support.hpp"

#include "application/audio_gen/preview_flow.hpp"

#include "application/action_orchestrator/run_helpers.hpp"

#include <algorithm>

#include "application/action_orchestrator/action_error.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/providers/provider_registry.hpp"
#include "domain/action_traits.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {
namespace {

using domain::ActionMode;
using domain::AudioGenerationType;

// Treats an empty id as unset, so callers fall through to the routing default.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

// False without an audio config, so callers need no null check of their own.
bool text_input_generation(const domain::ActionDefinition& action) {
    return action.audio_gen_config && (action.audio_gen_config->generation_type == AudioGenerationType::TextToSpeech ||
                                       action.audio_gen_config->generation_type == AudioGenerationType::SoundEffects);
}

std::atomic<std::uint64_t> g_active_runs{0};

}  // namespace

// An explicit empty text comes back as an empty string, not as none, and does not trigger the
// fallback.
std::optional<std::string> resolve_text_override(const UsageOverride& cell, const std::optional<std::string>& fallback) {
    switch (cell.kind) {
        case UsageOverride::Kind::Absent: return std::nullopt;
        case UsageOverride::Kind::Inherit: return fallback;
        case UsageOverride::Kind::Explicit: return cell.value;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_action_connection_id(const state::AppState& state,
                                                        const domain::ActionDefinition& action, bool with_image) {
    switch (action.mode) {
        case ActionMode::LocalTransform:
        case ActionMode::StaticTextPaste:
        case ActionMode::SaveToFile: return std::nullopt;
        case ActionMode::AudioGeneration: {
            if (auto own = action.audio_gen_connection_id) return own;
            if (!action.audio_gen_config) return std::nullopt;
            auto settings = state.settings->lock();
            if (!settings) return std::nullopt;
            // A reference into the locked settings: the returned id is copied out before the guard
            // is released.
            const auto& routing = (*settings)->routing_defaults;
            // Generation types other than text-to-speech and sound effects take the
            // speech-to-speech default.
            return text_input_generation(action) ? routing.default_tts_connection_id
                                                 : routing.default_sts_connection_id;
        }
        case ActionMode::AiTransform: break;
    }
    // Copied out in its own scope so the settings lock is released before the connection catalog
    // is locked; the two are not held together here.
    config::RoutingDefaults routing;
    {
        auto settings = state.settings->lock();
        if (!settings) return std::nullopt;
        routing = (*settings)->routing_defaults;
    }
    // Tested before the image, so an action that needs speech-to-text keeps that connection even
    // when an image is sent.
    if (domain::action_needs_stt(action)) {
        if (auto own = non_empty(action.stt_connection_id)) return own;
        return routing.default_stt_connection_id;
    }
    if (with_image) {
        std::optional<std::string> vision = action.vision_connection_id;
        if (!vision) vision = routing.default_vision_connection_id;
        if (vision && state.connection_catalog) {
            auto catalog = state.connection_catalog->lock();
            if (!catalog) return std::nullopt;
            // An id missing from the catalog falls through to the language model: with vision "v1"
            // deleted and language model "m1" set, the result is "m1".
            if (connections::find_connection_by_id((*catalog)->connections, *vision)) return vision;
        }
    }
    if (auto own = non_empty(action.llm_connection_id)) return own;
    return routing.default_llm_connection_id;
}

ConnectionDisplay describe_connection(const state::AppState& state, const std::optional<std::string>& connection_id) {
    if (!state.connection_catalog || !state.provider_registry) return {};
    return describe_connection(*state.connection_catalog, *state.provider_registry, connection_id);
}

ConnectionDisplay resolve_connection_display(const state::AppState& state, const domain::ActionDefinition& action,
                                             bool with_image) {
    return describe_connection(state, resolve_action_connection_id(state, action, with_image));
}

// A saving action without a path yields an empty string, which keeps it distinct from the none of
// an action that does not save.
std::optional<std::string> run_request_output_text(const domain::ActionDefinition& final_action,
                                                   const std::optional<std::string>& saved_path) {
    const bool saves = final_action.mode == ActionMode::SaveToFile ||
                       (final_action.mode == ActionMode::AudioGeneration && text_input_generation(final_action));
    if (!saves) return std::nullopt;
    return saved_path.value_or(std::string());
}

bool is_run_cancelled(const std::string& failure_text, RunCancellation* run) {
    // Without a run object, the overloads that take no run do both the check and the adoption.
    const bool moved = run ? run_is_cancelled(*run) : run_is_cancelled();
    if (moved) {
        // Adopting the epoch changes state, so keep the answer: a repeated call may no longer see
        // this cancellation.
        if (run) {
            adopt_current_cancel_epoch(*run);
        } else {
            adopt_current_cancel_epoch();
        }
        return true;
    }
    // Whole-string match against the current translation; a message with added text around it does
    // not count as cancelled.
    return failure_text == infrastructure::locale::translate_key("status.processing_cancelled");
}

bool chain_has_ai_step(const state::AppState& state, const domain::ActionDefinition& action) {
    return state.action_catalog && chain_has_ai_step(action, *state.action_catalog);
}

std::function<void()> history_changed_notifier(const state::AppHandlePtr& app) {
    // Holds its own copy of the handle, so the callback can outlive the caller's; null is checked
    // when it fires.
    return [app] {
        if (app) emit_action_event(*app, "history-changed", "");
    };
}

void set_history_connection(infrastructure::catalogs::HistoryRunRequest& entry, const ConnectionDisplay& display) {
    entry.connection_name = display.display_name;
    entry.model_id = display.model_id;
    entry.is_local = display.is_local;
}

void record_failed_run(state::AppState& state, const domain::ActionDefinition& action, const std::string& input,
                       const std::string& message, const std::optional<std::string>& image_base64, double duration) {
    // Resolved when the failure is recorded, so settings changed during the run show up here.
    // Having an image at all, even an empty string, selects the vision route.
    const ConnectionDisplay display = resolve_connection_display(state, action, image_base64.has_value());
    infrastructure::catalogs::HistoryRunRequest entry;
    entry.action = action;
    entry.input = input;
    entry.output = message;
    entry.image_base64 = image_base64;
    entry.duration = duration;
    set_history_connection(entry, display);
    entry.status = domain::HistoryEntryStatus::Error;
    // Both stores are dereferenced unchecked, so settings and history must be set before a failure
    // is recorded.
    infrastructure::catalogs::record_history_entry(*state.settings, *state.history, entry,
                                         history_changed_notifier(state.app_handle));
}

ActiveRunGuard::ActiveRunGuard() { g_active_runs.fetch_add(1); }

// Hands the count over without touching the counter; the emptied guard then skips its decrement,
// so one run is subtracted once.
ActiveRunGuard::ActiveRunGuard(ActiveRunGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }

ActiveRunGuard::~ActiveRunGuard() {
    if (!active_) return;
    // The last run to end plays and previews what audio generation put off.
    if (g_active_runs.fetch_sub(1) == 1) audio_gen::last_active_run_ended();
}

// A snapshot: other threads may start or end runs right after the read.
std::uint64_t ActiveRunGuard::active_runs() { return g_active_runs.load(); }

}  // namespace qvx::application::action_orchestrator
