/*
 * Runs a microphone recording from its start to a finished take. While it runs, a recording is
 * found by id in service.active under active_mutex; stopping removes it there, asks the worker for
 * the audio and puts the take in service.finished under finished_mutex. take_finished_recording
 * then hands the take out once, and takes nobody fetches are purged by age. Cancelling works in
 * both places and also ends the background session tied to the recording. The step that begins
 * such a session is installed from outside with set_background_begin.
 */
#include "commands/dictation/recording_commands.hpp"

#include <thread>

#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/command.hpp"
#include "commands/dictation/recording_sink.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/audio/capture_options.hpp"
#include "infrastructure/audio/capture_worker.hpp"
#include "infrastructure/audio/prearm.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::dictation {

using infrastructure::audio::CaptureOpenError;
using infrastructure::audio::CaptureService;
using infrastructure::audio::FinishedRecording;
using infrastructure::audio::RecordingScope;
using infrastructure::locale::translate_key;

namespace {

// Guards background_begin_slot, which is written by set_background_begin and read by
// recording_start, possibly on different threads.
std::mutex& background_begin_mutex() {
    static std::mutex m;
    return m;
}
BackgroundBegin& background_begin_slot() {
    static BackgroundBegin begin;
    return begin;
}

std::string start_failure_key(const CaptureOpenError& e) {
    switch (e.kind) {
        case CaptureOpenError::Kind::NoDevice: return "error.mic_not_found";
        case CaptureOpenError::Kind::AccessDenied: return "error.mic_access";
        case CaptureOpenError::Kind::Unavailable: return "error.mic_unavailable";
        case CaptureOpenError::Kind::Failed: return "error.recording_start_failed";
    }
    // Reached just for a value outside the enum, which gets the general message.
    return "error.recording_start_failed";
}

// Does nothing when the recording has no session or no cancel hook is installed, so callers
// needn't check either.
void cancel_background(const std::optional<std::string>& session, BackgroundCancelReason reason) {
    if (!session) return;
    const auto hooks = recording_background_hooks();
    if (hooks.cancel_session) hooks.cancel_session(*session, reason);
}

// "scope": a name, or a one-key object {name: null}.
ArgResult<RecordingScope> parse_scope_arg(const CommandContext& ctx) {
    const json* value = ctx.args().is_object() && ctx.args().contains("scope") ? &ctx.args()["scope"] : nullptr;
    // A missing or null scope is left to ctx.arg, whose error passes through map unchanged.
    // `global` would result only if ctx.arg did produce a string.
    if (!value || value->is_null()) return ctx.arg<std::string>("scope").map([](auto&&) { return RecordingScope::global; });
    std::string name;
    if (value->is_string()) {
        name = value->get<std::string>();
    } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
        // The key is the name, so {"chat": null} is read like "chat".
        name = value->begin().key();
    } else {
        return tl::unexpected<json>(ctx.argument_error("scope", "invalid type: " + describe_json_value(*value) +
                                                                    ", expected enum RecordingScope"));
    }
    if (auto scope = infrastructure::audio::parse_recording_scope(name)) return *scope;
    return tl::unexpected<json>(ctx.argument_error(
        "scope", "unknown variant `" + name + "`, expected one of `action`, `promptbar`, `chat`, `global`"));
}

// The languages sent along with a request for background transcription. Both fields must be
// present as strings, but may be empty.
struct BackgroundArg {
    std::string language;
    std::string output_language;
};

ArgResult<std::optional<BackgroundArg>> parse_background_arg(const CommandContext& ctx) {
    auto raw = ctx.optional_arg<json>("background");
    if (!raw) return tl::unexpected(raw.error());
    // No argument means background transcription wasn't asked for. That is a success with an empty
    // optional, distinct from the errors below.
    if (!*raw) return std::optional<BackgroundArg>{};
    const json& v = **raw;
    if (!v.is_object())
        return tl::unexpected<json>(ctx.argument_error("background", "invalid type: " + describe_json_value(v) +
                                                                          ", expected struct RecordingBackgroundRequest"));
    BackgroundArg out;
    // Checked in this order, so when both fields are missing the error names `language`.
    for (const char* field : {"language", "output_language"}) {
        auto it = v.find(field);
        if (it == v.end())
            return tl::unexpected<json>(ctx.argument_error("background", std::string("missing field `") + field + "`"));
        if (!it->is_string())
            return tl::unexpected<json>(ctx.argument_error("background", "invalid type: " + describe_json_value(*it) +
                                                                              ", expected a string"));
        (std::string_view(field) == "language" ? out.language : out.output_language) = it->get<std::string>();
    }
    return std::optional<BackgroundArg>(std::move(out));
}

