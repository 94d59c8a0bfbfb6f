/*
 * Carries a hotkey press from the trigger to the delivered result. A process-wide busy flag admits
 * one trigger at a time, except that the stop press of a dictation waits for the flag instead of
 * being ignored. The admitted run checks for conflicting work, captures the selection if asked to,
 * and branches by action: dictation goes to its own trigger function, while save and audio steps
 * do their work and join the text path when a chain follows. That path runs the pipeline or takes
 * the ready text, then the chain, then delivery. The clipboard backup travels along in a shared
 * cell, and each exit has to decide whether it is restored, dropped or handed on.
 */
#include "application/action_orchestrator/orchestrator.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/chain_run.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "application/action_orchestrator/dictation_trigger.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/action_orchestrator/step_runners.hpp"
#include "application/action_orchestrator/command_run.hpp"
#include "application/audio_gen/generation_run.hpp"
#include "application/delivery/save_to_file.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/run_routing.hpp"
#include "application/pipeline/text_pipeline.hpp"
#include "application/delivery/post_pipeline.hpp"
#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "state/app_state.hpp"

namespace qvx::application::action_orchestrator {
namespace {

namespace hk = infrastructure::hotkeys;
using domain::ActionDefinition;
using domain::ActionMode;
using domain::AudioGenerationType;
using infrastructure::locale::translate_key;

// Seconds as a fraction, read from the same replaceable clock that serves the sleeps in this code.
// Durations are differences of two such readings.
double now_secs() { return std::chrono::duration<double>(default_clock().now().time_since_epoch()).count(); }

void set_processing_cancel(const state::AppState& state, bool on) {
    if (auto hotkeys = delivery::hotkey_state_of(state)) hk::set_processing_cancel_active(*hotkeys, on);
}

// One hotkey run, from admission to its last event.
class HotkeyRun {
public:
    HotkeyRun(state::AppHandlePtr app, std::shared_ptr<state::AppState> state, ActionDefinition action,
              bool stop_press = false)
        : app_(std::move(app)), state_(std::move(state)), action_(std::move(action)), stop_press_(stop_press) {}

    void run();

private:
    state::AppState& st() { return *state_; }

    void executing(bool running) {
        if (app_) emit_action_executing(*app_, running);
    }
    // Fills in the action's id. Without a kind the front end gets a plain message to show.
    void report(const std::string& message, const std::string& category, bool bring_to_front,
                std::optional<ActionNoticeKind> kind = std::nullopt) {
        report_action_error(app_, message, action_.id, category, bring_to_front, kind);
    }
    // The restore step: the capture backup (if still held) goes back.
    void restore_backup() {
        if (std::optional<infrastructure::clipboard::ClipboardBackup> backup = pre_chain_->take(); backup && st().clipboard) {
            log::debug("[chain_cb_diag] auto-copy run ends without a paste — restoring the clipboard");
            infrastructure::clipboard::restore_clipboard(*st().clipboard, std::move(*backup));
        }
    }
    // The cancel is armed before the overlay is shown, and hide_processing() undoes both in
    // reverse order, so a visible overlay can always be cancelled.
    void show_processing() {
        const auto [x, y] = get_cursor_position(st());
        set_processing_cancel(st(), true);
        delivery::overlay_hooks().show_processing(app_, x, y);
    }
    void hide_processing() {
        delivery::overlay_hooks().hide_processing(app_);
        set_processing_cancel(st(), false);
    }
    bool capture_selection();
    void run_text_action(const std::optional<ReadyStepResult>& ready = std::nullopt);
    void run_save_action();
    void run_audio_action();
    void failure_exit(const ActionError& failure, double duration);

