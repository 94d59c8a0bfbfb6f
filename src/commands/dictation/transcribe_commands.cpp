/*
 * Turns speech into text and delivers it, either from a finished recording held in the capture
 * store or from an audio file copied to the clipboard. Both command bodies take the same path:
 * read the arguments, settle connection and retry options, run the audio pipeline, optionally
 * continue into a chained action, then fill one ActionRunRequest for run_post_pipeline. A
 * clipboard backup cell is shared between the chain and the delivery that follows it. Once a body
 * has announced that an action is executing, each later return must announce the end too. Failed
 * runs can be written to History with the settings and audio that a rerun needs.
 */
#include "commands/dictation/transcribe_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "application/action_orchestrator/chain_run.hpp"
#include "application/action_orchestrator/chain_support.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/panel_overlay_guard.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/post_pipeline.hpp"
#include "application/speech/audio_convert.hpp"
#include "application/speech/audio_pipeline.hpp"
#include "commands/command.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "commands/overlays/recording_overlay.hpp"
#include "commands/dictation/transcription_request.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "domain/enum_codec.hpp"
#include "infrastructure/audio/audio_decode.hpp"
#include "infrastructure/audio/audio_transform.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/clipboard/clipboard_files.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::dictation {

namespace orchestrator = application::action_orchestrator;
namespace speech = application::speech;
using domain::HotkeyExecutionMode;
using infrastructure::locale::translate_key;

