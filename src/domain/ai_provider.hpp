#pragma once
// The one contract between the rest of the system and an AI service, and the records
// that travel across it.
//
// The three request operations (chat, transcribe, generate_audio) block the calling
// thread until the exchange is over; callers run them on the shared asynchronous runtime
// or on a worker thread. Every call owns its inputs, so calls may run concurrently on one
// or several adapters. A running call stops early when its config's cancel flag is set.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/action_error_kind.hpp"
#include "domain/custom_request_field.hpp"
#include "domain/request_params.hpp"
#include "tl/expected.hpp"

namespace qvx::domain {

struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
};

struct ProviderMessage {
    std::string role;     // "system", "user", ...
    std::string content;
    std::string audio_format;          // format name of `audio`
    std::optional<std::string> image;  // PNG in Base64, no data-URL prefix
    std::optional<std::string> audio;  // audio clip in Base64
};

struct ChatReply {
    std::string text;
    std::optional<TokenUsage> usage;  // absent when the service reported no usable counts
};

// A failed provider call, already worded for the user.
struct ProviderError {
    std::string message;
    std::optional<std::string> provider_id;
    ActionErrorKind kind = ActionErrorKind::ProviderError;
    std::optional<std::string> detail;
};

template <typename T>
using ProviderResult = tl::expected<T, ProviderError>;

inline tl::unexpected<ProviderError> provider_failure(std::string message,
                                                      ActionErrorKind kind = ActionErrorKind::ProviderError,
                                                      std::optional<std::string> provider_id = std::nullopt) {
    return tl::unexpected<ProviderError>(ProviderError{std::move(message), std::move(provider_id), kind, {}});
}

// Set by the owner of a run to stop its provider requests; checked while they transfer.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Per-request provider settings made from a connection. Read-only for adapters.
struct ProviderConfig {
    std::string model;
    std::string api_key;  // trimmed; empty when there is none
    std::vector<CustomRequestField> custom_fields;
    std::optional<std::string> endpoint;
    std::optional<std::string> system_prompt;
    std::optional<std::string> language;  // transcription: language code of the audio
    std::optional<std::string> prompt;    // transcription: hint text for the recogniser
    std::optional<std::string> token_url;
    std::optional<std::string> api_version;
    std::optional<std::string> api_format;
    std::string connection_id;
    std::string connection_name;  // the connection's display name, shown in its error texts
    std::optional<std::uint32_t> keep_alive_minutes;
    double temperature = 0.7;
    std::map<RequestParam, bool> request_param_enabled;
    std::uint32_t max_tokens = 8192;
    AuthMethod auth_method = AuthMethod::ApiKey;
    std::optional<bool> stream;
    bool is_local = false;  // the preset's local flag: not counted against the daily call limit

    // Speech generation (set by the speech-generation path only).
    std::optional<std::string> generation_type;
    std::optional<std::string> voice_id;
    std::optional<std::string> output_format;
    std::optional<std::string> voice_settings;  // JSON text
    std::optional<std::string> language_code;
    std::optional<std::uint32_t> seed;
    std::optional<double> sfx_duration_seconds;
    std::optional<double> sfx_prompt_influence;
    std::optional<bool> sfx_loop;
    std::optional<bool> vc_remove_background_noise;

    // Not part of the connection: the run's cancellation flag (may be null).
    CancelFlag cancel;
};

// Speech synthesis and the other audio generations (only the speech service adapter implements it).
struct AudioGenerationRequest {
    std::string text;
    std::optional<std::filesystem::path> input_audio_path;
};

struct GeneratedAudio {
    std::string bytes;
    std::string mime_type;
};

class AiProvider {
public:
    virtual ~AiProvider() = default;

    virtual ProviderResult<ChatReply> chat(std::vector<ProviderMessage> messages, const ProviderConfig& config) = 0;
    // Default: "STT not supported by this provider".
    virtual ProviderResult<std::string> transcribe(const std::filesystem::path& audio_path,
                                                   const ProviderConfig& config);
    // Default: the text of "error.audio_gen.not_supported" (defined with the adapters, in
    // infrastructure/providers/provider_defaults.cpp, which own the locale texts).
    virtual ProviderResult<GeneratedAudio> generate_audio(const AudioGenerationRequest& request,
                                                          const ProviderConfig& config);
    // Audio upload formats the adapter accepts; nothing when it does not restrict them.
    virtual std::optional<std::vector<std::string>> supported_audio_formats() const { return std::nullopt; }
    // Forget cached state of one connection. Default: nothing.
    virtual void evict_connection(const std::string& connection_id, const std::optional<std::string>& token_url) {}
};

using AiProviderPtr = std::unique_ptr<AiProvider>;

// Makes a fresh adapter on every call; never fails; safe to share between threads.
using ProviderFactory = std::function<AiProviderPtr()>;

inline constexpr const char* kSttNotSupportedText = "STT not supported by this provider";

}  // namespace qvx::domain
