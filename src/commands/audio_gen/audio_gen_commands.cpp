/*
 * Serves voice listing, speech made from a recording, and the audio preview whose session sits in
 * a locked slot of the application state. Handlers that read the slot copy what they need under
 * its lock and do slow work, such as provider calls or encoding, after letting it go. Because the
 * session can close or be replaced meanwhile, regeneration takes the lock again and compares
 * session ids before it adds its take. Dismissing, applying a selection and Escape go through one
 * finishing function, whose empty result each caller handles in its own way.
 */
#include "commands/audio_gen/audio_gen_commands.hpp"

#include <algorithm>

#include "application/action_orchestrator/chain_support.hpp"
#include "application/connections/connection_test.hpp"
#include "application/audio_gen/generation_run.hpp"
#include "application/audio_gen/preview_flow.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/overlays/audio_preview_overlay.hpp"
#include "commands/command.hpp"
#include "commands/connections/connection_commands.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/audio_gen/audio_files.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/elevenlabs.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::audio_gen {
namespace {

namespace gen = application::audio_gen;
namespace files = infrastructure::audio_gen;
using domain::AudioGenerationType;
using infrastructure::locale::translate_key;

// Takes the finished recording out of the recording store: the bytes of its WAV take.
Result<std::string> take_recording(state::AppState& state, const std::string& id) {
    // A state without a capture store gets an ordinary error here, since the call below
    // dereferences the pointer.
    if (!state.audio_capture) {
        log::warn("[recording] no finished recording id={}", id);
        return fail(translate_key("error.invalid_audio_data"));
    }
    auto taken = dictation::take_finished_recording(*state.audio_capture, id);
    if (!taken) return fail(taken.error());
    return std::move(taken->wav);
}

// Turns a generation failure into a command error. Only a locked keyring keeps a kind the front
// end can react to; other failures travel as their message alone.
CommandResult gen_reject(const gen::AudioGenFailure& failure) {
    CommandError error{failure.message, std::nullopt};
    if (failure.kind == application::action_orchestrator::ActionNoticeKind::KeyringLocked)
        error.kind = CommandErrorKind::KeyringLocked;
    return reject(error);
}

// Resolves the connection first and asks the provider for its voices only after the check that it
// lists them, so an unsuitable connection costs no request. The reply is an array, empty when the
// provider returns no voices.
CommandResult fetch_tts_voices(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(state, ctx.app_state());
    auto provider = gen::resolve_audio_gen_provider(*state, connection_id);
    if (!provider) return reject(provider.error().message);
    // Only the speech service's own preset lists voices, at the connection's own address.
    if (!gen::lists_voices(*provider)) return reject(translate_key("error.audio_gen.not_supported"));
    auto voices = infrastructure::providers::list_elevenlabs_voices(provider->config);
    if (!voices) return reject(voices.error().message);
    json out = json::array();
    for (const auto& voice : *voices) {
        json entry{{"voice_id", voice.voice_id}, {"name", voice.name}};
        // The key is left out, not set to null, when a voice has no category, so readers must
        // treat it as optional.
        if (voice.category) entry["category"] = *voice.category;
        out.push_back(std::move(entry));
    }
    return out;
}

// Runs a stored voice-changer or audio-isolation action on a finished recording and answers with
// the saved paths. The steps go from checks to taking the recording, then clearing earlier output,
// generating, booking history and replying.
CommandResult execute_sts_with_audio(CommandContext& ctx) {
    QVX_TRY_ARG(action_id, ctx.arg<std::string>("actionId"));
    QVX_TRY_ARG(recording_id, ctx.arg<std::string>("recordingId"));
    QVX_TRY_ARG(state, ctx.app_state());
    // The action is checked before the recording is taken, so a wrong action leaves the
    // recording for a second try.
    std::optional<domain::ActionDefinition> action;
    {
        // The block bounds the catalog lock. The found pointer refers into the guarded catalog, so
        // the action is copied out before the lock ends and the long run works on that copy.
        if (!state->action_catalog) return reject(translate_key("error.action_not_found"));
        auto catalog = state->action_catalog->lock();
        if (!catalog) return reject(catalog.error());
        if (const auto* found = infrastructure::catalogs::find_action(**catalog, action_id)) action = *found;
    }
    if (!action) return reject(translate_key("error.action_not_found"));
    // The order of the conditions matters: the config is optional and is dereferenced only after
    // the test that it is present.
    const bool from_audio = action->mode == domain::ActionMode::AudioGeneration && action->audio_gen_config &&
                            (action->audio_gen_config->generation_type == AudioGenerationType::VoiceChanger ||
                             action->audio_gen_config->generation_type == AudioGenerationType::AudioIsolation);
    if (!from_audio) return reject(translate_key("error.audio_gen.not_supported"));
    auto wav = take_recording(*state, recording_id);
    if (!wav) return reject(wav.error());
    // A plain PCM WAV header takes 44 bytes, so a shorter buffer cannot hold even that and is
    // turned away before anything is cleared or sent.
    if (wav->size() < 44) return reject(translate_key("error.audio_gen.no_audio"));

    application::delivery::clear_stale_pending_paste(ctx.app_ptr(), *state, action->id);
    application::delivery::overlay_hooks().hide_previous_results(ctx.app_ptr());
    gen::AudioGenRunArgs args;
    // The WAV bytes are moved, not copied, so wav holds nothing usable after this line.
    args.input = files::AudioGenInput::of_audio(std::move(*wav));
    args.action_name = action->name;
    args.connection_id = gen::resolve_audio_gen_connection_id(*state, *action);
    args.config = *action->audio_gen_config;
    args.book_usage = true;
    args.ends_counted_run = true;
    // Lives until the function returns, so it spans both the generation and the history entry.
    application::action_orchestrator::ActiveRunGuard run_guard;
    const double started = infrastructure::catalogs::unix_time_now_secs();
    gen::AudioGenResult result = gen::run_audio_generation(state, std::move(args));
    // Comes before the result is checked, so failed runs are handed to the history too. The text
    // argument is empty because the input was audio, and the last one is the elapsed time in
    // seconds.
    gen::record_audio_gen_history(*state, *action, "", result, infrastructure::catalogs::unix_time_now_secs() - started);
    if (!result) return gen_reject(result.error());
    std::string joined;
    // The separator goes in front of every path but the first: a.mp3 and b.mp3 become "a.mp3,
    // b.mp3", and no paths give an empty string.
    for (const auto& p : result->saved_paths) joined += (joined.empty() ? "" : ", ") + p;
    return serialize_result_text_response(joined);
}

// Finishes the session with an empty discard list, so no take is singled out for dropping. When
// the finishing function gives back no list of paths, the overlay is hidden and the focus returned
// here.
CommandResult dismiss_audio_preview(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto finished = gen::finish_audio_preview_session(state, {}, true);
    if (!finished) return reject(finished.error());
    if (!*finished) overlays::hide_preview_and_return_focus(ctx.app_ptr(), true);
    return json(nullptr);
}

// Finishes the session without the takes the user unticked and answers with the resulting paths.
// The whole list is checked before the session is touched, so one bad index changes nothing.
CommandResult audio_preview_apply_selection(CommandContext& ctx) {
    QVX_TRY_ARG(raw, ctx.arg<json>("discardIndices"));
    QVX_TRY_ARG(state, ctx.app_state());
    if (!raw.is_array()) return tl::unexpected(ctx.argument_error("discardIndices", "invalid type: expected a sequence"));
    std::vector<std::uint32_t> discard;
    for (const auto& v : raw) {
        // The type test comes first, so get is not called on a string or a fraction. The range
        // then makes the narrowing cast exact: 4294967295 passes, while -1 and 4294967296 are
        // refused.
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0xFFFFFFFFll)
            return tl::unexpected(ctx.argument_error("discardIndices", "invalid value: expected u32"));
        discard.push_back(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    }
    auto finished = gen::finish_audio_preview_session(state, discard, true);
    if (!finished) return reject(finished.error());
    // Unlike in the dismiss command, an empty result is an error here, because the caller expects
    // the list of paths.
    if (!*finished) return reject(translate_key("error.audio_gen.failed"));
    json out = json::array();
    for (const auto& p : **finished) out.push_back(p);
    return out;
}

CommandResult read_audio_preview_file(CommandContext& ctx) {
    QVX_TRY_ARG(index, ctx.arg<std::uint32_t>("takeIndex"));
    QVX_TRY_ARG(state, ctx.app_state());
    std::string bytes;
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot) return reject(slot.error());
        if (!(*slot)->has_value()) return reject(translate_key("error.audio_gen.failed"));
        const auto& takes = (**slot)->takes;
        // The match is on the index a take carries, not on its position in the vector, so the
        // front end must send the index it was told for that take.
        auto take = std::find_if(takes.begin(), takes.end(), [&](const files::PreviewTake& t) { return t.index == index; });
        if (take == takes.end()) return reject(translate_key("error.audio_gen.failed"));
        // A copy, so that the base64 encoding below runs without the lock and the session may
        // close in the meantime.
        bytes = take->audio;
    }
    // Binary replies travel through the bridge as base64, decoded back to bytes there.
    return json{{"__qvx_base64", base64_encode(bytes)}};
}