namespace {

// Order is part of the contract: parse_transcribe_args casts a name's index straight to
// TranscribeTarget, so a reordered or inserted name would silently select another target.
constexpr std::array<std::string_view, 5> kTranscribeTargetNames{"clipboard", "paste", "paste_clipboard", "text", "overlay"};
// Indexed by the numeric value of the target when the received audio is logged, so it must keep
// the same order and length as the names above.
constexpr std::array<std::string_view, 5> kTranscribeTargetLogNames{"Clipboard", "Paste", "PasteClipboard", "Text", "Overlay"};
constexpr const char* kChatSttRequestId = "__chat_stt__";

// The chain a transcription continues into: the transcript as the chain's input, the
// delivered text as the first step's output, its usage and time carried on.
orchestrator::ChainResult run_chain_after_transcription(const domain::ActionDefinition& action,
                                                        const speech::AudioPipelineSuccess& s,
                                                        const std::optional<std::string>& run_connection,
                                                        const state::AppStatePtr& state,
                                                        std::shared_ptr<orchestrator::BackupCell> backup) {
    // Output is the delivered text while input is the raw transcript; the two can differ, so they
    // are carried separately.
    orchestrator::ChainRunRequest cr;
    cr.start_action = action;
    cr.input_text = s.transcript;
    cr.output_text = s.text;
    cr.usage = s.token_usage;
    cr.usage_connection_id = run_connection;
    cr.elapsed_secs = s.elapsed_secs;
    cr.state = state;
    // The token is made at the epoch this thread already carries, which ties the chain to the run
    // that did the transcription. The current generation is used only when the thread has no
    // epoch.
    cr.cancellation = orchestrator::new_run_cancellation_at(
        orchestrator::thread_cancel_epoch().value_or(orchestrator::cancel_generation()));
    // The caller keeps its own pointer to the same cell and takes whatever is left in it after the
    // chain returns.
    cr.backup = std::move(backup);
    return orchestrator::run_chain_with_clipboard_restore(std::move(cr));
}

// Maps a notice kind to the command error kind of the same name. No kind stays no kind, and the
// return after the switch covers a value outside the listed enumerators.
std::optional<CommandErrorKind> command_kind_of(const std::optional<orchestrator::ActionNoticeKind>& kind) {
    if (!kind) return std::nullopt;
    switch (*kind) {
        case orchestrator::ActionNoticeKind::KeyringLocked: return CommandErrorKind::KeyringLocked;
        case orchestrator::ActionNoticeKind::MicrophoneDenied: return CommandErrorKind::MicrophoneDenied;
        case orchestrator::ActionNoticeKind::DictationRunning: return CommandErrorKind::DictationRunning;
        case orchestrator::ActionNoticeKind::Cancelled: return CommandErrorKind::Cancelled;
    }
    return std::nullopt;
}

// Text that trims to nothing counts as blank. Both commands use this to decide whether to start a
// chain and whether there is a result to deliver.
bool is_blank_text(std::string_view s) { return infrastructure::catalogs::trim_unicode(s).empty(); }

// An absent list and an empty list both come out as an empty vector, so the difference between
// them is lost here.
std::vector<std::pair<std::string, std::string>> language_pairs(const std::optional<std::vector<domain::SttLanguage>>& l) {
    std::vector<std::pair<std::string, std::string>> out;
    if (l)
        for (const auto& x : *l) out.emplace_back(x.code, x.name);
    return out;
}

// The command body's cancel epoch: the calling thread's own when it has one, else the
// process-wide fallback mark (a cancel raised after the last run start also counts).
class CommandEpochScope {
public:
    CommandEpochScope() {
        if (!orchestrator::thread_cancel_epoch()) scope_.emplace(orchestrator::cancel_fallback_mark());
    }

private:
    // Filled only when this object installed the epoch itself. An epoch that was already on the
    // thread is left in place, so a command called inside another run keeps that run's
    // cancellation.
    std::optional<orchestrator::ThreadEpochScope> scope_;
};

// Writes a failed transcription to History as an Error entry. It stores the connection, languages
// and retry settings the run used, so that a rerun can repeat it under the same conditions.
void record_failed_audio_entry(state::AppState& state, const std::string& id, const std::string& label,
                               const speech::AudioPipelineFailure& failure,
                               const std::optional<std::string>& stt_connection_id,
                               const orchestrator::SttRunOptions& options,
                               const std::optional<std::vector<domain::SttLanguage>>& languages,
                               const std::optional<domain::AudioMode>& audio_mode,
                               const std::optional<std::string>& instruction = std::nullopt) {
    // The resolved id serves only to find the name and model shown in History. The rerun field
    // below keeps the caller's optional id, so a run that relied on the default connection is
    // stored without a fixed one.
    const auto connection = orchestrator::connection_id_or_default(*state.settings, stt_connection_id);
    const auto shown = orchestrator::describe_connection(state, connection);
    infrastructure::catalogs::AudioHistoryDetails details;
    details.rerun_stt_connection_id = stt_connection_id;
    details.rerun_stt_languages = languages;
    // An empty model name means no fallback, so the field stays unset instead of holding an empty
    // string.
    if (!options.fallback_model.empty()) details.rerun_stt_fallback_model = options.fallback_model;
    details.rerun_stt_retry_count = options.retry_count;
    details.rerun_stt_fallback_retry_count = options.fallback_retry_count;
    details.rerun_stt_unwrap_json = options.unwrap_json;
    // The take stays with the failed entry, so a rerun can try again.
    details.audio_base64 = failure.recording_base64;
    details.audio_mode = audio_mode;
    details.rerun_instruction = instruction;
    details.connection_name = shown.display_name;
    details.model_id = shown.model_id;
    details.is_local = shown.is_local;
    // The failure message takes the place of the output text, and a failure without input text is
    // stored with an empty input.
    infrastructure::catalogs::record_audio_history_entry(
        *state.settings, *state.history, id, label, failure.input_text.value_or(""), failure.message,
        failure.elapsed_secs, domain::HistoryEntryStatus::Error, std::nullopt, details, false,
        orchestrator::history_changed_notifier(state.app_handle));
}

// Builds the services for the delivery step. Only a hotkey run gets the pending paste slot and the
// trigger callback; for other runs both members keep their defaults.
application::delivery::DeliveryServices delivery_services_for(const state::AppStatePtr& state, bool from_hotkey) {
    application::delivery::DeliveryServices services;
    services.state = state;
    if (from_hotkey) {
        services.pending_paste = state->pending_paste;
        // The callback captures its own copy of the state pointer, so it does not depend on the
        // reference passed to this function.
        services.arm_paste_trigger = [state](domain::PasteTriggerMode mode, const std::optional<std::string>& hotkey) {
            application::delivery::arm_paste_trigger(*state, mode, hotkey);
        };
    }
    return services;
}

// Returns the action's own auto-clear time only if its mode is one of the two that use the
// clipboard. An Overlay action set to 30 seconds gives nullopt, and the caller then passes that on
// to be settled from the settings.
std::optional<std::uint32_t> own_auto_clear(const domain::ActionDefinition* action) {
    if (!action) return std::nullopt;
    if (action->hotkey_execution_mode != HotkeyExecutionMode::PasteClipboard &&
        action->hotkey_execution_mode != HotkeyExecutionMode::Clipboard)
        return std::nullopt;
    return action->clipboard_auto_clear_seconds;
}

struct TranscribeArgs {
    std::string recording_id;
    TranscribeTarget target = TranscribeTarget::Paste;
    // An empty string here, as in output_language, means that no language was chosen;
    // transcribe_audio then skips the code check and leaves the pipeline field unset.
    std::string language;
    std::string output_language;
    std::optional<std::string> action_id;
    bool from_hotkey = false;
    std::optional<std::string> stt_connection_id;
    bool is_promptbar = false;
};

// Reads the arguments in a fixed order and returns the first error met, so a call with several bad
// arguments reports just one. Only actionId and sttConnectionId may be left out.
ArgResult<TranscribeArgs> parse_transcribe_args(const CommandContext& ctx) {
    TranscribeArgs a;
    auto id = ctx.arg<std::string>("recordingId");
    if (!id) return tl::unexpected(id.error());
    a.recording_id = std::move(*id);
    auto target = ctx.arg<std::string>("target");
    if (!target) return tl::unexpected(target.error());
    auto it = std::find(kTranscribeTargetNames.begin(), kTranscribeTargetNames.end(), *target);
    if (it == kTranscribeTargetNames.end())
        return tl::unexpected<json>(ctx.argument_error(
            "target", "unknown variant `" + *target +
                          "`, expected one of `clipboard`, `paste`, `paste_clipboard`, `text`, `overlay`"));
    // The offset in the name table becomes the enum value: "paste_clipboard" is found at offset 2
    // and turns into the target whose value is 2.
    a.target = static_cast<TranscribeTarget>(it - kTranscribeTargetNames.begin());
    auto language = ctx.arg<std::string>("language");
    if (!language) return tl::unexpected(language.error());
    a.language = std::move(*language);
    auto output = ctx.arg<std::string>("outputLanguage");
    if (!output) return tl::unexpected(output.error());
    a.output_language = std::move(*output);
    auto action = ctx.optional_arg<std::string>("actionId");
    if (!action) return tl::unexpected(action.error());
    a.action_id = std::move(*action);
    auto hotkey = ctx.arg<bool>("fromHotkey");
    if (!hotkey) return tl::unexpected(hotkey.error());
    a.from_hotkey = *hotkey;
    auto connection = ctx.optional_arg<std::string>("sttConnectionId");
    if (!connection) return tl::unexpected(connection.error());
    a.stt_connection_id = std::move(*connection);
    auto promptbar = ctx.arg<bool>("isPromptbar");
    if (!promptbar) return tl::unexpected(promptbar.error());
    a.is_promptbar = *promptbar;
    return a;
}

// Gives the execution mode for a target. Text has no mode of its own and shares Paste, so code
// that must tell them apart has to test the target, as transcribe_audio does before it hides
// overlays or waits.
HotkeyExecutionMode mode_of_code(TranscribeTarget code) {
    switch (code) {
        case TranscribeTarget::Clipboard: return HotkeyExecutionMode::Clipboard;
        case TranscribeTarget::PasteClipboard: return HotkeyExecutionMode::PasteClipboard;
        case TranscribeTarget::Overlay: return HotkeyExecutionMode::Overlay;
        case TranscribeTarget::Paste:
        case TranscribeTarget::Text: return HotkeyExecutionMode::Paste;
    }
    return HotkeyExecutionMode::Paste;
}

// The reverse mapping, which can never produce Text: a chain's last action may choose how text is
// delivered, but not that it is merely returned.
TranscribeTarget code_of_mode(HotkeyExecutionMode mode) {
    switch (mode) {
        case HotkeyExecutionMode::Paste: return TranscribeTarget::Paste;
        case HotkeyExecutionMode::PasteClipboard: return TranscribeTarget::PasteClipboard;
        case HotkeyExecutionMode::Clipboard: return TranscribeTarget::Clipboard;
        case HotkeyExecutionMode::Overlay: return TranscribeTarget::Overlay;
    }
    return TranscribeTarget::Paste;
}

// Transcribes one finished recording and replies with the delivered text. A cancelled run replies
// with an empty text as a success, while other failures become errors, marked with recording_kept
// when the audio was stored in History.
CommandResult transcribe_audio(CommandContext& ctx) {
    auto args = parse_transcribe_args(ctx);
    if (!args) return tl::unexpected(args.error());
    auto state_arg = ctx.app_state();
    if (!state_arg) return tl::unexpected(state_arg.error());
    const state::AppStatePtr state = *state_arg;
    const TranscribeArgs& a = *args;
    // Must live until the function returns, because the pipeline and the chain both run under the
    // epoch it may have set.
    CommandEpochScope epoch;

    // Everything that can refuse the call is checked before the take leaves the store, so
    // a bad argument never costs the user the dictation.
    if (!a.language.empty() && !orchestrator::is_language_code(a.language)) {
        log::warn("[transcribe] invalid language code: {}", a.language);
        return reject(translate_key("error.audio.invalid_language"));
    }
    if (!a.output_language.empty() && !orchestrator::is_language_code(a.output_language)) {
        log::warn("[transcribe] invalid output_language code: {}", a.output_language);
        return reject(translate_key("error.audio.invalid_output_language"));
    }
    // Combines the optional action and connection arguments into one request; when no action is
    // found, request->action is empty and the later steps fall back to the request's own label and
    // settings.
    auto request = resolve_transcription_request(*state, a.action_id, a.stt_connection_id, a.is_promptbar);
    if (!request) return reject(request.error());
    auto options = resolve_run_capture_options(*state, request->action, a.is_promptbar);
    if (!options) return reject(options.error());
    if (!state->audio_capture) return reject(translate_key("error.invalid_audio_data"));
    // From here on the recording belongs to this call. A later failure can keep it only through
    // the recording_base64 that the pipeline hands back.
    auto taken = take_finished_recording(*state->audio_capture, a.recording_id);
    if (!taken) return reject(taken.error());
    log::info("[transcribe] received audio: {} bytes ({:.1f} KB), target={}, action_id={}", taken->wav.size(),
              static_cast<double>(taken->wav.size()) / 1024.0, kTranscribeTargetLogNames[static_cast<int>(a.target)],
              a.action_id ? "Some(\"" + *a.action_id + "\")" : std::string("None"));
    // A Text run pastes nothing, so it leaves an older pending paste alone. Other targets clear it
    // under the action's id, or under the shared speech-to-text id when there is no action.
    if (a.target != TranscribeTarget::Text)
        application::delivery::clear_stale_pending_paste(ctx.app_ptr(), *state, a.action_id.value_or(kSttPasteRequestId));

    auto& app = ctx.app();
    // Each return below this point must send the matching false, or listeners would go on showing
    // an action in progress.
    orchestrator::emit_action_executing(app, true);
    orchestrator::ActiveRunGuard run_guard;
    speech::AudioPipelineRequest pr;
    // Moves the audio out, so taken->wav must not be read after this line; its size was logged
    // earlier for that reason.
    pr.audio = std::make_shared<const std::string>(std::move(taken->wav));
    pr.action_id = request->request_id;
    if (!a.language.empty()) pr.input_language = a.language;
    if (!a.output_language.empty()) pr.output_language = a.output_language;
    pr.stt_connection_override = request->stt_connection_id;
    pr.languages = request->stt_languages;
    pr.retry = stt_retry_settings_of(*options);
    pr.background_session_id = taken->background;
    pr.label = "transcribe";
    pr.report_empty_result = true;
    // Without an action the mode stays unset, and the same value is reused below for the History
    // entry and the run request.
    if (request->action) pr.audio_mode = request->action->audio_mode;
    auto result = speech::run_audio_pipeline_in_action_scope(pr, state);

    if (!result) {
        const auto& f = result.error();
        // A cancel is no error for the caller: the late text is dropped, the thread adopts the
        // current epoch, and the reply is an empty text. This is tested before the History step,
        // so a cancelled run leaves no failed entry from here.
        if (f.was_cancelled) {
            log::info("[transcribe] late transcription dropped: its run was cancelled");
            orchestrator::adopt_current_cancel_epoch();
            orchestrator::emit_action_executing(app, false);
            return serialize_result_text_response("");
        }
        // Every failure that still holds the take (a locked keyring too) leaves it in History
        // for Run Again, and the reply says so: the page promises the user only a kept take.
        const bool kept = f.recording_base64.has_value();
        if (kept)
            record_failed_audio_entry(*state, request->request_id, request->label, f, request->stt_connection_id,
                                      *options, request->stt_languages, pr.audio_mode);
        orchestrator::emit_action_executing(app, false);
        json error = command_error_to_invoke_error(CommandError{f.message, command_kind_of(f.notice_kind)});
        // The flag below needs a JSON object to sit in, so an error of another shape is wrapped as
        // an object holding just the message.
        if (!error.is_object()) error = json{{"message", f.message}};
        if (kept) error["recording_kept"] = true;
        return tl::unexpected(std::move(error));
    }
    speech::AudioPipelineSuccess& s = *result;
    const bool blank = is_blank_text(s.text);
    log::debug("[chain_cb_diag] STT path pre_chain_backup capture for action_id={}", request->request_id);
    auto backup = std::make_shared<orchestrator::BackupCell>();
    // The clipboard is saved before the chain starts, because the chain's steps may change it.
    // Without a clipboard the cell stays empty and nothing is attached to the run later.
    if (state->clipboard) backup->put(infrastructure::clipboard::backup_clipboard(*state->clipboard));
    const auto run_connection = orchestrator::connection_id_or_default(*state->settings, request->stt_connection_id);

    std::string delivered = s.text;
    std::optional<orchestrator::ChainOutcome> chain;
    // Points into chain, so chain must not be reassigned or reset while this is in use. It stays
    // null when no follow-up step ran, and the code below reads that as a plain transcription.
    const domain::ActionDefinition* final_action = nullptr;
    // Blank text never starts the chain, so silence does not cause a model call on empty input.
    if (request->action && request->action->chained_action_id && !blank) {
        auto done = run_chain_after_transcription(*request->action, s, run_connection, state, backup);
        if (!done) {
            orchestrator::emit_action_executing(app, false);
            // A cancel during the chain is answered like a cancel during transcription, with an
            // empty successful reply.
            if (orchestrator::is_run_cancelled(done.error().message, nullptr)) return serialize_result_text_response("");
            return reject(CommandError{done.error().message, command_kind_of(done.error().kind)});
        }
        chain = std::move(*done);
        // A chain can succeed with zero steps; the transcribed text and the transcription's own
        // figures are then kept.
        if (chain->steps_run > 0) {
            final_action = &chain->final_action;
            delivered = chain->text;
        }
    }

    TranscribeTarget code = a.target;
    // Only a hotkey run lets the chain's last action choose the delivery. With target paste and a
    // last action in Overlay mode, a hotkey run ends as Overlay, while a run started from the
    // window still pastes. Text always stays Text.
    if (a.target != TranscribeTarget::Text && final_action && a.from_hotkey)
        code = code_of_mode(final_action->hotkey_execution_mode);
    const HotkeyExecutionMode mode = mode_of_code(code);
    // Overlays are hidden before a paste, and on Windows a run not started by hotkey also
    // minimizes the main window, so that neither stands in front of the application to paste into.
    // The 150 ms pause gives the window changes time to take effect.
    if ((code == TranscribeTarget::Paste || code == TranscribeTarget::PasteClipboard) && !blank) {
        overlays::hide_overlay_sync(app);
        if (!a.from_hotkey && app.platform.windows)
            if (auto main = app.windows().get_window("main")) (void)main->minimize();
        default_clock().sleep_for(std::chrono::milliseconds(150));
    }

    orchestrator::ActionRunRequest run;
    run.action = make_transcription_action(*request, final_action, mode, a.from_hotkey);
    run.output_text = delivered;
    run.input_text = s.transcript;
    run.transcript_text = s.transcript;
    // The connection shown is that of the step which produced the delivered text: the last
    // action's after a chain, otherwise the speech-to-text one.
    const auto shown = final_action ? orchestrator::resolve_connection_display(*state, *final_action, false)
                                    : orchestrator::describe_connection(*state, run_connection);
    run = orchestrator::set_run_request_connection_info(std::move(run), shown);
    run.usage_connection_id = chain ? orchestrator::resolve_text_override(chain->usage_connection, run_connection)
                                    : run_connection;
    // Booking uses the total of the whole chain, while step_usage holds only its last step.
    // Without a follow-up step both are the transcription's own usage.
    run.booked_usage = chain && final_action ? chain->total_usage : s.token_usage;
    run.step_usage = chain && final_action ? chain->last_usage : s.token_usage;
    run.duration_secs = chain && final_action ? chain->duration_secs : s.elapsed_secs;
    run.display_duration_secs = run.duration_secs;
    // The last action's own time is considered first, then the starting action's when no chain
    // step ran, then the general setting.
    run.clipboard_auto_clear_seconds = orchestrator::clipboard_auto_clear_seconds_or_setting(
        own_auto_clear(final_action ? final_action : (request->action ? &*request->action : nullptr)), *state->settings);
    run.auto_enter = run.action.auto_enter;
    run.execution_mode = mode;
    run.history_flag = final_action ? true : s.history_flag != 0;
    run.audio_run = true;
    run.book_usage = true;
    run.stt_note = s.outcome_notice;
    // The audio goes along only if the pipeline returned it; otherwise the field stays empty.
    run.audio_history_detail = s.recording_base64 ? std::optional<std::string>(*s.recording_base64) : std::nullopt;
    run.audio_mode = pr.audio_mode;
    run = orchestrator::set_run_request_audio_fields(
        std::move(run), request->stt_connection_id.value_or(""), language_pairs(request->stt_languages),
        options->retry_count, options->unwrap_json, non_empty_string(options->fallback_model),
        options->fallback_retry_count);
    // The helper above takes a plain string, so a missing connection had to be passed as "".
    // Resetting the field restores the difference between no chosen connection and a named one.
    if (!request->stt_connection_id) run.rerun_stt_connection_id.reset();
    // A non-null final_action implies that chain holds a value, which makes reading saved_path
    // valid here.
    if (final_action) run = orchestrator::set_run_request_input(std::move(run), orchestrator::run_request_output_text(*final_action, chain->saved_path));
    // The hotkey of the action that started the run wins; the last action's is used only when the
    // first has none.
    const std::optional<std::string> hotkey =
        request->action && request->action->direct_hotkey ? request->action->direct_hotkey
                                                          : (final_action ? final_action->direct_hotkey : std::nullopt);
    run = orchestrator::set_request_optional_text(std::move(run), hotkey);
    // These runs still go through the post pipeline with their usage and history data, but are
    // flagged so that no overlay is shown for them.
    if (code == TranscribeTarget::Text || blank) {
        run.output_replaced = true;
        run.skip_overlay = true;
    }
    run.paste_now = run.action.paste_trigger_mode == domain::PasteTriggerMode::Immediate;
    run.from_hotkey = a.from_hotkey;
    // take() moves the backup out of the shared cell and may find nothing there, in which case the
    // run carries no backup.
    if (auto b = backup->take()) run.clipboard_backup = std::make_shared<infrastructure::clipboard::ClipboardBackup>(std::move(*b));
    application::delivery::run_post_pipeline(std::move(run), delivery_services_for(state, a.from_hotkey));

    // A hotkey user has no reply to look at, so an empty result is explained by a notice if the
    // pipeline supplied one.
    if (blank && a.from_hotkey)
        if (auto notice = s.notice()) orchestrator::show_refusal_notice(ctx.app_ptr(), *notice);
    orchestrator::emit_action_executing(app, false);
    return serialize_result_text_response(delivered);
}


// ---- execute_audio_quick_prompt: a quick prompt run on an audio file copied to the clipboard

constexpr const char* kAudioQuickPromptActionId = "__quick_prompt__";
// Compared with the string's size in bytes, not characters, so non-ASCII text reaches the limit
// sooner. A prompt of exactly 600000 bytes is still accepted.
constexpr std::size_t kAudioQuickPromptMaxPromptBytes = 600000;

// Matches the name exactly, including case. "text" is not in the list, so a quick prompt must name
// a real delivery mode; the caller turns nullopt into an argument error.
std::optional<HotkeyExecutionMode> delivery_mode_named(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, HotkeyExecutionMode>, 4> modes{{
        {"paste", HotkeyExecutionMode::Paste},
        {"paste_clipboard", HotkeyExecutionMode::PasteClipboard},
        {"clipboard", HotkeyExecutionMode::Clipboard},
        {"overlay", HotkeyExecutionMode::Overlay},
    }};
    for (const auto& [n, m] : modes)
        if (n == name) return m;
    return std::nullopt;
}

// The action the run goes as: never stored, named by the label, dressed in the prompt bar's settings.
domain::ActionDefinition make_audio_quick_prompt_action(const std::string& label, HotkeyExecutionMode mode,
                                                        const std::optional<std::string>& stt_connection_id,
                                                        const config::SettingsSchema& settings) {
    domain::ActionDefinition a;
    a.id = kAudioQuickPromptActionId;
    a.kind = domain::ActionKind::User;
    a.mode = domain::ActionMode::AiTransform;
    a.name = label;
    a.enabled = true;
    a.hotkey_execution_mode = mode;
    a.paste_trigger_mode = domain::PasteTriggerMode::Immediate;
    a.auto_enter = settings.promptbar_auto_enter;
    a.capability_requirements = {{domain::Capability::Stt, 0}};
    a.stt_connection_id = stt_connection_id;
    // This id alone decides whether execute_audio_quick_prompt tries a follow-up action after the
    // transcription.
    a.chained_action_id = settings.promptbar_chained_action_id;
    // The prompt bar's overlay enumerations list the same variants in the same order.
    a.overlay_mode = static_cast<domain::OverlayMode>(settings.promptbar_overlay_mode);
    a.overlay_position = static_cast<domain::OverlayPosition>(settings.promptbar_overlay_position);
    a.overlay_duration_secs = settings.promptbar_overlay_duration_secs;
    a.overlay_display_type = static_cast<domain::OverlayDisplayType>(settings.promptbar_overlay_display_type);
    a.overlay_timer_style = static_cast<domain::TimerStyle>(settings.promptbar_overlay_timer_style);
    a.created_at = a.updated_at = domain::current_instant();
    a.is_promptbar_execution = true;
    return a;
}

// The audio file copied to the clipboard, read whole and made a 16 kHz mono WAV; the
// failure is the user's text.
tl::expected<std::string, std::string> clipboard_audio_file_as_wav(state::AppState& state) {
    std::optional<std::string> path;
    if (state.clipboard)
        path = infrastructure::clipboard::find_clipboard_file_by_extension(*state.clipboard,
                                                                           infrastructure::clipboard::audio_extensions());
    // No clipboard at all and a clipboard without an audio file give the same message.
    if (!path) return tl::unexpected(translate_key("error.clipboard.no_audio_file"));
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec) return tl::unexpected(translate_key("error.file.read_failed") + ": " + ec.message());
    // The size is checked before the file is opened, so an oversized file is refused without being
    // loaded into memory.
    if (size > speech::kLargestRecordingBytes) return tl::unexpected(speech::audio_too_large_text(size));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return tl::unexpected(translate_key("error.file.read_failed") + ": " + std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return tl::unexpected(translate_key("error.file.read_failed") + ": read error");
    // Any common format is sent as the speech WAV every speech-to-text server takes.
    auto wav = speech::audio_file_to_speech_wav(bytes);
    if (!wav) {
        log::warn("[cmd] execute_audio_quick_prompt: audio file not decoded ({} bytes): {}", bytes.size(), wav.error());
        // A missing decoder is reported with its own text, since the user can act on it; other
        // decoding failures become the general unsupported format message and the detail goes to
        // the log.
        if (infrastructure::audio::is_audio_decoder_missing(wav.error())) return tl::unexpected(wav.error());
        return tl::unexpected(translate_key("error.audio.unsupported_format"));
    }
    return std::move(*wav);
}

// Runs a prompt on the copied audio file and replies with the final text. Unlike transcribe_audio,
// it reports a cancelled run as an error of kind Cancelled.
CommandResult execute_audio_quick_prompt(CommandContext& ctx) {
    auto quick_prompt_id = ctx.arg<std::string>("quickPromptId");
    if (!quick_prompt_id) return tl::unexpected(quick_prompt_id.error());
    auto prompt_text = ctx.arg<std::string>("promptText");
    if (!prompt_text) return tl::unexpected(prompt_text.error());
    auto label = ctx.arg<std::string>("label");
    if (!label) return tl::unexpected(label.error());
    auto mode_text = ctx.arg<std::string>("executionMode");
    if (!mode_text) return tl::unexpected(mode_text.error());
    const auto mode = delivery_mode_named(*mode_text);
    if (!mode)
        return tl::unexpected<json>(ctx.argument_error(
            "executionMode", "unknown variant `" + *mode_text +
                                 "`, expected one of `paste`, `paste_clipboard`, `clipboard`, `overlay`"));
    auto connection_arg = ctx.optional_arg<std::string>("connectionId");
    if (!connection_arg) return tl::unexpected(connection_arg.error());
    auto state_arg = ctx.app_state();
    if (!state_arg) return tl::unexpected(state_arg.error());
    const state::AppStatePtr state = *state_arg;
    CommandEpochScope epoch;

    // Refused before the clipboard is read, so a dictation in progress is not disturbed by a
    // second run.
    if (auto refusal = orchestrator::refuse_ai_run_during_dictation(orchestrator::hotkey_run_state(*state), true))
        return reject(CommandError{refusal->message, CommandErrorKind::DictationRunning});
    if (prompt_text->size() > kAudioQuickPromptMaxPromptBytes) {
        log::warn("[cmd] execute_audio_quick_prompt: prompt too large ({} bytes)", prompt_text->size());
        return reject(translate_key("error.input_too_large"));
    }
    // Only this exact id asks for a plain transcription; any other quick prompt treats its text as
    // an instruction about the audio.
    const domain::AudioMode audio_mode =
        *quick_prompt_id == "qp-audio-transcribe" ? domain::AudioMode::Transcribe : domain::AudioMode::Instruct;
    // Done before the executing signal is sent, so a missing or unreadable file can return
    // directly with nothing to undo.
    auto wav = clipboard_audio_file_as_wav(*state);
    if (!wav) return reject(wav.error());

    auto& app = ctx.app();
    orchestrator::adopt_current_cancel_epoch();
    application::delivery::clear_stale_pending_paste(ctx.app_ptr(), *state, kAudioQuickPromptActionId);
    orchestrator::emit_action_executing(app, true);
    // The two pasting modes show the panel overlay during the run. The same flag later decides
    // whether an empty result is explained by a notice.
    const bool overlay_shown = *mode == HotkeyExecutionMode::Paste || *mode == HotkeyExecutionMode::PasteClipboard;
    auto display = orchestrator::PanelOverlayGuard::show(ctx.app_ptr(), overlay_shown);

    std::optional<std::string> stt_connection;
    domain::ActionDefinition action;
    {
        // The lock covers only the copying of settings into locals. The block ends before the
        // options are resolved and the slow pipeline runs, so neither happens with the settings
        // held.
        auto guard = state->settings->lock();
        if (!guard) {
            orchestrator::emit_action_executing(app, false);
            return reject("Settings lock poisoned: " + guard.error());
        }
        // A connection given in the call wins over the one stored for the prompt bar; if both are
        // missing, the default is resolved later.
        stt_connection = *connection_arg ? *connection_arg : (**guard).promptbar_stt_connection_id;
        action = make_audio_quick_prompt_action(*label, *mode, stt_connection, **guard);
    }
    auto options = resolve_run_capture_options(*state, std::nullopt, true);
    if (!options) {
        orchestrator::emit_action_executing(app, false);
        return reject(options.error());
    }
    orchestrator::ActiveRunGuard run_guard;
    const std::string trimmed(infrastructure::catalogs::trim_unicode(*prompt_text));
    // The trimmed form is what History keeps for a rerun, and a prompt of only whitespace is
    // stored as none. The pipeline itself receives the prompt untrimmed.
    const std::optional<std::string> instruction = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);