    state::AppHandlePtr app_;
    std::shared_ptr<state::AppState> state_;
    ActionDefinition action_;
    // Matters to dictation actions only, where it is passed on to run_dictation_trigger().
    bool stop_press_ = false;
    bool ai_run_ = false;
    // Set only after a successful capture. In the text path it decides whether an aborted run puts
    // the clipboard back, and delivery is told about it as well.
    bool selection_captured_ = false;
    // "action-executing" true went out and the processing state is up.
    bool processing_announced_ = false;
    // The window that was current before the copy; delivery receives it as its target. Empty when
    // no capture was attempted.
    std::optional<infrastructure::clipboard::TargetWindow> target_;
    // Shared with the chain runner, so the backup may be gone when an exit asks for it; restoring
    // then does nothing.
    std::shared_ptr<BackupCell> pre_chain_ = std::make_shared<BackupCell>();
};

// Returns false when the run must end. The error has been reported and the backup dealt with by
// then, and "action-executing" has not been sent yet, so the caller simply returns.
bool HotkeyRun::capture_selection() {
    // Without a clipboard service the run goes on uncaptured, and selection_captured_ stays false.
    if (!st().clipboard) return true;
    infrastructure::clipboard::ClipboardService& clipboard = *st().clipboard;
    // Target window and backup both have to be read before the copy, which may replace what the
    // clipboard holds.
    target_ = infrastructure::clipboard::current_target_window(clipboard);
    pre_chain_->put(infrastructure::clipboard::backup_clipboard(clipboard));
    infrastructure::clipboard::AutoCopyResult captured = infrastructure::clipboard::auto_copy_selection(clipboard, true, target_);
    if (captured) {
        log::info("Auto-copy: captured {} chars for action {}", captured->size(), action_.id);
        selection_captured_ = true;
        return true;
    }
    const infrastructure::clipboard::AutoCopyFailure& failure = captured.error();
    std::string message = failure.message;
    // Speech and sound effects need text to work on, so when nothing was copied their user is told
    // to select some first instead of seeing the general copy message.
    if (failure.nothing_copied && action_.mode == ActionMode::AudioGeneration && action_.audio_gen_config &&
        (action_.audio_gen_config->generation_type == AudioGenerationType::TextToSpeech ||
         action_.audio_gen_config->generation_type == AudioGenerationType::SoundEffects)) {
        message = translate_key("error.audio_gen.select_text_first");
    }
    report(message, "auto_copy", false);
    if (failure.modifiers_held) {
        log::warn("Auto-copy: modifiers still held after timeout — aborting action {}", action_.id);
    } else {
        log::info("Auto-copy: no new text captured — aborting action {}", action_.id);
    }
    // If the attempt never changed the clipboard, the backup is thrown away, as writing it back
    // would be needless. Otherwise it is restored.
    if (failure.clipboard_untouched) {
        (void)pre_chain_->take();
    } else {
        restore_backup();
    }
    return false;
}

// Common end of a failed pipeline. The clipboard is put back only if this run captured a
// selection; otherwise it is left as it is.
void HotkeyRun::failure_exit(const ActionError& failure, double duration) {
    if (selection_captured_) restore_backup();
    const bool keyring = failure.kind == domain::ActionErrorKind::KeyringLocked;
    // A locked keyring brings the main window forward in every case and carries its own kind. For
    // other failures the error kind decides.
    report(failure.message, std::string(action_error_category(failure.kind)),
           keyring || bring_to_front_for(failure.kind),
           keyring ? std::optional<ActionNoticeKind>(ActionNoticeKind::KeyringLocked) : std::nullopt);
    if (!keyring) {
        record_failed_run(st(), action_, failure.input_text.value_or(std::string()), failure.message,
                          failure.image_base64, duration);
    }
    executing(false);
}

// Runs everything from the first step's text to delivery. With `ready` set, the step has already
// run in run_save_action() or run_audio_action(), and its text replaces the pipeline's output.
void HotkeyRun::run_text_action(const std::optional<ReadyStepResult>& ready) {
    pipeline::log_connection_routing(*st().settings, "handle_action_trigger", action_.llm_connection_id,
                                     "default_llm_connection_id");
    pipeline::PipelineContext context = pipeline::pipeline_context_from_state(st());
    RunCancellationPtr cancellation = context.cancellation;
    // A generation step that went before has announced the run and shows the
    // processing state already; its chain goes on under the same display.
    if (ai_run_ && !processing_announced_) {
        executing(true);
        show_processing();
        processing_announced_ = true;
    }
    const double t0 = now_secs();
    // A save or generation step that already ran hands its text on instead of the pipeline.
    pipeline::TextPipelineResult result =
        ready ? pipeline::make_ready_pipeline_output(ready->text) : block_on_text_pipeline(context, action_);
    // For a ready step the end time is calculated: with t0 at 100 and a duration of 3, t1 is 103,
    // so t1 - t0 gives the step's real duration although no time has passed here.
    const double t1 = ready ? t0 + ready->duration_secs : now_secs();

    log::debug("[chain_cb_diag] HOTKEY path pre_chain_backup capture for action_id={} has_chain={} pre_auto_copy={}",
               action_.id, action_.chained_action_id.has_value(), selection_captured_);
    // An uncaptured run backs up the clipboard only now, before the chain. After a capture the
    // older backup must stay, because the clipboard has held the selection since.
    if (!selection_captured_ && st().clipboard) pre_chain_->put(infrastructure::clipboard::backup_clipboard(*st().clipboard));

    const bool has_chain = action_.chained_action_id.has_value();
    if (ai_run_) {
        bool cancelled = false;
        // Without a chain the work is over, so the display goes first and the cancel is checked
        // afterwards, which still catches a cancel that arrives in between. With a chain the
        // display stays up for the followers.
        if (!has_chain) {
            hide_processing();
            cancelled = run_is_cancelled(*cancellation);
        } else {
            cancelled = run_is_cancelled(*cancellation);
            if (cancelled) hide_processing();
        }
        // Comes before the result is examined, so a failure caused by the cancel is neither
        // reported nor written to the history.
        if (cancelled) {
            log::info("Action {} cancelled by user during processing", action_.id);
            adopt_current_cancel_epoch(*cancellation);
            if (selection_captured_) restore_backup();
            executing(false);
            return;
        }
    }
    if (!result) {
        // Only a run with a chain still shows the display at this point; without one it was hidden
        // above.
        if (ai_run_ && has_chain) hide_processing();
        log::warn("Action {} failed: {}", action_.id, result.error().message);
        failure_exit(result.error(), t1 - t0);
        return;
    }
    log::info("Action {} executed successfully: {} chars", action_.id, result->text.size());
    if (result->injection_suspected && app_) emit_action_event(*app_, "prompt-injection-warning", "");

    const std::optional<std::string> connection_id =
        resolve_action_connection_id(st(), action_, result->image_base64.has_value());
    ChainRunRequest chain;
    chain.start_action = action_;
    chain.input_text = result->input_text;
    chain.output_text = result->text;
    chain.usage = result->usage;
    chain.usage_connection_id = connection_id;
    // A run without any AI step books no usage, neither in the chain nor in delivery, which gets
    // the same flag the other way round as book_usage.
    chain.books_no_usage = !ai_run_;
    chain.elapsed_secs = t1 - t0;
    if (ready) {
        chain.saved_path = ready->saved_path;
        chain.parked_history_key = ready->parked_history_key;
    }
    chain.start_history.image_base64 = result->image_base64;
    chain.start_history.connection = describe_connection(st(), connection_id);
    chain.start_history.usage = result->usage;
    chain.state = state_;
    chain.cancellation = cancellation;
    chain.backup = pre_chain_;
    // The request is moved into the call, so it must not be read afterwards. The lambda borrows it
    // by reference, which holds because the result is awaited right here.
    ChainResult outcome = block_on_step("chain", [&] { return run_chain_with_clipboard_restore(std::move(chain)); });

    if (!outcome) {
        if (ai_run_ && has_chain) hide_processing();
        if (selection_captured_) restore_backup();
        // A cancel comes back as an ordinary chain error and is told apart by its message and the
        // cancellation object. It ends quietly, without an error report.
        if (is_run_cancelled(outcome.error().message, cancellation.get())) {
            log::info("Chain of action {} cancelled by user", action_.id);
            executing(false);
            return;
        }
        report(outcome.error().message, "chain", true, outcome.error().kind);
        executing(false);
        return;
    }
    if (ai_run_ && has_chain) hide_processing();

    ChainOutcome& done = *outcome;
    // Failed and cancelled runs have returned by now, so only a run that goes on to delivery waits
    // these 300 ms.
    default_clock().sleep_for(std::chrono::milliseconds(300));

    const domain::ActionDefinition& final_action = done.final_action;
    std::optional<std::uint32_t> own_delay;
    // Only the two modes that name the clipboard use the action's own delay. For a final action in
    // Paste mode own_delay stays empty, and the settings come into play.
    if (final_action.hotkey_execution_mode == domain::HotkeyExecutionMode::PasteClipboard ||
        final_action.hotkey_execution_mode == domain::HotkeyExecutionMode::Clipboard) {
        own_delay = final_action.clipboard_auto_clear_seconds;
    }
    ActionRunRequest request =
        delivery_request_from_chain(st(), done, FirstStepFacts{result->image_base64, t1 - t0, t1, connection_id});
    // Mode and auto-enter are taken from the final action, so with a chain the last follower
    // determines how the result is delivered.
    request.auto_enter = final_action.auto_enter;
    request.execution_mode = final_action.hotkey_execution_mode;
    request.clipboard_auto_clear_seconds = clipboard_auto_clear_seconds_or_setting(own_delay, *st().settings);
    // The hotkey of the action that was pressed wins over the final action's, which is used only
    // when the first has none.
    request = set_request_optional_text(request, action_.direct_hotkey ? action_.direct_hotkey
                                                                       : final_action.direct_hotkey);
    // Hands the backup to delivery and empties the cell, so nothing in this run can restore it a
    // second time.
    if (std::optional<infrastructure::clipboard::ClipboardBackup> backup = pre_chain_->take()) {
        request.clipboard_backup = std::make_shared<infrastructure::clipboard::ClipboardBackup>(std::move(*backup));
    }
    request.selection_captured = selection_captured_;
    request.book_usage = ai_run_;

    delivery::DeliveryServices services;
    services.state = state_;
    services.pending_paste = st().pending_paste;
    // Holds its own share of the state rather than a pointer to this run, so the callback stays
    // valid if it is called after the run object has gone.
    services.arm_paste_trigger = [state = state_](domain::PasteTriggerMode mode,
                                                  const std::optional<std::string>& hotkey) {
        delivery::arm_paste_trigger(*state, mode, hotkey);
    };
    services.target = target_;
    block_on_step("delivery", [&] {
        delivery::run_post_pipeline(std::move(request), services);
        return 0;
    });
    executing(false);
}

// Works in a fixed order: admission, capture, then the branch for the kind of action. A refused
// press returns before it has touched the pending paste, the overlay or the clipboard.
void HotkeyRun::run() {
    ai_run_ = (action_.mode == ActionMode::AiTransform || action_.mode == ActionMode::AudioGeneration ||
               chain_has_ai_step(st(), action_));
    const bool stt = domain::action_needs_stt(action_);
    // A dictation press is not presented as an AI run here, even if its chain has an AI step.
    // run_dictation_trigger() makes its own check, so the press that stops a recording can get
    // through.
    const RunningWork busy = running_hotkey_work_state(hotkey_run_state(st()), ai_run_ && !stt);
    if (busy != RunningWork::Nothing) {
        log::info("Action {} refused: a hotkey dictation (={}) or another AI run (={}) is still running", action_.id,
                  busy == RunningWork::Dictation, busy == RunningWork::AiRun);
        show_refusal_notice(app_, translate_key(busy == RunningWork::Dictation ? "error.action_during_dictation"
                                                                                : "error.dictation_during_action"));
        return;
    }
    delivery::clear_stale_pending_paste(app_, st(), action_.id);
    // Created after the refusal, so a refused press does not count as an active run. It lasts
    // until the whole run has returned.
    ActiveRunGuard guard;
    log::info("[trigger_diag] action={} auto_copy_before={} auto_enter={} needs_stt={} mode={} exec_mode={}",
              action_.id, action_.auto_copy_before, action_.auto_enter, stt, domain::enum_text(action_.mode),
              domain::enum_text(action_.hotkey_execution_mode));
    // The pause applies only when the hook answers true, and it comes before the capture, which
    // asks for the current target window.
    if (!stt && delivery::overlay_hooks().hide_chat_if_current(app_)) default_clock().sleep_for(std::chrono::milliseconds(200));

    // Voice changer and audio isolation work on recorded audio: the selection is never
    // captured for them, so the clipboard never ends up holding it.
    const bool audio_input = domain::is_audio_input_action(action_);
    if (action_.auto_copy_before && !stt && action_.mode != ActionMode::SaveToFile && !audio_input) {
        if (!capture_selection()) return;
    }

    if (stt) {
        // Only the start or the stop: the recording and its transcription run elsewhere.
        run_dictation_trigger(app_, st(), action_, stop_press_);
        return;
    }
    // An audio generation without an AI step in its chain also gets here, although ai_run_ is set
    // for it.
    if (action_.mode != ActionMode::AiTransform && !chain_has_ai_step(st(), action_)) {
        delivery::overlay_hooks().hide_previous_results(app_);
    }
    if (action_.mode == ActionMode::SaveToFile) {
        run_save_action();
        return;
    }
    // The config is checked here because run_audio_action() dereferences it without asking. An
    // audio action without one continues on the text path.
    if (action_.mode == ActionMode::AudioGeneration && action_.audio_gen_config) {
        run_audio_action();
        return;
    }
    run_text_action();
}

// Saves first and runs the chain only if a path came back and a follower is set. In the other
// cases the history entry is written here.
void HotkeyRun::run_save_action() {
    if (!action_.save_file_config) {
        report(translate_key("error.save_to_file.folder_missing"), "save_to_file", true);
        executing(false);
        return;
    }
    const double t0 = now_secs();
    std::string text;
    // Read separately from the save, to serve as the history's input text and as the text the
    // chain continues with. A failed read gives an empty string.
    if (st().clipboard) text = infrastructure::clipboard::read_clipboard_text(*st().clipboard).value_or(std::string());
    auto saved = delivery::run_save_to_file_action(st(), app_ ? app_->platform.file_dialogs : nullptr, action_);
    const ConnectionDisplay display = resolve_connection_display(st(), action_, false);
    if (!saved) {
        infrastructure::catalogs::record_run_in_history(*st().settings, *st().history, action_, text, saved,
                                                        now_secs() - t0, display.display_name, display.model_id,
                                                        display.is_local, history_changed_notifier(app_));
        // Nothing to save, or a busy clipboard, is the user's to fix where they are:
        // only a real failure brings the main window forward.
        report(saved.error(), "save_to_file", delivery::save_failure_brings_to_front(saved.error()));
        executing(false);
        return;
    }
    // An empty path ends the run even if a follower is set. It is recorded as a run but not
    // reported as an error.
    if (saved->empty() || !action_.chained_action_id) {
        infrastructure::catalogs::record_run_in_history(*st().settings, *st().history, action_, text, saved,
                                                        now_secs() - t0, display.display_name, display.model_id,
                                                        display.is_local, history_changed_notifier(app_));
        executing(false);
        return;
    }
    // No history entry is written on this way out: the path and the duration travel in the ready
    // result for the chain to use.
    run_text_action(ReadyStepResult{text, *saved, std::nullopt, now_secs() - t0});
}

// Reads its input from the clipboard, which holds the selection if one was captured. The early
// exits come before the processing display, so they have nothing to take down.
void HotkeyRun::run_audio_action() {
    const domain::AudioGenConfig& config = *action_.audio_gen_config;
    const AudioGenerationType type = config.generation_type;
    const std::string connection_id = audio_gen::resolve_audio_gen_connection_id(st(), action_);
    // No selection is captured for these two types, so the backup cell is cleared without writing
    // anything back.
    if (type == AudioGenerationType::VoiceChanger || type == AudioGenerationType::AudioIsolation) {
        report(translate_key("error.audio_gen.not_supported"), "audio_gen", true);
        (void)pre_chain_->take();
        executing(false);
        return;
    }
    // Stays empty if there is no reader, if the reader cannot be locked or if the read fails; all
    // three are reported as a busy clipboard. An empty text that was read successfully is handled
    // by the next check.
    std::optional<std::string> text;
    if (st().clipboard_reader) {
        if (auto reader = st().clipboard_reader->lock(); reader && **reader) {
            if (auto read = (**reader)->read_text()) text = std::move(*read);
        }
    }
    if (!text) {
        report(translate_key("error.clipboard.busy"), "audio_gen", false);
        restore_backup();
        executing(false);
        return;
    }
    // Text made only of spaces, tabs and line breaks counts as no input. After a capture the
    // message asks for a selection; otherwise it depends on whether a sound prompt or a text to
    // speak is missing.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
        const char* key = selection_captured_ ? "error.audio_gen.select_text_first"
                          : type == AudioGenerationType::SoundEffects ? "error.audio_gen.no_prompt"
                                                                      : "error.audio_gen.no_text";
        report(translate_key(key), "audio_gen", false);
        restore_backup();
        executing(false);
        return;
    }
    // Adopted before show_processing() arms the cancel, so that a cancel of this run comes after
    // the epoch its checks go by.
    adopt_current_cancel_epoch();
    executing(true);
    show_processing();
    // Tells run_text_action() to go on under this display instead of announcing the run a second
    // time.
    processing_announced_ = true;
    const double t0 = now_secs();
    const bool has_chain = action_.chained_action_id.has_value();
    audio_gen::AudioGenRunArgs args;
    args.input = audio_gen::AudioGenInput::of_text(*text);
    args.action_name = action_.name;
    args.connection_id = connection_id;
    args.config = config;
    args.cancellable = true;
    // With a follower the generation is not the end of the run, so it neither books usage nor
    // closes the counted run.
    args.book_usage = !has_chain;
    args.ends_counted_run = !has_chain;
    audio_gen::AudioGenResult result =
        block_on_step("audio_gen", [&] { return audio_gen::run_audio_generation(state_, std::move(args)); });
    const bool cancelled = (result && result->cancelled) || run_is_cancelled();
    // True exactly when run_text_action() will follow, and only then the display stays up. One
    // saved file and a follower continue; a follower with neither a file nor a session does not.
    const bool continues = !cancelled && result && has_chain && (!result->saved_paths.empty() || result->session_id);
    if (!continues) hide_processing();
    if (cancelled) {
        log::info("Audio gen {} cancelled by user during processing", action_.id);
        adopt_current_cancel_epoch();
        // With a chain the generation was told not to book usage. If files exist but the cancel
        // keeps the chain from running, the usage is booked here.
        if (has_chain && result && !result->saved_paths.empty() && st().token_tracker)
            infrastructure::catalogs::record_action_usage(st().token_tracker.get(), connection_id, std::nullopt);
        restore_backup();
        executing(false);
        return;
    }
    if (!result) {
        report(result.error().message, "audio_gen", true, result.error().kind);
    }
    // Shared end for a failure, for a run without a follower and for a generation that left
    // nothing to hand on. Each gets its history entry here.
    if (!result || !has_chain || (result->saved_paths.empty() && !result->session_id)) {
        audio_gen::record_audio_gen_history(st(), action_, *text, result, now_secs() - t0);
        restore_backup();
        executing(false);
        return;
    }
    std::string joined;
    // Several files become one string: "a.mp3" and "b.mp3" give "a.mp3, b.mp3".
    for (const auto& p : result->saved_paths) joined += (joined.empty() ? "" : ", ") + p;
    // An empty list is passed as no path at all, and the session id takes the place of the parked
    // history key, so the chain still has something to refer to.
    run_text_action(ReadyStepResult{*text, joined.empty() ? std::nullopt : std::optional<std::string>(joined),
                                    result->session_id, now_secs() - t0});
}

}  // namespace