// Arguments, state and capture service are checked before anything is started, so a bad call
// leaves no session or capture behind.
CommandResult recording_start(CommandContext& ctx) {
    auto scope = parse_scope_arg(ctx);
    if (!scope) return tl::unexpected(scope.error());
    auto action_id = ctx.optional_arg<std::string>("actionId");
    if (!action_id) return tl::unexpected(action_id.error());
    auto overlay = ctx.arg<bool>("overlay");
    if (!overlay) return tl::unexpected(overlay.error());
    auto background_arg = parse_background_arg(ctx);
    if (!background_arg) return tl::unexpected(background_arg.error());
    auto state = ctx.app_state();
    if (!state) return tl::unexpected(state.error());
    auto service = (*state)->audio_capture;
    if (!service) return reject(translate_key("error.mic_unavailable"));

    // Taken before options are resolved and a session is begun, so start_instant marks the request
    // and not the later moment when the device opens.
    const infrastructure::audio::MonoTime start = default_clock().monotonic_now();
    application::action_orchestrator::adopt_current_cancel_epoch();
    auto options = infrastructure::audio::resolve_capture_options(*(*state)->settings, (*state)->action_catalog.get(),
                                                                  *scope, *action_id);
    if (!options) return reject(options.error());
    // Used when the settings can't be locked; a waveform setting shouldn't stop a recording.
    float gain = 3.5f;
    if (auto guard = (*state)->settings->lock()) gain = static_cast<float>((*guard)->recording_overlay_waveform_gain);
    // One id names the recording in the capture request, the sink, the background begin request,
    // the cancel target and the reply.
    const std::string id = domain::new_uuid_text();

    std::optional<std::string> session;
    if (*background_arg) {
        BackgroundBegin begin;
        {
            // The function is copied under the lock and called after it is released. The begin
            // step does real work, and holding the mutex through it would block
            // set_background_begin meanwhile.
            std::lock_guard lock(background_begin_mutex());
            begin = background_begin_slot();
        }
        if (begin)
            session = begin(*state, BackgroundBeginRequest{id, *action_id, std::string(infrastructure::audio::recording_scope_name(*scope)),
                                                           (*background_arg)->language, (*background_arg)->output_language,
                                                           *options});
    }
    infrastructure::audio::CaptureRequest request;
    request.recording_id = id;
    request.start_instant = start;
    request.options = *options;
    request.action_id = *action_id;
    request.background = session;
    // The session id goes to the sink as well as to the request, because stop and cancel later
    // read it from the active entry.
    request.sink = std::make_unique<RecordingSink>(window_event_sink(ctx.app_ptr()), id, session, gain, *overlay,
                                                   window_notice(ctx.app_ptr()));

    // Old takes are dropped when a new recording gets this far, which keeps unfetched audio from
    // piling up.
    purge_finished_recordings(*service, default_clock().monotonic_now());
    tl::expected<void, CaptureOpenError> started;
    // An input opened in advance is tried first. Once claimed, its result stands even if it is an
    // error, and no second start is tried. The request is moved only in the other branch, so
    // claim_prearmed_input must leave it intact when it returns nothing.
    if (auto claimed = infrastructure::audio::claim_prearmed_input(service, request)) started = std::move(*claimed);
    else started = infrastructure::audio::start_capture(service, std::move(request));
    if (!started) {
        // The session was begun before the capture, so it has to be ended here or it would wait
        // for samples that don't come.
        cancel_background(session, BackgroundCancelReason::Disposed);
        log::warn("[recording] start failed: {}", started.error().debug());
        return reject(translate_key(start_failure_key(started.error())));
    }
    // Done after the capture has started, so a failed start leaves the previous results and the
    // pending paste as they were.
    if (*scope == RecordingScope::action) {
        const auto hooks = application::delivery::overlay_hooks();
        if (hooks.hide_previous_results) hooks.hide_previous_results(ctx.app_ptr());
        application::delivery::clear_stale_pending_paste(ctx.app_ptr(), **state, action_id->value_or("stt_paste"));
    }
    // A chat recording leaves the current cancel target alone.
    if (*scope != RecordingScope::chat)
        if (auto hotkeys = application::delivery::hotkey_state_of(**state)) {
            // An action's recording is a hotkey dictation's; the prompt bar's and a global one are not.
            std::optional<std::string> dictation;
            // An action recording without an id passes an empty string, which still marks it as a
            // dictation; an unset value means it isn't one.
            if (*scope == RecordingScope::action) dictation = action_id->value_or("");
            infrastructure::hotkeys::set_cancel_target_id(*hotkeys, id, dictation);
        }
    return json{{"recording_id", id}};
}

