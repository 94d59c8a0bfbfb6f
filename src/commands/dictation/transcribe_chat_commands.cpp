// transcribe_chat_audio and rerun_audio_from_history.
#include <fmt/format.h>

#include "application/action_orchestrator/chain_support.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/action_orchestrator/run_helpers.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/post_pipeline.hpp"
#include "application/speech/audio_pipeline.hpp"
#include "commands/command.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "commands/overlays/recording_overlay.hpp"
#include "commands/dictation/transcribe_commands.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/audio/audio_transform.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::dictation {

namespace orchestrator = application::action_orchestrator;
namespace speech = application::speech;
using infrastructure::locale::translate_key;

namespace {

// Stands in for an action id in the pipeline request and in both the success and the error history
// entry of a chat transcription.
constexpr const char* kChatVoiceRequestId = "__chat_stt__";

// Keeps the four notice kinds that have a command error counterpart. Any other kind, and an absent
// one, gives none, so the caller gets the message alone.
std::optional<CommandErrorKind> chat_command_kind(const std::optional<orchestrator::ActionNoticeKind>& kind) {
    if (kind == orchestrator::ActionNoticeKind::KeyringLocked) return CommandErrorKind::KeyringLocked;
    if (kind == orchestrator::ActionNoticeKind::MicrophoneDenied) return CommandErrorKind::MicrophoneDenied;
    if (kind == orchestrator::ActionNoticeKind::DictationRunning) return CommandErrorKind::DictationRunning;
    if (kind == orchestrator::ActionNoticeKind::Cancelled) return CommandErrorKind::Cancelled;
    return std::nullopt;
}

// Shared by both commands. An empty fallback model is left unset instead of being copied as an
// empty name.
speech::SttRetrySettings chat_retry_of(const orchestrator::SttRunOptions& o) {
    speech::SttRetrySettings r;
    if (!o.fallback_model.empty()) r.stt_fallback_model = o.fallback_model;
    r.stt_fallback_retry_count = o.fallback_retry_count;
    r.stt_retry_count = o.retry_count;
    r.stt_unwrap_json = o.unwrap_json;
    r.stt_filter_cjk_hallucinations = o.filter_cjk_hallucinations;
    return r;
}

// Fills only what describes the connection; the caller adds the audio and the connection to rerun
// with.
infrastructure::catalogs::AudioHistoryDetails shown_details(const state::AppState& state,
                                                            const std::optional<std::string>& connection) {
    const auto shown = orchestrator::describe_connection(state, connection);
    infrastructure::catalogs::AudioHistoryDetails d;
    d.connection_name = shown.display_name;
    d.model_id = shown.model_id;
    d.is_local = shown.is_local;
    return d;
}

// Gets the audio from the base64 argument or from the finished-recording store, runs the pipeline
// on this thread, then writes history and usage before it answers. When both sources are given,
// base64 wins and the stored recording stays where it is.
CommandResult transcribe_chat_audio(CommandContext& ctx) {
    auto recording_id = ctx.optional_arg<std::string>("recordingId");
    // Two layers are checked here and below: the outer result fails on a malformed argument, while
    // the inner optional is empty when the caller left it out.
    if (!recording_id) return tl::unexpected(recording_id.error());
    auto audio_b64 = ctx.optional_arg<std::string>("audioBase64");
    if (!audio_b64) return tl::unexpected(audio_b64.error());
    auto language = ctx.optional_arg<std::string>("language");
    if (!language) return tl::unexpected(language.error());
    auto connection = ctx.optional_arg<std::string>("sttConnectionId");
    if (!connection) return tl::unexpected(connection.error());
    auto state_arg = ctx.app_state();
    if (!state_arg) return tl::unexpected(state_arg.error());
    const state::AppStatePtr state = *state_arg;
    std::optional<orchestrator::ThreadEpochScope> epoch;
    // An epoch already set on this thread is kept, so a cancel aimed at the caller's run still
    // counts. Otherwise the run is tied to the current generation until this function returns.
    if (!orchestrator::thread_cancel_epoch()) epoch.emplace(orchestrator::cancel_generation());

    std::string audio;
    const bool from_base64 = audio_b64->has_value();
    if (from_base64) {
        orchestrator::adopt_current_cancel_epoch();
        auto decoded = base64_decode(**audio_b64);
        if (!decoded) return reject(translate_key("error.invalid_audio_data") + ": " + decoded.error());
        audio = std::move(*decoded);
    } else if (*recording_id) {
        if (!state->audio_capture) return reject(translate_key("error.invalid_audio_data"));
        // Taking removes the entry, so a recording id works once: a second call with the same id
        // is rejected, even if the first one failed in the pipeline.
        auto taken = take_finished_recording(*state->audio_capture, **recording_id);
        if (!taken) return reject(taken.error());
        audio = std::move(taken->wav);
    } else {
        return reject(translate_key("error.invalid_audio_data"));
    }
    orchestrator::SttRunOptions options;
    {
        // The block ends the settings lock before the pipeline starts; holding it longer would
        // block other users of the settings for the whole transcription.
        auto guard = state->settings->lock();
        if (!guard) return reject(guard.error());
        options = orchestrator::build_stt_run_options(**guard, true, nullptr, orchestrator::kChatSttTriggerId);
    }
    const std::string label = translate_key("builtin.chat_audio_to_text");
    speech::AudioPipelineRequest pr;
    pr.audio = std::make_shared<const std::string>(std::move(audio));
    pr.action_id = kChatVoiceRequestId;
    // The language comes from the caller's argument; the options built from the settings supply
    // only the retry values here.
    pr.input_language = *language;
    pr.stt_connection_override = *connection;
    pr.retry = chat_retry_of(options);
    pr.label = "chat_stt";
    auto result = speech::run_audio_pipeline_in_action_scope(pr, state);
    // Resolves an absent choice to the default connection, for the shown details and the usage
    // booking. The history entry keeps the caller's raw choice as its rerun connection, so a later
    // rerun of an entry without one resolves the default afresh.
    const auto run_connection = orchestrator::connection_id_or_default(*state->settings, *connection);
    const auto changed = orchestrator::history_changed_notifier(state->app_handle);
    if (!result) {
        const auto& f = result.error();
        // A cancelled run writes no history. The base64 caller gets an error, while the recording
        // caller gets a success with empty text.
        if (f.was_cancelled) {
            if (from_base64) return reject(translate_key("status.processing_cancelled"));
            return json("");
        }
        // skip_history suppresses only the entry; the error is still returned to the caller.
        if (!f.skip_history) {
            auto details = shown_details(*state, run_connection);
            details.audio_base64 = f.recording_base64;
            details.rerun_stt_connection_id = *connection;
            infrastructure::catalogs::record_audio_history_entry(
                *state->settings, *state->history, kChatVoiceRequestId, label, f.input_text.value_or(""), f.message,
                f.elapsed_secs, domain::HistoryEntryStatus::Error, std::nullopt, details, false, changed);
        }
        return reject(CommandError{f.message, chat_command_kind(f.notice_kind)});
    }
    auto details = shown_details(*state, run_connection);
    details.rerun_stt_connection_id = *connection;
    if (result->recording_base64) details.audio_base64 = *result->recording_base64;
    // History and usage are written before the notice check below, so a run that is rejected for
    // blank text still leaves its entry and its token count.
    infrastructure::catalogs::record_audio_history_entry(*state->settings, *state->history, kChatVoiceRequestId, label,
                                                         result->transcript, result->text, result->elapsed_secs,
                                                         domain::HistoryEntryStatus::Success, result->token_usage,
                                                         details, false, changed);
    infrastructure::catalogs::record_action_usage(state->token_tracker.get(), run_connection, result->token_usage);
    // A notice becomes an error only when there is no visible text: " \n" with a notice is
    // rejected, "hello" with one is returned as it is, and blank text without a notice counts as a
    // success.
    if (auto notice = result->notice(); notice && infrastructure::catalogs::trim_unicode(result->text).empty())
        return reject(*notice);
    return json(result->text);
}

// Runs the stored audio of a history entry through the pipeline again, in a transformed form, and
// delivers the text as a clipboard run. Everything up to the executing event is lookup and
// preparation, so a rejection there needs no clean-up.
CommandResult rerun_audio_from_history(CommandContext& ctx) {
    auto entry_id = ctx.arg<std::string>("entryId");
    if (!entry_id) return tl::unexpected(entry_id.error());
    auto mode_text = ctx.optional_arg<std::string>("audioMode");
    if (!mode_text) return tl::unexpected(mode_text.error());
    std::optional<domain::AudioMode> requested_mode;
    // Without the argument requested_mode stays empty, which further down means keeping the
    // entry's instruction and recording the entry's own mode. The match is case-sensitive.
    if (*mode_text) {
        if (**mode_text == "transcribe") requested_mode = domain::AudioMode::Transcribe;
        else if (**mode_text == "instruct") requested_mode = domain::AudioMode::Instruct;
        else
            return tl::unexpected<json>(ctx.argument_error(
                "audioMode", "unknown variant `" + **mode_text + "`, expected `transcribe` or `instruct`"));
    }
    auto state_arg = ctx.app_state();
    if (!state_arg) return tl::unexpected(state_arg.error());
    const state::AppStatePtr state = *state_arg;
    log::info("[rerun] called — entry_id={}, audio_mode={}", *entry_id, mode_text->value_or("None"));
    // Checked before the history is read or any event goes out, so a refused rerun changes
    // nothing.
    if (auto refusal = orchestrator::refuse_ai_run_during_dictation(orchestrator::hotkey_run_state(*state), true))
        return reject(CommandError{refusal->message, CommandErrorKind::DictationRunning});

    std::vector<domain::HistoryEntry> entries;
    {
        // Only probes the lock and releases it at once. The list call below returns a plain vector
        // with no error, so a failed lock would otherwise look like a missing entry.
        auto guard = state->history->lock();
        if (!guard) return reject(translate_key("error.history_lock") + ": " + guard.error());
    }
    // SIZE_MAX asks for the list without a practical limit. The entry pointer found below points
    // into this local vector, which must therefore stay unchanged until the function returns.
    entries = orchestrator::recent_history_entries(*state->history, SIZE_MAX);
    const domain::HistoryEntry* entry = nullptr;
    std::size_t with_audio = 0;
    for (const auto& e : entries) {
        if (e.audio_base64) ++with_audio;
        // The first match that has audio wins; an entry with the right id but no audio counts as
        // not found. The loop runs on after a match to finish the count for the log.
        if (!entry && e.id == *entry_id && e.audio_base64) entry = &e;
    }
    if (!entry) {
        log::warn("[rerun] entry_not_found — looking for id={}, history has {} entries ({} with audio)", *entry_id,
                  entries.size(), with_audio);
        return reject(translate_key("error.rerun.entry_not_found"));
    }
    // The stored instruction belongs to the entry's mode. For an instruct entry it is kept when
    // the caller asks for instruct or names no mode, and dropped when the caller asks for
    // transcribe.
    const bool keep_instruction = !requested_mode || requested_mode == entry->audio_mode;
    std::optional<domain::ActionDefinition> action;
    {
        // The action is copied, so it stays usable after the catalogue lock is released. If the
        // catalogue no longer holds it, the optional stays empty and the rerun goes on.
        auto guard = state->action_catalog->lock();
        if (!guard) return reject(translate_key("error.catalog_lock") + ": " + guard.error());
        for (const auto& a : (*guard)->actions)
            if (a.id == entry->action_id) action = a;
    }
    const auto run_connection = orchestrator::connection_id_or_default(*state->settings, entry->rerun_stt_connection_id);
    const auto shown = orchestrator::describe_connection(*state, run_connection);
    orchestrator::SttRunOptions options;
    {
        auto guard = state->settings->lock();
        if (!guard) return reject(guard.error());
        options = orchestrator::build_stt_run_options(**guard, shown.is_local.value_or(false), action ? &*action : nullptr,
                                                      entry->action_id);
    }
    auto decoded = orchestrator::map_base64_decode_error(base64_decode(*entry->audio_base64));
    if (!decoded) return reject(decoded.error());
    // Selects the transform: a rerun_count of 0 gives 1, and 2 gives 3. The stored counter is
    // bumped only after a successful run, so a retry after a failure uses the same transform
    // again.
    const std::uint32_t number = entry->rerun_count + 1;
    const std::string format = orchestrator::detect_audio_format(*decoded);
    std::string transformed = infrastructure::audio::apply_audio_transform(*decoded, number, format);
    log::info("[rerun] audio transform: {} (rerun_count={}, transform_index={}), size: {} -> {} bytes",
              infrastructure::audio::audio_transform_name(number), entry->rerun_count, number, decoded->size(),
              transformed.size());

    auto& app = ctx.app();
    // From here on each return has to send the matching false by hand, as those below do; a new
    // early return without it would leave the front end showing a running action.
    orchestrator::emit_action_executing(app, true);
    orchestrator::ActiveRunGuard run_guard;
    // Taken after the lookups, so the run is tied to the generation current at this point. The
    // scope and the run guard last until the function returns, delivery included.
    orchestrator::ThreadEpochScope epoch(orchestrator::cancel_generation());
    application::delivery::clear_stale_pending_paste(ctx.app_ptr(), *state, entry->action_id);
    const auto cursor = orchestrator::get_cursor_position(*state);
    overlays::show_overlay_processing_sync(ctx.app_ptr(), cursor.first, cursor.second);

    speech::AudioPipelineRequest pr;
    pr.audio = std::make_shared<const std::string>(std::move(transformed));
    pr.action_id = entry->action_id;
    // Both languages come from the options built just now, whereas the connection, the language
    // list and the instruction come from the history entry.
    pr.input_language = options.input_language;
    pr.output_language = options.output_language;
    pr.stt_connection_override = entry->rerun_stt_connection_id;
    pr.languages = entry->rerun_stt_languages;
    pr.retry = chat_retry_of(options);
    pr.label = "rerun_audio";
    pr.audio_mode = requested_mode;
    if (keep_instruction) pr.instruction_override = entry->rerun_instruction;
    auto result = speech::run_audio_pipeline_in_action_scope(pr, state);
    // Hidden before the result is looked at, so the success and failure paths both leave no
    // processing overlay behind.
    overlays::hide_overlay_sync(app);
    if (!result) {
        orchestrator::emit_action_executing(app, false);
        if (result.error().was_cancelled) {
            orchestrator::adopt_current_cancel_epoch();
            return reject(CommandError{translate_key("status.processing_cancelled"), CommandErrorKind::Cancelled});
        }
        return reject(CommandError{result.error().message, chat_command_kind(result.error().notice_kind)});
    }
    // Same rule as for chat audio, but applied before the counter and the delivery, so a blank
    // result with a notice leaves the entry's counter alone and pastes nothing.
    if (auto notice = result->notice(); notice && infrastructure::catalogs::trim_unicode(result->text).empty()) {
        orchestrator::emit_action_executing(app, false);
        return reject(*notice);
    }
    {
        // Another probe: the bump's outcome is not looked at, so a lock failure has to be caught
        // here. The guard is gone again before the bump is called.
        auto guard = state->history->lock();
        if (!guard) {
            orchestrator::emit_action_executing(app, false);
            return reject(translate_key("error.history_lock") + ": " + guard.error());
        }
    }
    orchestrator::bump_history_entry_counter(*state->history, entry->id);

    // The action is rebuilt from the id and name in the history entry, so delivery also works when
    // the catalogue has no such action any more. Only the overlay settings are taken from the
    // current catalogue.
    orchestrator::ActionRunRequest run;
    run.action.id = entry->action_id;
    run.action.name = entry->action_name;
    run.action.kind = domain::ActionKind::User;
    run.action.enabled = true;
    run.action.hotkey_execution_mode = domain::HotkeyExecutionMode::Clipboard;
    run.action.paste_trigger_mode = domain::PasteTriggerMode::Immediate;
    if (action) {
        run.action.overlay_duration_secs = action->overlay_duration_secs;
        run.action.overlay_timer_style = action->overlay_timer_style;
        run.action.overlay_mode = action->overlay_mode;
        run.action.overlay_display_type = action->overlay_display_type;
        run.action.overlay_position = action->overlay_position;
    }
    run.output_text = result->text;
    // The transcript serves as both input and transcript, while the output is the pipeline's final
    // text, which can differ from it.
    run.input_text = result->transcript;
    run.transcript_text = result->transcript;
    run = orchestrator::set_run_request_connection_info(std::move(run), shown);
    run.usage_connection_id = run_connection;
    run.booked_usage = run.step_usage = result->token_usage;
    run.duration_secs = run.display_duration_secs = result->elapsed_secs;
    // Passing none as the override leaves the clear delay to the settings.
    run.clipboard_auto_clear_seconds = orchestrator::clipboard_auto_clear_seconds_or_setting(std::nullopt, *state->settings);
    run.execution_mode = domain::HotkeyExecutionMode::Clipboard;
    run.audio_run = true;
    run.book_usage = true;
    run.paste_now = true;
    run.stt_note = result->outcome_notice;
    run.audio_history_detail = entry->audio_base64;
    run.audio_mode = requested_mode ? requested_mode : entry->audio_mode;
    // The rerun's own entry keeps the language list the run was made with.
    std::optional<std::vector<std::pair<std::string, std::string>>> languages;
    // An entry without a list keeps none, while an entry with an empty list passes on an empty
    // one; emplace() preserves that difference.
    if (entry->rerun_stt_languages) {
        languages.emplace();
        for (const auto& l : *entry->rerun_stt_languages) languages->emplace_back(l.code, l.name);
    }
    run = orchestrator::set_run_request_audio_fields(std::move(run), entry->rerun_stt_connection_id.value_or(""),
                                                     std::move(languages),
                                                     options.retry_count, options.unwrap_json,
                                                     non_empty_string(options.fallback_model), options.fallback_retry_count);
    // The setter above receives a missing connection as an empty string. Resetting the field keeps
    // it absent in the request, so it isn't taken for a connection whose id is empty.
    if (!entry->rerun_stt_connection_id) run.rerun_stt_connection_id.reset();
    application::delivery::DeliveryServices services;
    services.state = state;
    // The request is moved away here; the answer below reads the text from the pipeline result,
    // which still owns its copy.
    application::delivery::run_post_pipeline(std::move(run), services);
    orchestrator::emit_action_executing(app, false);
    return serialize_result_text_response(result->text);
}

}  // namespace

// Both handlers hold their thread until the pipeline has returned, so they are registered as
// asynchronous commands.
void register_chat_and_rerun_commands(CommandTable& table) {
    table.add_async("transcribe_chat_audio", transcribe_chat_audio);
    table.add_async("rerun_audio_from_history", rerun_audio_from_history);
}

}  // namespace qvx::commands::dictation