    speech::AudioPipelineRequest pr;
    pr.audio = std::make_shared<const std::string>(std::move(*wav));
    pr.action_id = kAudioQuickPromptActionId;
    pr.stt_connection_override = stt_connection;
    pr.retry = stt_retry_settings_of(*options);
    pr.label = "audio_qp";
    pr.report_empty_result = true;
    pr.audio_mode = audio_mode;
    pr.instruction_override = *prompt_text;
    auto result = speech::run_audio_pipeline_in_action_scope(pr, state);
    const auto run_connection = orchestrator::connection_id_or_default(*state->settings, stt_connection);

    if (!result) {
        const auto& f = result.error();
        orchestrator::emit_action_executing(app, false);
        if (f.was_cancelled) {
            orchestrator::adopt_current_cancel_epoch();
            return reject(CommandError{translate_key("status.processing_cancelled"), CommandErrorKind::Cancelled});
        }
        // No History entry is written for a locked keyring or when the pipeline asks to skip it.
        // This differs from transcribe_audio, where having the recording back is the only
        // condition.
        if (f.notice_kind != orchestrator::ActionNoticeKind::KeyringLocked && !f.skip_history)
            record_failed_audio_entry(*state, kAudioQuickPromptActionId, *label, f, stt_connection, *options,
                                      std::nullopt, audio_mode, instruction);
        return reject(CommandError{f.message, command_kind_of(f.notice_kind)});
    }
    speech::AudioPipelineSuccess& s = *result;