// Finding and erasing happen under one lock, so if stop and cancel race for the same id, one gets
// the entry and the other gets nothing.
std::optional<infrastructure::audio::ActiveRecording> take_active_recording(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.active_mutex);
    auto it = service.active.find(id);
    if (it == service.active.end()) return std::nullopt;
    auto entry = std::move(it->second);
    service.active.erase(it);
    return entry;
}

// Shared by pause and resume. With no capture service it still replies null, and the outcome of
// the request isn't reported.
CommandResult recording_send(CommandContext& ctx, bool pause) {
    auto id = ctx.arg<std::string>("recordingId");
    if (!id) return tl::unexpected(id.error());
    auto state = ctx.app_state();
    if (!state) return tl::unexpected(state.error());
    if (auto service = (*state)->audio_capture) {
        if (pause) infrastructure::audio::pause_capture(*service, *id);
        else infrastructure::audio::resume_capture(*service, *id);
    }
    return json(nullptr);
}

CommandResult recording_stop(CommandContext& ctx) {
    auto id = ctx.arg<std::string>("recordingId");
    if (!id) return tl::unexpected(id.error());
    auto state = ctx.app_state();
    if (!state) return tl::unexpected(state.error());
    if (auto hotkeys = application::delivery::hotkey_state_of(**state)) {
        bool armed_for_this = false;
        {
            auto guard = hotkeys->lock();
            if (!guard) log::error("Hotkey state lock poisoned in hand_recording_cancel_to_processing_on_stop");
            else armed_for_this = (*guard)->recording_cancel_active && (*guard)->cancel_target_id == *id;
        }
        // Tested after the guard's block has ended, because the hand-over receives the lockable
        // state itself and not the held guard.
        if (armed_for_this) {
            infrastructure::hotkeys::hand_recording_cancel_to_processing(*hotkeys);
            log::debug("Recording cancel handed over to the processing cancel (stop)");
        }
    }
    // The end of the last word still reaches the take.
    default_clock().sleep_for(std::chrono::milliseconds(750));
    auto service = (*state)->audio_capture;
    const auto invalid = [] { return reject(translate_key("error.invalid_audio_data")); };
    if (!service) return invalid();
    // The entry stayed in the active map during the wait above, so a cancel arriving in those 750
    // ms takes it first, and this stop then fails as invalid audio.
    auto entry = take_active_recording(*service, *id);
    if (!entry) return invalid();
    // Room for one message is enough, as the worker answers a stop with a single take.
    auto reply = infrastructure::audio::make_channel<infrastructure::audio::FinishedTake>(1);
    if (!entry->tx.send(infrastructure::audio::CaptureMsg{infrastructure::audio::capture_msg::Stop{reply.tx}})) return invalid();
    // Gives up our own sender, leaving the copy inside the Stop message. If the worker drops that
    // one without answering, the wait can end early instead of running to the timeout.
    reply.tx.reset();
    std::optional<infrastructure::audio::FinishedTake> take;
    const auto status = reply.rx.recv_for(kStopTakeWait, take);
    if (status == infrastructure::audio::RecvStatus::Timeout) {
        // A stuck worker: the stop fails now, but a take that still comes is kept in the
        // store under its id, so nothing the user said is thrown away.
        log::warn("[recording] worker did not hand back the take in time id={}", *id);
        // The thread outlives this command, so it copies the service, id and worker and takes over
        // the receiver; references to locals would dangle.
        std::thread([service, id = *id, rx = std::move(reply.rx), background = entry->background,
                     worker = entry->worker]() mutable {
            std::optional<infrastructure::audio::FinishedTake> late;
            if (rx.recv_for(kLateTakeWait, late) == infrastructure::audio::RecvStatus::Message && late) {
                // Stamped with the time of arrival, so a late take gets its full lifetime before
                // it is purged.
                store_finished_recording(*service, id, FinishedRecording{std::move(late->wav), background,
                                                                         default_clock().monotonic_now()});
                log::info("[recording] late take kept id={} bytes={}", id, late->wav.size());
            }
        }).detach();
        return reject(translate_key("error.invalid_audio_data"));
    }
    if (status != infrastructure::audio::RecvStatus::Message || !take) return invalid();
    // The take has already arrived, so the wait for the worker to end is limited to two seconds
    // and its outcome isn't checked.
    if (entry->worker) entry->worker->join_for(std::chrono::seconds(2));
    json reply_json = {{"duration_ms", take->duration_ms}, {"silent", take->silent}, {"had_activity", take->had_activity}};
    // The size must be logged before the next statement moves the audio out of the take.
    log::info("[recording] stopped id={} duration_ms={} bytes={}", *id, take->duration_ms, take->wav.size());
    // Stored before the reply is returned, so the front end can ask for the take as soon as it
    // sees the answer.
    store_finished_recording(*service, *id,
                             FinishedRecording{std::move(take->wav), entry->background, default_clock().monotonic_now()});
    return reply_json;
}

