/*
 * Runs one action to its end on the calling thread and returns its final text or its failure. The
 * run refuses an AI run that may not start now, produces the first step's text, passes it to the
 * chain runner and gives the chain's outcome to delivery. These stages share the cancellation
 * object from the pipeline context, the guard that holds the processing display, and the cell that
 * keeps the clipboard backup until it is taken out. The hooks installed at the end connect that
 * guard to the overlay and to the processing cancel.
 */
#include "application/action_orchestrator/command_run.hpp"

#include <utility>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/chain_run.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/panel_overlay_guard.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/text_pipeline.hpp"
#include "application/delivery/post_pipeline.hpp"
#include "core/log.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {
namespace {

using domain::ActionDefinition;
using domain::ActionMode;
using domain::HotkeyExecutionMode;
using infrastructure::locale::translate_key;

// The application state behind a handle; none when it is not managed.
std::shared_ptr<state::AppState> state_of(state::AppHandle& app) { return app.managed.try_get<state::AppState>(); }

// Does nothing when the handle manages no state or that state has no hotkey state, so the hooks
// below need no checks of their own.
void command_set_processing_cancel(state::AppHandle& app, bool on) {
    if (auto st = state_of(app))
        if (auto hotkeys = delivery::hotkey_state_of(*st)) infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, on);
}

// Good for a single run(): the caller's backup and the cell's content are moved out on the way, so
// the object cannot be run a second time.
class CommandRun {
public:
    // state_ is declared before app_ and members are initialised in declaration order, so app_
    // reads the handle through the member, not through the moved-from parameter. The state must
    // not be null.
    CommandRun(ActionDefinition action, ActionCommandOptions options, std::shared_ptr<state::AppState> state,
               const std::optional<std::string>& typed_text, HotkeyExecutionMode execution_mode)
        : action_(std::move(action)),
          options_(std::move(options)),
          state_(std::move(state)),
          app_(state_->app_handle),
          typed_text_(typed_text),
          execution_mode_(execution_mode) {}

    ActionCommandResult run();

private:
    state::AppState& st() { return *state_; }
    // Looks at the mode the caller passed, not at the action's own hotkey_execution_mode.
    bool overlay_mode() const { return execution_mode_ == HotkeyExecutionMode::Overlay; }
    // "action-executing" is sent for every run that does not deliver into the result overlay.
    void executing(bool running) {
        if (!overlay_mode() && app_) emit_action_executing(*app_, running);
    }
    // The backup is taken out before the clipboard service is checked, so without a service it is
    // dropped. When the cell holds nothing, the clipboard stays as it is.
    void restore_backup() {
        if (std::optional<infrastructure::clipboard::ClipboardBackup> backup = backup_->take(); backup && st().clipboard) {
            infrastructure::clipboard::restore_clipboard(*st().clipboard, std::move(*backup));
        }
    }
    tl::unexpected<ActionCommandError> cancelled() {
        return tl::unexpected(
            ActionCommandError{translate_key("status.processing_cancelled"), ActionNoticeKind::Cancelled});
    }

    ActionCommandResult failure_exit(const ActionError& failure, double t0);
    ActionCommandResult chain_and_deliver(pipeline::TextPipelineOutput& result, double t0);

    ActionDefinition action_;
    ActionCommandOptions options_;
    std::shared_ptr<state::AppState> state_;
    state::AppHandlePtr app_;
    // A reference, so the caller's optional has to outlive the run. run_action_command() builds
    // and runs the object in one expression, which keeps its argument alive long enough.
    const std::optional<std::string>& typed_text_;
    HotkeyExecutionMode execution_mode_;
    bool ai_run_ = false;
    // Stays true after the cell has been emptied. It tells a backup from the caller's capture from
    // the one this class takes before the chain, which holds() cannot do.
    bool had_backup_ = false;
    RunCancellationPtr cancellation_;
    // Engaged for AI runs only. The moment it is reset matters: each exit drops it before the
    // clipboard is restored or the result delivered.
    std::optional<PanelOverlayGuard> guard_;
    // The caller's capture backup, else the one taken before the chain.
    std::shared_ptr<BackupCell> backup_ = std::make_shared<BackupCell>();
};

