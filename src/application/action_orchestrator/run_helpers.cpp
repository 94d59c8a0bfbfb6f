#include "application/action_orchestrator/run_helpers.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "application/action_orchestrator/orchestrator.hpp"
#include "application/connection_rules.hpp"
#include "application/deferred_paste.hpp"
#include "application/overlay_hooks.hpp"
#include "application/provider_registry.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/action_catalog.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {
namespace {

using domain::ActionMode;
using domain::AudioGenerationType;

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

bool text_input_generation(const domain::ActionDefinition& action) {
    return action.audio_gen_config && (action.audio_gen_config->generation_type == AudioGenerationType::TextToSpeech ||
                                       action.audio_gen_config->generation_type == AudioGenerationType::SoundEffects);
}

std::atomic<std::uint64_t> g_active_chain_runs{0};

}  // namespace

bool action_needs_stt(const domain::ActionDefinition& action) {
    return std::any_of(action.capability_requirements.begin(), action.capability_requirements.end(),
                       [](const domain::CapabilityRequirement& r) { return r.capability == domain::Capability::Stt; });
}

RunningHotkeyWork running_hotkey_work_state(const state::AppState& state, bool is_ai_run) {
    namespace hk = infrastructure::hotkeys;
    if (!is_ai_run) return RunningHotkeyWork::Nothing;
    auto hotkeys = hotkey_state_of(state);
    if (!hotkeys) return RunningHotkeyWork::Nothing;
    auto locked = hotkeys->lock();
    if (!locked) return RunningHotkeyWork::Nothing;
    const hk::HotkeyStateData& s = **locked;
    const bool target_is_dictation = s.cancel_target_id && s.dictation_action_ids.count(*s.cancel_target_id) > 0;
    if (target_is_dictation && (s.recording_cancel_active || s.processing_cancel_active))
        return RunningHotkeyWork::Dictation;
    if (s.processing_cancel_active && !target_is_dictation) return RunningHotkeyWork::AiRun;
    return RunningHotkeyWork::Nothing;
}

std::optional<ActionCommandError> refuse_ai_run_during_dictation(const state::AppState& state, bool is_ai_run) {
    const RunningHotkeyWork busy = running_hotkey_work_state(state, is_ai_run);
    if (busy == RunningHotkeyWork::Nothing) return std::nullopt;
    const bool dictation = busy == RunningHotkeyWork::Dictation;
    log::info("[cmd] AI run refused: a hotkey dictation (={}) or another AI run (={}) is still running", dictation,
              !dictation);
    return ActionCommandError{
        infrastructure::locale::translate_key(dictation ? "error.action_during_dictation"
                                                        : "error.dictation_during_action"),
        ActionNoticeKind::DictationRunning};
}

void set_processing_cancel_hotkey(const state::AppState& state, bool on) {
    if (auto hotkeys = hotkey_state_of(state)) infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, on);
}

void hide_previous_result_overlays(const state::AppHandlePtr& app) { overlay_hooks().hide_previous_results(app); }

PanelOverlayGuard::PanelOverlayGuard(state::AppHandlePtr app, std::shared_ptr<state::AppState> state,
                                     bool show_overlay)
    : app_(std::move(app)), state_(std::move(state)), active_(true), show_overlay_(show_overlay) {}

PanelOverlayGuard PanelOverlayGuard::show(state::AppHandlePtr app, std::shared_ptr<state::AppState> state,
                                          bool show_overlay) {
    log::debug("[panel_overlay_diag] Guard::show show_overlay={}", show_overlay);
    // The processing cancel is armed either way: the overlay's cancel and the hotkey
    // both reach the run through it.
    if (state) set_processing_cancel_hotkey(*state, true);
    if (show_overlay) {
        const auto [x, y] = state ? get_cursor_position(*state) : std::pair<double, double>{0.0, 0.0};
        overlay_hooks().show_processing(app, x, y);
    }
    return PanelOverlayGuard(std::move(app), std::move(state), show_overlay);
}

PanelOverlayGuard::PanelOverlayGuard(PanelOverlayGuard&& other) noexcept
    : app_(std::move(other.app_)),
      state_(std::move(other.state_)),
      active_(std::exchange(other.active_, false)),
      show_overlay_(other.show_overlay_) {}

void PanelOverlayGuard::disarm() {
    log::debug("[panel_overlay_diag] Guard::disarm (was active={})", active_);
    active_ = false;
}

PanelOverlayGuard::~PanelOverlayGuard() {
    if (!state_ && !app_) return;  // moved from
    log::debug("[panel_overlay_diag] Guard::drop active={} show_overlay={} will_hide={}", active_, show_overlay_,
               active_ && show_overlay_);
    if (!active_) return;
    if (show_overlay_) overlay_hooks().hide_processing(app_);
    if (state_) set_processing_cancel_hotkey(*state_, false);
}