// Tells all windows about a preview failure. The result of the emit is dropped on purpose: the
// message is a notice, and callers go on the same way whether or not it arrives.
void emit_preview_error(state::AppHandle& app, const std::string& message) {
    (void)app.windows().emit_all("audio-preview-error", json{{"message", message}});
}

// Makes one more take for the open preview in three stages: a snapshot of the session under the
// lock, generation without it, and a second lock to add the take. Failures to resolve the provider
// reject the command, but a failed call count or generation answers null and reports through the
// error event instead.
CommandResult audio_preview_regenerate_take(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    // Holds the session's settings but not its takes, so no audio is copied. It also serves as a
    // session of its own if the preview is gone when the take is ready.
    files::AudioPreviewSession copy;
    std::vector<std::string> reserved;
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot) return reject(slot.error());
        if (!(*slot)->has_value()) return reject(translate_key("error.audio_gen.failed"));
        const files::AudioPreviewSession& open = ***slot;
        copy.input = open.input;
        copy.config = open.config;
        copy.connection_id = open.connection_id;
        copy.session_id = open.session_id;
        copy.action_name = open.action_name;
        copy.output_folder = open.output_folder;
        copy.next_take_index = open.next_take_index;
        // The paths of the session's takes go to the file-name search below, so the new take is
        // not planned onto one of them.
        for (const auto& t : open.takes) reserved.push_back(t.path);
    }
    const std::uint32_t n = copy.next_take_index;
    auto provider = gen::resolve_audio_gen_provider(*state, copy.connection_id);
    if (!provider) return gen_reject(provider.error());
    const domain::ProviderConfig request = gen::prepare_audio_gen_request(provider->config, copy.config);
    const std::uint32_t limit = application::connections::daily_api_call_limit(*state->settings);
    // Counting comes before the request: if the call cannot be counted, nothing is sent to the
    // provider.
    if (auto counted = gen::count_audio_api_call(*state, limit); !counted) {
        emit_preview_error(ctx.app(), counted.error());
        return json(nullptr);
    }
    auto audio = gen::generate_single_take(*provider, request, copy.input, state->data_dir);
    if (!audio) {
        // The error is shown only while the same session is still open; otherwise a preview opened
        // later would display a failure that belongs to an earlier one.
        auto slot = state::lock_audio_preview(*state);
        if (slot && (*slot)->has_value() && (**slot)->session_id == copy.session_id)
            emit_preview_error(ctx.app(), audio.error().message);
        return json(nullptr);
    }
    files::PreviewTake take;
    take.audio = files::wrap_pcm_as_wav(std::move(audio->bytes), files::mime_sample_rate(audio->mime_type), copy.config);
    const std::string stem =
        files::audio_file_stem(copy.config, copy.action_name, copy.input.name_text(), n, state->data_dir);
    // The path is only planned at this point; the audio itself stays in the take.
    const auto planned = files::next_free_file_path(copy.output_folder, stem, files::audio_file_extension(copy.config), reserved);
    take.path = planned.string();
    take.file_name = planned.filename().string();
    take.index = n;
    bool added = false;
    // Copied now because the take is moved into the session below, while the event still needs the
    // name.
    const std::string file_name = take.file_name;
    {
        auto slot = state::lock_audio_preview(*state);
        if (!slot) return reject(slot.error());
        // Both tests are needed: the slot may be empty, or hold another session opened during
        // generation. With n = 3 the take gets index 3 and the session continues at 4.
        if ((*slot)->has_value() && (**slot)->session_id == copy.session_id) {
            (**slot)->takes.push_back(std::move(take));
            (**slot)->next_take_index = n + 1;
            // Lets the event go out after the lock is released. When this stays false, the take
            // has not been moved from and can still be saved below.
            added = true;
        }
    }
    if (added) {
        (void)ctx.app().windows().emit_all(
            "audio-preview-take-ready",
            json{{"session_id", copy.session_id}, {"take", json{{"index", n}, {"file_name", file_name}}}});
        return json(nullptr);
    }
    // The preview ended while the take was made: the take is saved on its own.
    copy.takes.push_back(std::move(take));
    // Keeps the copied session consistent with the take just added, the same step the open session
    // gets above.
    copy.next_take_index = n + 1;
    files::save_preview_session_takes(std::move(copy), "regenerated after its preview closed");
    return json(nullptr);
}

}  // namespace