ActionCommandResult CommandRun::run() {
    ActiveRunGuard run_guard;
    // An action that calls no model itself still counts as an AI run when a follower in its chain
    // does. The flag decides the refusal, the display and the booking of usage.
    ai_run_ = action_.mode == ActionMode::AiTransform || action_.mode == ActionMode::AudioGeneration ||
              chain_has_ai_step(st(), action_);
    // Refused before "action-executing" true goes out, so this exit has no matching false to send.
    if (auto refusal = refuse_ai_run_during_dictation(hotkey_run_state(st()), ai_run_))
        return tl::unexpected(ActionCommandError{std::move(refusal->message), refusal->kind});

    pipeline::PipelineContext context = pipeline::pipeline_context_from_state(st());
    cancellation_ = context.cancellation;
    // Every later cancel check asks this same object, so the epoch is adopted before the pipeline
    // starts.
    adopt_current_cancel_epoch(*cancellation_);
    delivery::clear_stale_pending_paste(app_, st(), action_.id);

    // An AI run in Paste mode shows the overlay from whichever window it came. In Clipboard mode
    // it does so only when the command came from outside the main window, and a run without an AI
    // step does not show it at all.
    const bool show_overlay = ai_run_ && (execution_mode_ == HotkeyExecutionMode::Paste ||
                                          execution_mode_ == HotkeyExecutionMode::PasteClipboard ||
                                          options_.outside_main_window);
    if (overlay_mode()) {
        delivery::overlay_hooks().hide_previous_results(app_);
    } else {
        executing(true);
    }
    const double t0 = infrastructure::catalogs::unix_time_now_secs();
    // Noted before the value leaves the options. The exchange also resets the option to empty,
    // whereas a plain move would leave an engaged optional with a moved-from backup inside.
    had_backup_ = options_.clipboard_backup.has_value();
    if (had_backup_) backup_->put(std::exchange(options_.clipboard_backup, std::nullopt));

    log::info("[panel_overlay_diag] PANEL scope enter action_id={} is_ai={} show_processing={} show_overlay={} "
              "chained={}",
              action_.id, ai_run_, ai_run_, show_overlay, action_.chained_action_id.has_value());
    // The guard exists for every AI run, with or without a visible overlay, because the cancel
    // branch below depends on its presence.
    if (ai_run_) guard_.emplace(PanelOverlayGuard::show(app_, show_overlay));

    log::debug("[panel_overlay_diag] PANEL root pipeline.execute entering action_id={}", action_.id);
    pipeline::TextPipelineResult result = options_.ready_result
                                              ? pipeline::make_ready_pipeline_output(options_.ready_result->text)
                                              : pipeline::run_text_pipeline(typed_text_, context, action_);
    log::debug("[panel_overlay_diag] PANEL root pipeline.execute returned action_id={} ok={} cancelled_flag={}",
               action_.id, result.has_value(), run_is_cancelled(*cancellation_));

    // Checked before the result itself, so a pipeline that failed because of the cancel is
    // answered as cancelled and leaves no failed run in the history.
    if (guard_ && run_is_cancelled(*cancellation_)) {
        log::debug("[panel_overlay_diag] PANEL cancel detected after root pipeline.execute");
        adopt_current_cancel_epoch(*cancellation_);
        // The cancel takes the processing display down itself (and the overlay may belong
        // to a newer run by now), so the guard hides nothing. The processing cancel is
        // switched off all the same: left armed it would refuse every later AI run as
        // "still running". Every run was cancelled with this one, so none loses it.
        guard_->disarm();
        guard_.reset();
        if (auto hotkeys = delivery::hotkey_state_of(st())) infrastructure::hotkeys::set_processing_cancel_active(*hotkeys, false);
        restore_backup();
        executing(false);
        return cancelled();
    }
    if (!result) return failure_exit(result.error(), t0);
    return chain_and_deliver(*result, t0);
}