    // Stays null unless a chain is started, so later use must test the pointer first.
    std::shared_ptr<orchestrator::BackupCell> backup;
    std::optional<orchestrator::ChainOutcome> chain;
    if (action.chained_action_id && !is_blank_text(s.text)) {
        backup = std::make_shared<orchestrator::BackupCell>();
        if (state->clipboard) backup->put(infrastructure::clipboard::backup_clipboard(*state->clipboard));
        auto done = run_chain_after_transcription(action, s, run_connection, state, backup);
        if (!done) {
            orchestrator::emit_action_executing(app, false);
            if (orchestrator::is_run_cancelled(done.error().message, nullptr))
                return reject(CommandError{translate_key("status.processing_cancelled"), CommandErrorKind::Cancelled});
            return reject(CommandError{done.error().message, command_kind_of(done.error().kind)});
        }
        chain = std::move(*done);
    }
    // A chain that ran zero steps counts as no follow-up, and the run is then described by the
    // transcription alone.
    const bool follower_ran = chain && chain->steps_run > 0;
    const std::string reply_text = follower_ran ? chain->text : s.text;

    orchestrator::ActionRunRequest run;
    if (follower_ran) {
        // Built from default settings so that the prompt bar's own chain and overlay choices do
        // not leak in. Identity and overlay fields are then taken from the last action, while
        // auto_enter stays with the prompt bar's setting.
        auto shown_as = make_audio_quick_prompt_action(*label, *mode, stt_connection, config::SettingsSchema{});
        const auto& last = chain->final_action;
        shown_as.id = last.id;
        shown_as.name = last.name;
        shown_as.auto_enter = action.auto_enter;
        shown_as.overlay_mode = last.overlay_mode;
        shown_as.overlay_position = last.overlay_position;
        shown_as.overlay_duration_secs = last.overlay_duration_secs;
        shown_as.overlay_display_type = last.overlay_display_type;
        shown_as.overlay_timer_style = last.overlay_timer_style;
        shown_as.capability_requirements.clear();
        // The follow-up has already run, so the action handed to delivery must not name another
        // one.
        shown_as.chained_action_id.reset();
        run.action = std::move(shown_as);
        run.output_text = chain->text;
        // The input recorded is what the last step received, not the transcript, so that input and
        // output belong to the same step.
        run.input_text = chain->step_input;
        run = orchestrator::set_run_request_connection_info(std::move(run),
                                                            orchestrator::resolve_connection_display(*state, last, false));
        run.usage_connection_id = orchestrator::resolve_text_override(chain->usage_connection, run_connection);
        run.booked_usage = chain->total_usage;
        run.step_usage = chain->last_usage;
        run.chain_step_index = chain->steps_run;
        run.duration_secs = chain->duration_secs;
        run.display_duration_secs = chain->duration_secs;
        run.clipboard_auto_clear_seconds = orchestrator::clipboard_auto_clear_seconds_or_setting(own_auto_clear(&last), *state->settings);
    } else {
        // Without a follow-up the run goes under the quick prompt's own action and carries the
        // audio, transcript and instruction, which the other branch leaves out.
        run.action = action;
        run.output_text = s.text;
        run = orchestrator::set_run_request_connection_info(std::move(run),
                                                            orchestrator::describe_connection(*state, run_connection));
        run.usage_connection_id = run_connection;
        run.audio_history_detail = s.recording_base64 ? std::optional<std::string>(*s.recording_base64) : std::nullopt;
        run.transcript_text = s.transcript;
        run.rerun_instruction = instruction;
        run.booked_usage = run.step_usage = s.token_usage;
        run.duration_secs = run.display_duration_secs = s.elapsed_secs;
        // The quick prompt has no auto-clear time of its own, so nullopt leaves the choice to the
        // settings.
        run.clipboard_auto_clear_seconds = orchestrator::clipboard_auto_clear_seconds_or_setting(std::nullopt, *state->settings);
        run.history_flag = s.history_flag != 0;
    }
    run.stt_note = s.outcome_notice;
    run.execution_mode = *mode;
    run.auto_enter = action.auto_enter;
    run.book_usage = run.paste_now = run.audio_run = run.history_text_result = true;
    run.audio_mode = audio_mode;
    run = orchestrator::set_run_request_audio_fields(std::move(run), stt_connection.value_or(""), {}, options->retry_count,
                                                     options->unwrap_json, non_empty_string(options->fallback_model),
                                                     options->fallback_retry_count);
    // As in transcribe_audio, this turns the "" passed above back into no chosen connection, so a
    // rerun is not bound to an empty id.
    if (!stt_connection) run.rerun_stt_connection_id.reset();
    if (follower_ran)
        run = orchestrator::set_run_request_input(std::move(run),
                                                  orchestrator::run_request_output_text(chain->final_action, chain->saved_path));
    if (backup)
        if (auto b = backup->take()) run.clipboard_backup = std::make_shared<infrastructure::clipboard::ClipboardBackup>(std::move(*b));
    // Tests the final text, so a chain that ends in nothing is treated like an empty
    // transcription.
    if (is_blank_text(reply_text)) {
        run.output_replaced = true;
        run.skip_overlay = true;
    }
    // The guard is disarmed first because the overlay is now hidden explicitly. That has to happen
    // before delivery, which may paste or show an overlay of its own.
    display.disarm();
    overlays::hide_overlay_sync(app);
    // Passing false leaves out the pending paste slot and the trigger callback, which fits the
    // Immediate trigger mode set on the action.
    application::delivery::run_post_pipeline(std::move(run), delivery_services_for(state, false));
    if (overlay_shown)
        if (auto notice = s.notice(); notice && is_blank_text(s.text)) orchestrator::show_refusal_notice(ctx.app_ptr(), *notice);
    orchestrator::emit_action_executing(app, false);
    return serialize_result_text_response(reply_text);
}

}  // namespace

