#pragma once
// One audio generation run: the connection's provider makes one to ten takes of speech
// or sound from a text (text to speech, sound effects) or from audio (voice changer,
// audio isolation). A direct run writes each take into the output folder at once; a run
// whose action previews its takes keeps them in memory and hands them to the audio
// preview as one session. Takes run one after the other; a failed take after good ones
// stops the run with a partial-takes warning and keeps what was made; each take is
// counted against the daily API call limit. A cancellable run watches the processing
// cancel and drops the request in flight within 100 ms of it.
//
// Blocking: call it from a command task or a trigger thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/action_orchestrator/action_error.hpp"
#include "application/action_orchestrator/run_cancellation.hpp"
#include "core/result.hpp"
#include "domain/action_definition.hpp"
#include "domain/ai_provider.hpp"
#include "infrastructure/audio_gen/preview_store.hpp"
#include "state/app_handle.hpp"
#include "tl/expected.hpp"

namespace qvx::state {
struct AppState;
}

namespace qvx::application::audio_gen {

using infrastructure::audio_gen::AudioGenInput;

inline constexpr std::uint32_t kMaxTakes = 10;

struct AudioGenOutcome {
    std::vector<std::string> saved_paths;
    // Present when the takes wait in a preview session: its id, the key of the parked
    // history entry.
    std::optional<std::string> session_id;
    bool cancelled = false;
};

struct AudioGenFailure {
    std::string message;
    std::optional<action_orchestrator::ActionNoticeKind> kind;  // keyring_locked only
};

using AudioGenResult = tl::expected<AudioGenOutcome, AudioGenFailure>;

struct AudioGenRunArgs {
    AudioGenInput input;
    std::string action_name;
    std::string connection_id;
    domain::AudioGenConfig config;
    bool cancellable = false;
    // The run's cancellation when it has one; else the calling thread's epoch counts.
    action_orchestrator::RunCancellationPtr cancellation;
    // Books one action against the connection (false when a chain follows and books it).
    bool book_usage = false;
    // The caller's own run is among the counted action runs and ends with this generation:
    // only the other runs hold back its preview show and auto-play. False for a chain step
    // and for a generation that a chain follows, which wait for their whole chain.
    bool ends_counted_run = false;
};

AudioGenResult run_audio_generation(const std::shared_ptr<state::AppState>& state, AudioGenRunArgs args);

// The number of takes a config asks for: 1 for audio isolation, else 1 to 10.
std::uint32_t planned_take_count(const domain::AudioGenConfig& config);

struct AudioGenProvider {
    domain::ProviderConfig config;
    std::shared_ptr<domain::AiProvider> provider;
    std::string provider_id;
};

// The connection's adapter and its config with the key; the failure texts of an unknown
// connection ("error.audio_gen.no_provider"), an unknown preset ("error.provider_unknown")
// or an unreadable key (kind keyring_locked).
tl::expected<AudioGenProvider, AudioGenFailure> resolve_audio_gen_provider(const state::AppState& state,
                                                                           const std::string& connection_id);

// The provider config with the run's audio fields and the model the type needs.
domain::ProviderConfig prepare_audio_gen_request(domain::ProviderConfig config, const domain::AudioGenConfig& audio);

// Whether the connection's preset lists voices (the speech service's own preset only, so
// no other provider's key is ever sent to the voice listing).
bool lists_voices(const AudioGenProvider& provider);

// The first voice not in the "premade" category (one without a category counts), else
// the first voice; none for an empty list.
Result<std::optional<std::string>> lookup_default_voice(const AudioGenProvider& provider);

// One take outside a run (a regeneration): the input's audio goes through a private
// temp file in `scratch_dir`, removed after the call.
domain::ProviderResult<domain::GeneratedAudio> generate_single_take(const AudioGenProvider& provider,
                                                                    domain::ProviderConfig request,
                                                                    const AudioGenInput& input,
                                                                    const std::filesystem::path& scratch_dir);

// Counts one provider call against the daily limit: the limit's text when it is reached.
Result<void> count_audio_api_call(const state::AppState& state, std::uint32_t limit);

// The action's audio connection, else the routing default of its type, else "".
std::string resolve_audio_gen_connection_id(const state::AppState& state, const domain::ActionDefinition& action);

// Opens the file with the desktop's default player; a failure is only logged.
void auto_play_generated_audio(const state::AppHandlePtr& app, const std::string& path);

// The history of a run that ended: a preview run's entry is parked under its session id,
// a direct run's recorded with its paths joined by ", ", a failure without a kind
// recorded as failed. A keyring failure and an empty outcome record nothing.
void record_audio_gen_history(state::AppState& state, const domain::ActionDefinition& action,
                              const std::string& input_text, const AudioGenResult& result, double duration);

}  // namespace qvx::application::audio_gen