void dismiss_audio_preview_escape(const state::AppHandlePtr& app) {
    // Without an application or its state there is no preview to close, so both cases return
    // quietly.
    if (!app) return;
    auto state = app->managed.try_get<state::AppState>();
    if (!state) return;
    // Passes false where the commands pass true, and does so again when hiding the overlay, since
    // Escape must not claim the focus unconditionally.
    auto finished = gen::finish_audio_preview_session(state, {}, false);
    if (!finished) {
        log::warn("Audio preview close failed: {}", finished.error());
        emit_preview_error(*app, finished.error());
        overlays::set_audio_preview_dismiss_active(*app, true);
        return;
    }
    if (!*finished) overlays::hide_preview_and_return_focus(app, false);
}

// Registers a resolver that works in two steps. The provider is resolved and checked at once, with
// failures returned as errors, while the voices are looked up only when the returned function is
// called. That function owns the provider by move, so it does not depend on the state reference it
// was made from.
void install_default_voice_lookup() {
    connections::set_audio_gen_provider_resolver(
        [](const state::AppState& state, const std::string& connection_id) -> Result<connections::DefaultVoiceLookup> {
            auto provider = gen::resolve_audio_gen_provider(state, connection_id);
            if (!provider) return fail(provider.error().message);
            if (!gen::lists_voices(*provider)) return fail("the connection's provider lists no voices");
            return connections::DefaultVoiceLookup([found = std::move(*provider)] { return gen::lookup_default_voice(found); });
        });
}

// The handlers are registered as async commands; several of them wait on a provider's answer or
// move whole audio files.
void register_audio_gen_commands(CommandTable& table) {
    table.add_async("fetch_tts_voices", fetch_tts_voices);
    table.add_async("execute_sts_with_audio", execute_sts_with_audio);
    table.add_async("dismiss_audio_preview", dismiss_audio_preview);
    table.add_async("read_audio_preview_file", read_audio_preview_file);
    table.add_async("audio_preview_apply_selection", audio_preview_apply_selection);
    table.add_async("audio_preview_regenerate_take", audio_preview_regenerate_take);
}

}  // namespace qvx::commands::audio_gen
