/*
 * Turns text or input audio into one or more generated takes. A run settles provider, voice and
 * target folder first, then makes one provider call per take, each counted against the daily limit
 * and raced against the processing cancel. Takes either go straight to disk or stay in memory and
 * are handed over as a preview session. The outcome then decides the history entry: written now,
 * parked under the session id, or left out. An error after the first good take ends the loop but
 * keeps what is there, with a warning.
 */
#include "application/audio_gen/generation_run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/action_orchestrator/chain_support.hpp"
#include "application/audio_gen/preview_flow.hpp"
#include "application/connections/connection_rules.hpp"
#include "application/connections/connection_test.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/provider_build.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/providers/provider_registry.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "domain/connection_definition.hpp"
#include "domain/enum_names.hpp"
#include "infrastructure/audio_gen/audio_files.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/elevenlabs.hpp"
#include "infrastructure/user_files/file_naming.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/folder_picker.hpp"
#include "state/app_state.hpp"

namespace qvx::application::audio_gen {
namespace {

namespace fs = std::filesystem;
namespace files = infrastructure::audio_gen;
using domain::AudioGenerationType;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
using action_orchestrator::ActionNoticeKind;

// Leaves the notice kind empty, which matters later: record_audio_gen_history writes failures
// without a kind to the history and skips those that have one.
tl::unexpected<AudioGenFailure> gen_failure(std::string message) {
    return tl::unexpected(AudioGenFailure{std::move(message), std::nullopt});
}

// Whether the processing cancel reached the run: its own cancellation, else the epoch
// the calling thread had when the run began.
class GenCancelProbe {
public:
    // The epoch belongs to the calling thread, so the probe has to be built on the thread that
    // runs the takes and before the first of them. A thread without an epoch starts from the
    // fallback mark.
    GenCancelProbe(bool cancellable, action_orchestrator::RunCancellationPtr run)
        : cancellable_(cancellable), run_(std::move(run)) {
        epoch_ = action_orchestrator::thread_cancel_epoch().value_or(action_orchestrator::cancel_fallback_mark());
    }
    // The run's own cancellation decides alone when there is one; the epoch is not looked at then.
    // Otherwise any change of the generation since construction counts as a cancel, which is why
    // the test is for inequality.
    bool cancelled() const {
        if (!cancellable_) return false;
        if (run_) return run_->is_cancelled();
        return action_orchestrator::cancel_generation() != epoch_;
    }
    bool cancellable() const { return cancellable_; }

private:
    bool cancellable_;
    action_orchestrator::RunCancellationPtr run_;
    std::uint64_t epoch_ = 0;
};

// One take's provider call raced against the cancel: the call runs on a thread of its
// own, the run checks the cancel at once and then every 100 ms, and a cancel returns
// at once, setting the request's flag so the abandoned transfer ends by itself. The
// thread owns everything it touches.
struct TakeCall {
    // Guards done and result, which the worker writes together so the waiting side never sees one
    // without the other.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    domain::ProviderResult<domain::GeneratedAudio> result;
};

// None means cancelled. A provider failure comes back as a present result holding the error, so
// the caller has to tell the two apart.
std::optional<domain::ProviderResult<domain::GeneratedAudio>> race_take_against_cancel(
    const GenCancelProbe& probe, std::shared_ptr<domain::AiProvider> provider, domain::AudioGenerationRequest input,
    domain::ProviderConfig config) {
    // With nothing to race against, the call is made on the caller's own thread and blocks it
    // until the provider answers.
    if (!probe.cancellable()) return provider->generate_audio(input, config);
    // Shared because either side may finish last: after a cancel the waiting side returns while
    // the detached thread still stores its result here.
    auto call = std::make_shared<TakeCall>();
    // Copied before config moves into the thread. A cancellable run must come with a flag, since a
    // cancel writes through it below.
    const domain::CancelFlag flag = config.cancel;
    std::thread([call, provider = std::move(provider), input = std::move(input), config = std::move(config)] {
        // Runs without the lock; holding it here would keep the waiting loop from checking the
        // cancel until the transfer was over.
        auto result = provider->generate_audio(input, config);
        {
            std::lock_guard guard(call->lock);
            call->result = std::move(result);
            call->done = true;
        }
        call->finished.notify_all();
    }).detach();
    std::unique_lock guard(call->lock);
    // Testing done before waiting also covers a worker that finished and notified before this side
    // took the lock, as well as wake-ups without cause.
    while (!call->done) {
        if (probe.cancelled()) {
            flag->store(true);
            return std::nullopt;
        }
        // The wait gives up the lock so the worker can store its result. A cancel does not notify
        // this condition, so the time limit is what bounds the delay in seeing it.
        call->finished.wait_for(guard, std::chrono::milliseconds(100));
    }
    return std::move(call->result);
}

std::string voice_settings_text(const domain::AudioGenConfig& audio) {
    if (!audio.voice_settings) return {};
    return domain::tts_voice_settings_to_json(*audio.voice_settings).dump();
}

// Empty when there is no app handle or no home directory, which output_folder_for turns into a
// save failure. A Desktop that is missing or cannot be examined falls back to the home directory.
fs::path desktop_or_home(const state::AppState& state) {
    std::string home;
    if (state.app_handle) home = state.app_handle->platform.home_dir;
    if (home.empty()) return {};
    std::error_code ec;
    const fs::path desktop = fs::path(home) / "Desktop";
    if (fs::is_directory(desktop, ec)) return desktop;
    return fs::path(home);
}

struct FolderChoice {
    std::optional<fs::path> folder;  // none: the chooser was cancelled
};

// Dialog mode asks the user and never falls back to a stored folder. Otherwise the first non-empty
// choice wins: the action's folder, the default save folder of the settings, then the desktop or
// home directory.
tl::expected<FolderChoice, AudioGenFailure> output_folder_for(const state::AppState& state,
                                                              const domain::AudioGenConfig& config) {
    if (config.save_config && config.save_config->save_mode == domain::SaveMode::Dialog) {
        platform::FolderPicker* picker =
            state.app_handle ? platform::folder_picker(state.app_handle->platform.file_dialogs.get()) : nullptr;
        if (!picker) return gen_failure(translate_key("error.audio_gen.save_failed"));
        auto chosen = picker->pick_folder();
        if (!chosen) return gen_failure(translate_key("error.audio_gen.save_failed") + ": " + chosen.error());
        // Two layers: the outer one holds a chooser error, the inner one is empty when the user
        // closed the chooser without picking.
        if (!*chosen) return FolderChoice{};
        return FolderChoice{fs::path(**chosen)};
    }
    std::optional<std::string> folder;
    if (config.save_config && config.save_config->folder_path && !config.save_config->folder_path->empty())
        folder = config.save_config->folder_path;
    if (!folder) {
        // A lock that cannot be had is treated like an unset default, and the search goes on to
        // the desktop.
        if (auto settings = state.settings->lock())
            if ((*settings)->app.default_save_folder && !(*settings)->app.default_save_folder->empty())
                folder = (*settings)->app.default_save_folder;
    }
    if (!folder) {
        const fs::path fallback = desktop_or_home(state);
        if (fallback.empty()) return gen_failure(translate_key("error.audio_gen.save_failed"));
        folder = fallback.string();
    }
    std::error_code ec;
    // The folder is never created here. A configured folder that is gone fails the run instead of
    // moving on to the next candidate, so files do not land somewhere unexpected.
    if (!fs::is_directory(*folder, ec))
        return gen_failure(translate_key("error.save_to_file.folder_missing") + ": " + *folder);
    return FolderChoice{fs::path(*folder)};
}

std::uint32_t daily_limit_of(const state::AppState& state) { return connections::daily_api_call_limit(*state.settings); }

}  // namespace

// A configured count of 0 becomes 1 and one above kMaxTakes becomes kMaxTakes. Isolation ignores
// the setting.
std::uint32_t planned_take_count(const domain::AudioGenConfig& config) {
    if (config.generation_type == AudioGenerationType::AudioIsolation) return 1;
    return std::clamp<std::uint32_t>(config.num_takes, 1, kMaxTakes);
}

// Copies the connection, checks that its provider preset is registered, then builds the provider.
// An empty id, a missing catalog and an unknown id all give the same "no provider" failure.
tl::expected<AudioGenProvider, AudioGenFailure> resolve_audio_gen_provider(const state::AppState& state,
                                                                           const std::string& connection_id) {
    if (connection_id.empty() || !state.connection_catalog) return gen_failure(translate_key("error.audio_gen.no_provider"));
    // A copy, so that the catalog lock ends with the block below and is not held while the
    // provider is built.
    std::optional<domain::ConnectionDefinition> connection;
    {
        auto catalog = state.connection_catalog->lock();
        if (!catalog) return gen_failure(catalog.error());
        if (const auto* found = connections::find_connection_by_id((*catalog)->connections, connection_id))
            connection = *found;
    }
    if (!connection) return gen_failure(translate_key("error.audio_gen.no_provider"));
    {
        if (!state.provider_registry) return gen_failure(translate_key("error.audio_gen.no_provider"));
        auto registry = providers::lock_provider_registry(*state.provider_registry);
        if (!registry) return gen_failure(registry.error());
        if (!(*registry)->find_provider_preset(connection->provider_id))
            return gen_failure(
                fill_placeholder(translate_key("error.provider_unknown"), "{provider_id}", connection->provider_id));
    }
    auto built = pipeline::build_provider_for_connection(pipeline::pipeline_context_from_state(state), *connection,
                                                         std::nullopt);
    if (!built) {
        AudioGenFailure failure{built.error().message, std::nullopt};
        // A locked keyring is the one failure here that gets a notice kind, and so the one that
        // stays out of the history.
        if (built.error().kind == domain::ActionErrorKind::KeyringLocked) failure.kind = ActionNoticeKind::KeyringLocked;
        return tl::unexpected(failure);
    }
    return AudioGenProvider{std::move(built->config), std::move(built->provider), connection->provider_id};
}

// Lays the action's audio settings over the connection's config. Voice settings replace the
// connection's only when the action has some, while the voice id, language, seed and effect fields
// are overwritten even with unset values.
domain::ProviderConfig prepare_audio_gen_request(domain::ProviderConfig config, const domain::AudioGenConfig& audio) {
    config.generation_type = std::string(domain::enum_text(audio.generation_type));
    config.voice_id = audio.voice_id;
    if (audio.voice_settings) config.voice_settings = voice_settings_text(audio);
    config.sfx_duration_seconds = audio.sfx_duration_seconds;
    config.sfx_prompt_influence = audio.sfx_prompt_influence;
    config.sfx_loop = audio.sfx_loop;
    config.vc_remove_background_noise = audio.vc_remove_background_noise;
    config.language_code = audio.language_code;
    config.seed = audio.seed;
    switch (audio.generation_type) {
        case AudioGenerationType::TextToSpeech:
            // Only a default: a model already set on the connection is kept, as it is for the
            // voice changer below.
            if (config.model.empty()) config.model = "eleven_multilingual_v2";
            config.output_format = audio.output_format;
            break;
        case AudioGenerationType::SoundEffects:
            // Set without a check, so a speech model configured on the connection is not used for
            // sound effects.
            config.model = "eleven_text_to_sound_v2";
            config.output_format = audio.output_format;
            break;
        case AudioGenerationType::VoiceChanger:
            if (config.model.empty()) config.model = "eleven_english_sts_v2";
            config.output_format = audio.output_format;
            break;
        case AudioGenerationType::AudioIsolation:
            // Isolation carries neither a model nor an output format, so values left from the
            // connection are dropped.
            config.model.clear();
            config.output_format.reset();
            break;
    }
    return config;
}

bool lists_voices(const AudioGenProvider& provider) { return provider.provider_id == "elevenlabs"; }

// Picks the first voice that is not "premade", else the first of the list. With a premade A
// followed by a cloned B the result is B; with premade voices alone it is A. An empty list is a
// success without a voice, not an error.
Result<std::optional<std::string>> lookup_default_voice(const AudioGenProvider& provider) {
    if (!lists_voices(provider)) return fail(translate_key("error.audio_gen.not_supported"));
    auto voices = infrastructure::providers::list_elevenlabs_voices(provider.config);
    if (!voices) return fail(voices.error().message);
    if (voices->empty()) return std::optional<std::string>();
    for (const auto& voice : *voices)
        if (voice.category != std::optional<std::string>("premade")) return std::optional<std::string>(voice.voice_id);
    return std::optional<std::string>(voices->front().voice_id);
}

// Called before the provider call, so a refusal by the limit stops the take before it is sent.
// Without a counter no limit applies.
Result<void> count_audio_api_call(const state::AppState& state, std::uint32_t limit) {
    if (!state.api_call_counter) return ok();
    if (auto refused = pipeline::record_api_call(false, *state.api_call_counter, limit, "audio"))
        return fail(refused->message);
    return ok();
}

// The action's own connection comes first, then the routing default for its kind: speech and sound
// effects start from text and use the tts default, the other two types start from audio and use
// the sts default. An empty result ends as "no provider" in resolve_audio_gen_provider.
std::string resolve_audio_gen_connection_id(const state::AppState& state, const domain::ActionDefinition& action) {
    if (action.audio_gen_connection_id && !action.audio_gen_connection_id->empty()) return *action.audio_gen_connection_id;
    if (!action.audio_gen_config) return {};
    const AudioGenerationType type = action.audio_gen_config->generation_type;
    const bool from_text = type == AudioGenerationType::TextToSpeech || type == AudioGenerationType::SoundEffects;
    if (auto settings = state.settings->lock()) {
        const auto& routing = (*settings)->routing_defaults;
        const auto& id = from_text ? routing.default_tts_connection_id : routing.default_sts_connection_id;
        if (id) return *id;
    }
    return {};
}

// Failures are only logged, as the file is already saved and the run counts as done.
void auto_play_generated_audio(const state::AppHandlePtr& app, const std::string& path) {
    if (!app || !app->platform.shell) {
        log::warn("[audio_gen] auto-play could not open the file: {}", "no desktop shell");
        return;
    }
    if (auto opened = app->platform.shell->open_target(path); !opened)
        log::warn("[audio_gen] auto-play could not open the file: {}", opened.error());
}

// Provider, voice and folder are settled before the loop, so a bad connection or a closed folder
// chooser ends the run before any take is counted or generated.
AudioGenResult run_audio_generation(const std::shared_ptr<state::AppState>& state_ptr, AudioGenRunArgs args) {
    state::AppState& state = *state_ptr;
    auto resolved = resolve_audio_gen_provider(state, args.connection_id);
    if (!resolved) return tl::unexpected(resolved.error());
    domain::AudioGenConfig config = args.config;
    const AudioGenerationType type = config.generation_type;
    // A failed lookup does not end the run; the request then goes out without a voice id. A voice
    // that is found is stored in config, so a preview session keeps using the same one.
    if ((type == AudioGenerationType::TextToSpeech || type == AudioGenerationType::VoiceChanger) && !config.voice_id) {
        auto voice = lookup_default_voice(*resolved);
        if (!voice) {
            log::warn("[audio_gen] no voice set and default voice lookup failed: {}", redact_secrets(voice.error()));
        } else if (*voice) {
            config.voice_id = **voice;
        }
    }
    domain::ProviderConfig request = prepare_audio_gen_request(resolved->config, config);

    auto folder_choice = output_folder_for(state, config);
    if (!folder_choice) return tl::unexpected(folder_choice.error());
    // Closing the chooser is neither an error nor a cancelled run: the outcome is empty, and the
    // history gets no entry for it.
    if (!folder_choice->folder) return AudioGenOutcome{};
    const fs::path folder = *folder_choice->folder;

    const std::string timestamp = infrastructure::user_files::file_timestamp_now();
    const std::string extension = files::audio_file_extension(config);
    const std::uint32_t total = planned_take_count(config);
    const std::uint32_t limit = daily_limit_of(state);
    const bool preview = config.show_preview;
    const GenCancelProbe probe(args.cancellable, args.cancellation);

    // The provider reads audio from a file: the input goes into a private temp file.
    std::optional<fs::path> input_file;
    // Refers to input_file, which is still empty here and is filled in below. Cleaning up in a
    // destructor covers each early return of the loop as well as the normal end.
    struct TempRemover {
        std::optional<fs::path>& path;
        ~TempRemover() {
            std::error_code ec;
            if (path) fs::remove(*path, ec);
        }
    } remover{input_file};
    domain::AudioGenerationRequest input;
    if (args.input.is_audio) {
        const fs::path tmp = state.data_dir.empty() ? fs::temp_directory_path() : state.data_dir;
        auto written = files::write_new_audio_file(tmp, "audio_gen_input_" + timestamp, "wav", args.input.audio);
        if (!written) return gen_failure(translate_key("error.audio_gen.failed") + ": " + written.error());
        input_file = *written;
        input.input_audio_path = *written;
    } else {
        input.text = args.input.text;
    }

    std::vector<files::PreviewTake> takes;
    std::vector<std::string> saved_paths;
    std::optional<std::string> kept_error;
    // Files a direct run has already written stay on disk and are reported. Preview takes exist
    // only in memory and are dropped, so no paths are given for them.
    auto cancelled_ending = [&]() -> AudioGenResult {
        AudioGenOutcome outcome;
        outcome.saved_paths = preview ? std::vector<std::string>{} : saved_paths;
        outcome.cancelled = true;
        return outcome;
    };

    for (std::uint32_t i = 1; i <= total; ++i) {
        if (probe.cancelled()) {
            log::info("[audio_gen] cancelled before take {}", i);
            return cancelled_ending();
        }
        // Taken before this take can add to it, so it holds the number of earlier successes.
        const std::size_t good = preview ? takes.size() : saved_paths.size();
        std::optional<std::string> error;
        if (auto counted = count_audio_api_call(state, limit); !counted) {
            error = counted.error();
        } else {
            // Each take gets its own copy with a fresh flag: the copy is moved into the worker
            // thread, and request has to stay intact for the next take.
            domain::ProviderConfig take_config = request;
            take_config.cancel = domain::make_cancel_flag();
            auto raced = race_take_against_cancel(probe, resolved->provider, input, std::move(take_config));
            // The second check catches a cancel that arrives just as the call finishes; that take
            // is thrown away before anything is written.
            if (!raced || probe.cancelled()) {
                log::info("[audio_gen] cancelled during take {} — synthesis dropped in flight", i);
                return cancelled_ending();
            }
            domain::ProviderResult<domain::GeneratedAudio> audio = std::move(*raced);
            if (!audio) {
                error = audio.error().message;
            } else {
                std::string bytes = files::wrap_pcm_as_wav(std::move(audio->bytes),
                                                           files::mime_sample_rate(audio->mime_type), config);
                const std::string stem = files::audio_file_stem(config, args.action_name, args.input.name_text(), i,
                                                                state.data_dir);
                if (preview) {
                    // Preview takes are not on disk yet, so a search for a free name cannot see
                    // them. Passing their planned paths keeps two takes with the same stem from
                    // getting the same file.
                    std::vector<std::string> reserved;
                    for (const auto& t : takes) reserved.push_back(t.path);
                    const fs::path planned = files::next_free_file_path(folder, stem, extension, reserved);
                    files::PreviewTake take;
                    take.path = planned.string();
                    take.file_name = planned.filename().string();
                    take.audio = std::move(bytes);
                    take.index = i;
                    takes.push_back(std::move(take));
                } else if (auto written = files::write_new_audio_file(folder, stem, extension, bytes); !written) {
                    error = translate_key("error.audio_gen.save_failed") + ": " + written.error();
                } else {
                    saved_paths.push_back(written->string());
                }
            }
        }
        if (error) {
            // With nothing kept, the error is the result of the run. Later errors stop the loop
            // but keep the earlier takes: if take 2 of 3 fails, take 3 is not tried and the
            // warning reads done 1, total 3.
            if (good == 0) return gen_failure(*error);
            log::warn("[audio_gen] take {} of {} failed, keeping {} take(s): {}", i, total, good, redact_secrets(*error));
            kept_error = error;
            break;
        }
    }
    // Covers a cancel that came while the last take was being written, and one after an error had
    // ended the loop, so no warning, preview or playback follows it.
    if (probe.cancelled()) {
        log::info("[audio_gen] cancelled after the last take");
        return cancelled_ending();
    }
    std::optional<std::string> warning;
    if (kept_error) {
        const std::size_t good = preview ? takes.size() : saved_paths.size();
        std::string text = translate_key("warning.audio_gen.partial_takes");
        text = fill_placeholder(text, "{done}", std::to_string(good));
        text = fill_placeholder(text, "{total}", std::to_string(total));
        warning = fill_placeholder(text, "{error}", *kept_error);
    }

    // Booked once per run, however many takes it made, and without token numbers. Cancelled and
    // failed runs return before this point.
    if (args.book_usage && state.token_tracker)
        infrastructure::catalogs::record_action_usage(state.token_tracker.get(), args.connection_id, std::nullopt);

    AudioGenOutcome outcome;
    if (preview) {
        files::AudioPreviewSession session;
        session.input = std::move(args.input);
        session.config = config;
        session.session_id = timestamp;
        session.action_name = args.action_name;
        session.connection_id = args.connection_id;
        session.output_folder = folder;
        // The loop ends at the first failure, so the kept takes are numbered 1 to n without gaps
        // and n + 1 is free: after three takes the next one is 4.
        session.next_take_index = static_cast<std::uint32_t>(takes.size()) + 1;
        session.takes = std::move(takes);
        // A preview run carries its partial-takes warning in the session, while a direct run
        // passes it to finish_direct_run.
        session.pending_notice = warning;
        submit_preview_session(state_ptr, std::move(session), args.ends_counted_run);
        // The same value as the session's own id; record_audio_gen_history parks its entry under
        // it.
        outcome.session_id = timestamp;
        return outcome;
    }
    finish_direct_run(state_ptr, warning);
    if (config.auto_play && !saved_paths.empty()) {
        // Playback opens only the first saved file, and waits while other runs are active so that
        // it does not start in the middle of them.
        if (other_runs_active(args.ends_counted_run)) {
            defer_auto_play(state.app_handle, saved_paths.front());
        } else {
            auto_play_generated_audio(state.app_handle, saved_paths.front());
        }
    }
    outcome.saved_paths = std::move(saved_paths);
    return outcome;
}

// Makes one blocking call with the request as given, so the type, model and format must already be
// filled in by prepare_audio_gen_request. It neither counts the call nor watches for a cancel;
// both are up to the caller.
domain::ProviderResult<domain::GeneratedAudio> generate_single_take(const AudioGenProvider& provider,
                                                                    domain::ProviderConfig request,
                                                                    const AudioGenInput& input,
                                                                    const fs::path& scratch_dir) {
    domain::AudioGenerationRequest call;
    std::optional<fs::path> file;
    if (input.is_audio) {
        const fs::path dir = scratch_dir.empty() ? fs::temp_directory_path() : scratch_dir;
        auto written = files::write_new_audio_file(dir, "audio_gen_input_" + infrastructure::user_files::file_timestamp_now(),
                                                   "wav", input.audio);
        if (!written)
            return domain::provider_failure(translate_key("error.audio_gen.failed") + ": " + written.error());
        file = *written;
        call.input_audio_path = *written;
    } else {
        call.text = input.text;
    }
    auto audio = provider.provider->generate_audio(call, request);
    std::error_code ec;
    // Removed before the result is looked at, so a failed call leaves no temp file either.
    if (file) fs::remove(*file, ec);
    return audio;
}

// Chooses between an entry now, a parked one and none at all. The connection is worked out from
// the action again, by the same rule that picks a default for a run.
void record_audio_gen_history(state::AppState& state, const domain::ActionDefinition& action,
                              const std::string& input_text, const AudioGenResult& result, double duration) {
    const action_orchestrator::ConnectionDisplay display =
        action_orchestrator::describe_connection(state, resolve_audio_gen_connection_id(state, action));
    if (!result) {
        // A failure with a notice kind, such as a locked keyring, is left out of the history.
        if (result.error().kind) return;
        infrastructure::catalogs::record_run_in_history(*state.settings, *state.history, action, input_text,
                                                        fail(result.error().message), duration, display.display_name,
                                                        display.model_id, display.is_local,
                                                        action_orchestrator::history_changed_notifier(state.app_handle));
        return;
    }
    // A preview has no saved files yet, so everything an entry needs is copied into the parked
    // run, with the session id as its key.
    if (result->session_id) {
        infrastructure::catalogs::ParkedRun parked;
        parked.key = *result->session_id;
        parked.action = action;
        parked.input = input_text;
        parked.connection_name = display.display_name;
        parked.model_id = display.model_id;
        parked.is_local = display.is_local;
        parked.duration = duration;
        infrastructure::catalogs::defer_history_entry(std::move(parked));
        return;
    }
    // Reached with no paths after a closed folder chooser, a cancelled preview, or a cancel before
    // the first file was saved. A cancelled direct run that did save files still gets its entry.
    if (result->saved_paths.empty()) return;
    std::string joined;
    // The entry's output is the list of paths, for example "a.mp3, b.mp3"; the separator is left
    // out before the first.
    for (const auto& p : result->saved_paths) joined += (joined.empty() ? "" : ", ") + p;
    infrastructure::catalogs::record_run_in_history(*state.settings, *state.history, action, input_text, joined,
                                                    duration, display.display_name, display.model_id, display.is_local,
                                                    action_orchestrator::history_changed_notifier(state.app_handle));
}

}  // namespace qvx::application::audio_gen