// Ends a run whose first step failed. A locked keyring is not recorded as a failed run, and its
// kind goes back to the front end; other failures are recorded and return their message without a
// kind.
ActionCommandResult CommandRun::failure_exit(const ActionError& failure, double t0) {
    guard_.reset();
    log::debug("[panel_overlay_diag] PANEL scope exited (guard dropped above)");
    log::error("[cmd] execute_action_inner failed: action={}, category={}, provider={}, error={}", action_.id,
               action_error_kind_variant_name(failure.kind), failure.provider_id.value_or(std::string("None")),
               failure.message);
    restore_backup();
    const bool keyring = failure.kind == ActionErrorKind::KeyringLocked;
    if (!keyring) {
        // The input the failure itself carries wins; the caller's failure_input_text fills in only
        // when there is none.
        record_failed_run(st(), action_, failure.input_text.value_or(options_.failure_input_text), failure.message,
                          failure.image_base64, infrastructure::catalogs::unix_time_now_secs() - t0);
    }
    executing(false);
    return tl::unexpected(ActionCommandError{
        failure.message, keyring ? std::optional<ActionNoticeKind>(ActionNoticeKind::KeyringLocked) : std::nullopt});
}

// Takes over once the first step has text. It runs the followers, takes the display down and
// delivers, whether or not the action has a chain; steps_run tells afterwards if a follower ran.
ActionCommandResult CommandRun::chain_and_deliver(pipeline::TextPipelineOutput& result, double t0) {
    log::debug("[chain_cb_diag] PANEL path pre_chain_backup capture for action_id={}", action_.id);
    // A backup from the caller is kept, since it shows the clipboard before the selection was
    // captured. A new one here would preserve the captured text instead.
    if (!backup_->holds() && st().clipboard) backup_->put(infrastructure::clipboard::backup_clipboard(*st().clipboard));
    const std::optional<std::string> connection_id =
        resolve_action_connection_id(st(), action_, result.image_base64.has_value());
    // A step that ran beforehand brings its own duration, as the clock here started after it.
    // Otherwise, with t0 at 100.0 and now at 102.5, the step took 2.5 seconds.
    const double first_step_secs =
        options_.ready_result ? options_.ready_result->duration_secs : infrastructure::catalogs::unix_time_now_secs() - t0;

    log::debug("[panel_overlay_diag] PANEL entering execute_chain root_action_id={} has_chain={}", action_.id,
               action_.chained_action_id.has_value());
    ChainRunRequest chain;
    chain.start_action = action_;
    chain.input_text = result.input_text;
    chain.output_text = result.text;
    chain.usage = result.usage;
    chain.usage_connection_id = connection_id;
    chain.books_no_usage = !ai_run_;
    chain.elapsed_secs = first_step_secs;
    if (options_.ready_result) {
        chain.saved_path = options_.ready_result->saved_path;
        chain.parked_history_key = options_.ready_result->parked_history_key;
    }
    chain.start_history.image_base64 = result.image_base64;
    chain.start_history.connection = describe_connection(st(), connection_id);
    chain.start_history.usage = result.usage;
    chain.state = state_;
    chain.cancellation = cancellation_;
    // The cell is shared, not copied: the chain runner can take the backup out, which is why
    // holds() is asked again after a failure.
    chain.backup = backup_;
    const double chain_started_at = infrastructure::catalogs::unix_time_now_secs();
    ChainResult outcome = run_chain_with_clipboard_restore(std::move(chain));
    log::debug("[panel_overlay_diag] PANEL execute_chain returned ok={}", outcome.has_value());

    // Comes before the error check so that the display is down on both the failed and the
    // successful way out, and before anything is pasted.
    guard_.reset();
    log::debug("[panel_overlay_diag] PANEL scope exited (guard dropped above)");
    if (result.injection_suspected && app_) emit_action_event(*app_, "prompt-injection-warning", "");

    if (!outcome) {
        // Only a backup from the caller's capture is put back here, and only if it is still in the
        // cell.
        if (had_backup_ && backup_->holds()) restore_backup();
        executing(false);
        if (is_run_cancelled(outcome.error().message, cancellation_.get())) return cancelled();
        return tl::unexpected(ActionCommandError{outcome.error().message, outcome.error().kind});
    }

    ChainOutcome& done = *outcome;
    std::uint32_t auto_clear = options_.clipboard_auto_clear_seconds;
    // With no follower the caller's delay stands. If the last follower is in Clipboard mode with
    // 30 seconds, 30 is passed as its own delay; if it is in Paste mode, no own delay is passed
    // and the settings come into play.
    if (done.steps_run > 0) {
        const ActionDefinition& final_action = done.final_action;
        std::optional<std::uint32_t> own_delay;
        if (final_action.hotkey_execution_mode == HotkeyExecutionMode::PasteClipboard ||
            final_action.hotkey_execution_mode == HotkeyExecutionMode::Clipboard) {
            own_delay = final_action.clipboard_auto_clear_seconds;
        }
        auto_clear = clipboard_auto_clear_seconds_or_setting(own_delay, *st().settings);
    }
    ActionRunRequest request = delivery_request_from_chain(
        st(), done, FirstStepFacts{result.image_base64, first_step_secs, chain_started_at, connection_id});
    // These fields come from the caller and from this run, not from the final action, so a
    // follower's own mode or auto-enter has no influence on a command run.
    request.clipboard_auto_clear_seconds = auto_clear;
    request.auto_enter = options_.auto_enter;
    request.execution_mode = execution_mode_;
    request.book_usage = ai_run_;
    // Ownership moves from the cell to the request, so from here on delivery alone decides about
    // the backup.
    if (std::optional<infrastructure::clipboard::ClipboardBackup> backup = backup_->take()) {
        request.clipboard_backup = std::make_shared<infrastructure::clipboard::ClipboardBackup>(std::move(*backup));
    }
    // Delivery restores a capture backup at once when nothing is pasted (overlay, a
    // saved or spoken result): the flag tells it the backup came from a capture.
    request.selection_captured = had_backup_;

    delivery::DeliveryServices services;
    services.state = state_;
    // No pending-paste store and no trigger arming: a command run pastes at once.
    delivery::run_post_pipeline(std::move(request), services);
    executing(false);
    // The text is moved out last, after the delivery request has been built from the same outcome.
    return std::move(done.text);
}

}  // namespace