// One flag for the whole process, created on first use. Whoever switches it from false to true has
// to clear it again.
std::atomic<bool>& hotkey_action_busy() {
    static std::atomic<bool> busy{false};
    return busy;
}

// Takes a copy under the lock, so the answer may be out of date once it is used. A missing hotkey
// state reads as nothing armed, while a failed lock gives no value, which lets callers tell idle
// from unknown.
std::optional<HotkeyRunState> hotkey_run_state(const state::AppState& state) {
    auto hotkeys = delivery::hotkey_state_of(state);
    if (!hotkeys) return HotkeyRunState{};
    auto locked = hotkeys->lock();
    if (!locked) return std::nullopt;
    const infrastructure::hotkeys::HotkeyStateData& s = **locked;
    HotkeyRunState run;
    // Either the processing cancel is marked as a dictation's, or the current cancel target is one
    // of the known dictation actions. An absent target id alone gives false.
    run.cancel_target_is_dictation =
        s.processing_cancel_is_dictation || (s.cancel_target_id && s.dictation_action_ids.count(*s.cancel_target_id) > 0);
    run.recording_cancel_armed = s.recording_cancel_active;
    run.processing_cancel_armed = s.processing_cancel_active;
    return run;
}

void emit_action_executing(state::AppHandle& app, bool running) {
    emit_action_event(app, "action-executing", nlohmann::ordered_json(running));
}