// Builds the temporary action under which a transcription is delivered. The last chain action, if
// given, supplies identity, model connection and overlay look; otherwise the request does. The
// speech connection always comes from the request and the execution mode from the caller.
domain::ActionDefinition make_transcription_action(const TranscriptionRequest& request,
                                                   const domain::ActionDefinition* final_action,
                                                   HotkeyExecutionMode execution_mode, bool from_hotkey) {
    domain::ActionDefinition a;
    a.id = final_action ? final_action->id : request.request_id;
    a.name = final_action ? final_action->name : request.label;
    a.kind = domain::ActionKind::User;
    a.enabled = true;
    if (final_action) a.llm_connection_id = final_action->llm_connection_id;
    a.stt_connection_id = request.stt_connection_id;
    a.hotkey_execution_mode = execution_mode;
    // Enter is pressed only after a hotkey run, whatever the action says; a run started from the
    // window never sends it.
    a.auto_enter = from_hotkey && (final_action ? final_action->auto_enter : request.auto_enter);
    a.overlay_duration_secs = final_action ? final_action->overlay_duration_secs : request.overlay_duration_secs;
    a.overlay_timer_style = final_action ? final_action->overlay_timer_style : request.overlay_timer_style;
    a.overlay_mode = final_action ? final_action->overlay_mode : request.overlay_mode;
    a.overlay_display_type = final_action ? final_action->overlay_display_type : request.overlay_display_type;
    a.overlay_position = final_action ? final_action->overlay_position : request.overlay_position;
    // A delayed paste needs both a hotkey run and a last chain action that asks for it. In other
    // cases the trigger is Immediate, which transcribe_audio turns into paste_now.
    a.paste_trigger_mode = from_hotkey && final_action ? final_action->paste_trigger_mode : domain::PasteTriggerMode::Immediate;
    a.created_at = a.updated_at = domain::current_instant();
    return a;
}

// Both commands are added as async because they wait for the pipeline, and transcribe_audio can
// also sleep before pasting.
void register_transcribe_commands(CommandTable& table) {
    table.add_async("transcribe_audio", transcribe_audio);
    table.add_async("execute_audio_quick_prompt", execute_audio_quick_prompt);
    register_chat_and_rerun_commands(table);
}

}  // namespace qvx::commands::dictation