void install_panel_overlay_hooks() {
    PanelOverlayHooks hooks;
    // The processing overlay's cancel button and the cancel hotkey both reach the run
    // through the processing cancel, so it is armed with the overlay too.
    hooks.show_processing_at_cursor = [](state::AppHandle& app) {
        // Armed before the overlay appears, and disarmed in hide_overlay only after it has gone,
        // so the cancel button is never visible without a cancel behind it.
        command_set_processing_cancel(app, true);
        const auto st = state_of(app);
        const auto [x, y] = st ? get_cursor_position(*st) : std::pair<double, double>{0.0, 0.0};
        delivery::overlay_hooks().show_processing(app.shared_from_this(), x, y);
    };
    hooks.hide_overlay = [](state::AppHandle& app) {
        delivery::overlay_hooks().hide_processing(app.shared_from_this());
        command_set_processing_cancel(app, false);
    };
    hooks.arm_processing_cancel = [](state::AppHandle& app) { command_set_processing_cancel(app, true); };
    hooks.deactivate_processing_cancel = [](state::AppHandle& app) { command_set_processing_cancel(app, false); };
    set_panel_overlay_hooks(std::move(hooks));
}

// The null check has to stay ahead of the constructor, which reads the application handle through
// the state.
ActionCommandResult run_action_command(domain::ActionDefinition action, ActionCommandOptions options,
                                       const std::shared_ptr<state::AppState>& state,
                                       const std::optional<std::string>& typed_text,
                                       domain::HotkeyExecutionMode execution_mode) {
    if (!state) return tl::unexpected(ActionCommandError{"Application state not available", std::nullopt});
    return CommandRun(std::move(action), std::move(options), state, typed_text, execution_mode).run();
}

}  // namespace qvx::application::action_orchestrator