// Falls back to (0, 0) when there is no clipboard service, no desktop or no readable position, so
// callers always get coordinates.
std::pair<double, double> get_cursor_position(const state::AppState& state) {
    if (state.clipboard && state.clipboard->desktop) {
        if (auto pos = state.clipboard->desktop->cursor_position()) {
            return {static_cast<double>(pos->first), static_cast<double>(pos->second)};
        }
    }
    return {0.0, 0.0};
}

// Admits or drops the press, then runs the action on the calling thread until it is finished. The
// busy flag is held for all that time.
void handle_action_trigger(const state::AppHandlePtr& app, const std::shared_ptr<state::AppState>& state,
                           const std::string& action_id) {
    if (!state || !state->action_catalog) return;
    // Returns a copy, so the catalog is unlocked again before the action runs. An unknown id and a
    // failed lock look the same to the caller.
    auto find = [&]() -> std::optional<ActionDefinition> {
        auto catalog = state->action_catalog->lock();
        if (!catalog) return std::nullopt;
        if (const ActionDefinition* found = infrastructure::catalogs::find_action(**catalog, action_id)) return *found;
        return std::nullopt;
    };
    bool expected = false;
    bool stop_press = false;
    bool clear_busy_at_end = true;
    // The exchange succeeds for one thread only, even if two presses arrive together.
    if (!hotkey_action_busy().compare_exchange_strong(expected, true)) {
        // The stop press of a running dictation waits for the hotkey action that holds the flag.
        auto hotkeys = delivery::hotkey_state_of(*state);
        // Remembers which dictation was running at the moment of the press, for comparison after
        // the wait.
        const auto first = hotkeys ? infrastructure::hotkeys::get_dictation_cancel_target(*hotkeys) : std::nullopt;
        auto action = first ? find() : std::nullopt;
        if (!first || !action || !domain::action_needs_stt(*action)) {
            log::info("Hotkey action already in progress, ignoring trigger for {}", action_id);
            return;
        }
        log::info("Dictation stop {} waits for the running hotkey action", action_id);
        // Allows five seconds in steps of 25 ms, which is about 200 attempts. The monotonic clock
        // keeps a change of the system time from shortening or stretching the wait.
        const auto deadline = default_clock().monotonic_now() + std::chrono::seconds(5);
        bool acquired = false;
        while (!acquired) {
            if (default_clock().monotonic_now() >= deadline) {
                log::warn("Dictation stop {}: the running hotkey action did not finish — stopping anyway", action_id);
                // The stuck run keeps no hold on the flag: later triggers are admitted again.
                hotkey_action_busy().store(false);
                break;
            }
            default_clock().sleep_for(std::chrono::milliseconds(25));
            // A failed exchange writes the flag's current value, true, into `expected`. Without
            // this reset the next attempt would compare true with true and claim a flag that
            // another run still holds.
            expected = false;
            acquired = hotkey_action_busy().compare_exchange_strong(expected, true);
        }
        // The stop is for the dictation that ran when it was pressed: one that ended, or gave
        // way to another action's, while the stop waited is not stopped by it.
        const auto second = infrastructure::hotkeys::get_dictation_cancel_target(*hotkeys);
        // If the first target had id A and the second has B, the stop is dropped. A first target
        // without an id accepts whatever target is armed now.
        if (!second || (first->action_id && first->action_id != second->action_id)) {
            log::info("Dictation stop {}: its dictation ended while the stop waited — dropped", action_id);
            if (acquired) hotkey_action_busy().store(false);
            return;
        }
        stop_press = true;
        // After a timeout this press does not own the flag, and a newer trigger may have taken it,
        // so it must not be cleared at the end.
        clear_busy_at_end = acquired;
    }
    // Clears the flag on every way out, including an unknown action or an exception, and only
    // after the run below has been destroyed.
    struct Release {
        bool clear;
        ~Release() {
            if (clear) hotkey_action_busy().store(false);
        }
    } release{clear_busy_at_end};
    ThreadEpochScope epoch;
    // Looked up again even after a wait, because the catalog may have changed since the stop press
    // was checked.
    auto action = find();
    if (!action) {
        log::warn("Action not found for trigger: {}", action_id);
        return;
    }
    HotkeyRun(app, state, std::move(*action), stop_press).run();
}

}  // namespace qvx::application::action_orchestrator