// Cancelling is forgiving: without a service, or with an id found in neither place, it still
// replies null.
CommandResult recording_cancel(CommandContext& ctx) {
    auto id = ctx.arg<std::string>("recordingId");
    if (!id) return tl::unexpected(id.error());
    auto state = ctx.app_state();
    if (!state) return tl::unexpected(state.error());
    auto service = (*state)->audio_capture;
    if (!service) return json(nullptr);
    std::optional<std::string> session;
    // Looks for a running recording first and for a finished take second. Both carry the
    // background session id, which is needed for the cancel at the end.
    if (auto entry = take_active_recording(*service, *id)) {
        (void)entry->tx.send(infrastructure::audio::CaptureMsg{infrastructure::audio::capture_msg::Cancel{}});
        log::info("[recording] cancel id={}", *id);
        session = entry->background;
    } else if (auto stored = discard_finished_recording(*service, *id)) {
        session = stored->background_session_id;
    }
    cancel_background(session, BackgroundCancelReason::Disposed);
    return json(nullptr);
}

}  // namespace

// Replaces the previous step. An empty function switches background transcription off for later
// recordings, since recording_start tests it before calling.
void set_background_begin(BackgroundBegin begin) {
    std::lock_guard lock(background_begin_mutex());
    background_begin_slot() = std::move(begin);
}

void store_finished_recording(CaptureService& service, const std::string& id, FinishedRecording recording) {
    std::lock_guard lock(service.finished_mutex);
    // A take stored again under the same id replaces the earlier one.
    service.finished.insert_or_assign(id, std::move(recording));
}

// Hands out a take once: audio and session id are moved to the caller and the entry is erased, so
// a second call with the same id fails with the invalid-audio text.
Result<TakenRecording> take_finished_recording(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.finished_mutex);
    auto it = service.finished.find(id);
    if (it == service.finished.end()) {
        log::warn("[recording] no finished recording id={}", id);
        return fail(translate_key("error.invalid_audio_data"));
    }
    TakenRecording out{std::move(it->second.wav), std::move(it->second.background_session_id)};
    service.finished.erase(it);
    return out;
}

// Unlike take_finished_recording, a missing id is no error and isn't logged, and the whole record
// comes back, including its storage time.
std::optional<FinishedRecording> discard_finished_recording(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.finished_mutex);
    auto it = service.finished.find(id);
    if (it == service.finished.end()) return std::nullopt;
    FinishedRecording out = std::move(it->second);
    service.finished.erase(it);
    return out;
}

// The answer holds for the moment of the call; another thread may take or purge the recording once
// the lock is released.
bool has_finished_recording(CaptureService& service, const std::string& id) {
    std::lock_guard lock(service.finished_mutex);
    return service.finished.count(id) > 0;
}

void purge_finished_recordings(CaptureService& service, infrastructure::audio::MonoTime now) {
    std::lock_guard lock(service.finished_mutex);
    for (auto it = service.finished.begin(); it != service.finished.end();) {
        // The age is cut down to whole seconds, so 59.9 s counts as 59. A take goes once its
        // whole-second age reaches the lifetime.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
        // erase returns the following element, so the iterator advances by hand just when nothing
        // was removed.
        if (age >= kFinishedRecordingLifetime) it = service.finished.erase(it);
        else ++it;
    }
}

void register_recording_commands(CommandTable& table) {
    table.add_async("recording_start", recording_start);
    table.add_async("recording_pause", [](CommandContext& ctx) { return recording_send(ctx, true); });
    table.add_async("recording_resume", [](CommandContext& ctx) { return recording_send(ctx, false); });
    table.add_async("recording_stop", recording_stop);
    table.add_async("recording_cancel", recording_cancel);
}

}  // namespace qvx::commands::dictation