void record_failed_run(state::AppState& state, const domain::ActionDefinition& action, const std::string& input,
                       const std::string& message, const std::optional<std::string>& image_base64, double duration) {
    const ConnectionDisplay display = resolve_connection_display(state, action, image_base64.has_value());
    infrastructure::HistoryRunRequest entry;
    entry.action = action;
    entry.input = input;
    entry.output = message;
    entry.image_base64 = image_base64;
    entry.duration = duration;
    entry.connection_name = display.display_name;
    entry.model_id = display.model_id;
    entry.is_local = display.is_local;
    entry.status = domain::HistoryEntryStatus::Error;
    auto app = state.app_handle;
    infrastructure::record_history_entry(*state.settings, *state.history, entry, [app] {
        if (app) emit_action_event(*app, "history-changed", "");
    });
}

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
            const auto& routing = (*settings)->routing_defaults;
            return text_input_generation(action) ? routing.default_tts_connection_id
                                                 : routing.default_sts_connection_id;
        }
        case ActionMode::AiTransform: break;
    }
    config::RoutingDefaults routing;
    {
        auto settings = state.settings->lock();
        if (!settings) return std::nullopt;
        routing = (*settings)->routing_defaults;
    }
    if (action_needs_stt(action)) {
        if (auto own = non_empty(action.stt_connection_id)) return own;
        return routing.default_stt_connection_id;
    }
    if (with_image) {
        std::optional<std::string> vision = action.vision_connection_id;
        if (!vision) vision = routing.default_vision_connection_id;
        if (vision && state.connection_catalog) {
            auto catalog = state.connection_catalog->lock();
            if (!catalog) return std::nullopt;
            if (find_connection_by_id((*catalog)->connections, *vision)) return vision;
        }
    }
    if (auto own = non_empty(action.llm_connection_id)) return own;
    return routing.default_llm_connection_id;
}

ConnectionDisplay describe_connection(const state::AppState& state, const std::optional<std::string>& connection_id) {
    ConnectionDisplay display;
    if (!connection_id || connection_id->empty() || !state.connection_catalog) return display;
    auto catalog = state.connection_catalog->lock();
    if (!catalog) return display;
    const domain::ConnectionDefinition* found = find_connection_by_id((*catalog)->connections, *connection_id);
    if (!found) return display;
    display.display_name = found->display_name;
    display.model_id = found->model_id;
    // The catalog lock is held while the registry is asked: catalog first, as everywhere.
    if (state.provider_registry) {
        if (auto registry = state.provider_registry->lock()) {
            if (const domain::ProviderPreset* preset = (*registry)->find_provider_preset(found->provider_id)) {
                display.is_local = preset->is_local;
            }
        }
    }
    return display;
}

ConnectionDisplay resolve_connection_display(const state::AppState& state, const domain::ActionDefinition& action,
                                             bool with_image) {
    return describe_connection(state, resolve_action_connection_id(state, action, with_image));
}

std::optional<std::string> run_request_output_text(const domain::ActionDefinition& final_action,
                                                   const std::optional<std::string>& saved_path) {
    const bool saves = final_action.mode == ActionMode::SaveToFile ||
                       (final_action.mode == ActionMode::AudioGeneration && text_input_generation(final_action));
    if (!saves) return std::nullopt;
    return saved_path.value_or(std::string());
}

bool is_run_cancelled(const std::string& failure_text, RunCancellation* run) {
    const bool moved = run ? run_is_cancelled(*run) : run_is_cancelled();
    if (moved) {
        if (run) {
            adopt_current_cancel_epoch(*run);
        } else {
            adopt_current_cancel_epoch();
        }
        return true;
    }
    return failure_text == infrastructure::locale::translate_key("status.processing_cancelled");
}

bool chain_has_ai_step(const state::AppState& state, const domain::ActionDefinition& action) {
    if (!state.action_catalog) return false;
    auto catalog = state.action_catalog->lock();
    if (!catalog) return false;
    std::unordered_set<std::string> visited;
    std::optional<std::string> next = action.chained_action_id;
    std::uint32_t counted = 0;
    while (next) {
        if (!visited.insert(*next).second) return false;
        const domain::ActionDefinition* follower = infrastructure::find_action(**catalog, *next);
        if (!follower) return false;
        if (follower->enabled) {
            if (domain::action_needs_audio(*follower)) return false;
            if (follower->mode == ActionMode::AiTransform || follower->mode == ActionMode::AudioGeneration) return true;
            if (counted >= 20) return false;
            ++counted;
        }
        next = follower->chained_action_id;
    }
    return false;
}

ActiveRunGuard::ActiveRunGuard(bool has_follower) : active_(has_follower) {
    if (active_) g_active_chain_runs.fetch_add(1);
}

ActiveRunGuard::ActiveRunGuard(ActiveRunGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }

ActiveRunGuard::~ActiveRunGuard() {
    if (!active_) return;
    // The last chain run to end would play or preview audio that generation put off;
    // audio generation is not part of this build, so nothing is ever parked.
    g_active_chain_runs.fetch_sub(1);
}

std::uint64_t ActiveRunGuard::active_chain_runs() { return g_active_chain_runs.load(); }

}  // namespace qvx::application::action_orchestrator
