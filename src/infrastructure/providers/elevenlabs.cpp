/*
 * Talks to the ElevenLabs HTTP API to generate or transform audio, transcribe a recording and list
 * voices. Generation picks one of four request kinds from the configuration, builds either a JSON
 * or a multipart request, and turns refusals into localized errors; a refused default output
 * format leads to one more attempt with the fallback format. Transcription always uploads a file,
 * while the voice list tries a v2 URL before the v1 one. The three paths share the header,
 * URL-check and status-error helpers. No state is kept between calls beyond the provider's HTTP
 * options.
 */
#include "infrastructure/providers/elevenlabs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/outside_json.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/providers/send_chat_request.hpp"

namespace qvx::infrastructure::providers {

using domain::ActionErrorKind;
using domain::ProviderConfig;
using domain::ProviderError;
using locale::fill_placeholder;
using locale::translate_key;
using Json = nlohmann::json;

namespace {

// Describes one generation type. The four constants below are told apart by address in synthesize,
// so a Kind has to be passed on by reference; a copy would match none of them.
struct Kind {
    std::string_view type;   // generation_type value
    std::string_view label;  // failure logs
    std::string_view name;   // request log
    const char* permission;  // locale key
};
constexpr Kind kTts{"text_to_speech", "TTS", "TextToSpeech", "permission.tts"};
constexpr Kind kSfx{"sound_effects", "SFX", "SoundEffects", "permission.sfx"};
constexpr Kind kVc{"voice_changer", "VC", "VoiceChanger", "permission.vc"};
constexpr Kind kIso{"audio_isolation", "ISO", "AudioIsolation", "permission.iso"};

// Speech is not in the loop because it is the default: "text_to_speech" and any unknown value both
// end at kTts.
const Kind& elevenlabs_kind_of(const ProviderConfig& config) {
    for (const Kind* k : {&kSfx, &kVc, &kIso})
        if (config.generation_type == k->type) return *k;
    return kTts;
}

// Wraps a message for direct return from functions with different result types, since
// tl::unexpected converts to each of them.
tl::unexpected<ProviderError> error_of(std::string message, ActionErrorKind kind = ActionErrorKind::ProviderError) {
    return domain::provider_failure(std::move(message), kind);
}

std::string base_url(const ProviderConfig& config) {
    // Routes are appended with a leading slash, so trailing slashes are cut first: a base ending
    // in "/v1/" would otherwise give "/v1//voices".
    return without_trailing_slashes(config.endpoint ? *config.endpoint : std::string(kElevenLabsDefaultBase));
}

// Worded as every adapter's status failure (the service's message, what to do), kind provider_error.
ProviderError api_error(long status, std::string_view body, const ProviderConfig& config) {
    // The status check may find nothing to report. Callers have already decided that the request
    // failed, so a blank error then stands in and they still get one. The kind is overwritten in
    // both cases; transcribe adjusts it again afterwards.
    auto error = check_provider_status(status, body, service_name(config, "ElevenLabs"));
    if (!error) error = ProviderError{};
    error->kind = ActionErrorKind::ProviderError;
    return std::move(*error);
}

ProviderError format_error(std::string_view format) {
    return ProviderError{fill_placeholder(translate_key("error.audio_gen.format_not_allowed"), "{format}", format),
                         std::nullopt, ActionErrorKind::ProviderError, std::nullopt};
}

// Uses the message in the reply's detail object, or the bare word "quota_exceeded" when there is
// none. The kind is ApiLimitError, which sets this failure apart from the other status errors.
ProviderError quota_error(std::string_view body) {
    const std::string raw = elevenlabs_error_detail(body, "message").value_or("quota_exceeded");
    return ProviderError{fill_placeholder(translate_key("error.api_quota_exhausted"), "{error}", network_detail(raw)),
                         std::nullopt, ActionErrorKind::ApiLimitError, std::nullopt};
}

// Takes the error by value because credentials are stripped from its URL in place, and this must
// happen before describe() builds the log text. The caller gets only a general message; the detail
// stays in the log.
ProviderError elevenlabs_send_failure(std::string_view label, TransportError error) {
    strip_url_credentials(error);
    log::error("[ElevenLabs:synthesize:{}] request failed: {}", label, network_detail(error.describe()));
    return ProviderError{translate_key("error.audio_gen.failed"), std::nullopt, ActionErrorKind::ProviderError,
                         std::nullopt};
}

// Without a key the header is left out rather than sent empty. The connection's extra headers are
// applied after the key.
HttpRequest& add_key(HttpRequest& request, const ProviderConfig& config) {
    if (!config.api_key.empty()) add_request_header(request, "xi-api-key", config.api_key);
    return apply_extra_headers(request, config.custom_fields);
}

// The voice settings text as an object of the fields that are set, in the given order.
nlohmann::ordered_json voice_settings_object(const std::string& text) {
    // Text that is not a JSON object gives an empty object, and a field of the wrong type is
    // dropped without an error. For example, {"style":"x","speed":1} comes out with speed alone,
    // as 1.0.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto parsed = qvx::json::parse_outside_json(text);
    if (parsed.is_discarded() || !parsed.is_object()) return out;
    for (const char* name : {"stability", "similarity_boost", "style", "speed"}) {
        auto it = parsed.find(name);
        if (it != parsed.end() && it->is_number()) out[name] = it->get<double>();
    }
    auto boost = parsed.find("use_speaker_boost");
    if (boost != parsed.end() && boost->is_boolean()) out["use_speaker_boost"] = boost->get<bool>();
    return out;
}

// The last two members, file name and content type, stay empty, which marks a plain form field as
// opposed to an upload.
MultipartPart text_part(std::string name, std::string value) { return {std::move(name), std::move(value), {}, {}}; }

// Runs one generation from validation to audio bytes. The fallback flag is true only on the second
// attempt, which the function starts by calling itself, and it stops a third. Missing or
// unsuitable input is refused before anything is sent.
domain::ProviderResult<domain::GeneratedAudio> synthesize(const domain::AudioGenerationRequest& input,
                                                          const ProviderConfig& config,
                                                          const HttpClientOptions& options, bool fallback) {
    const std::string base = base_url(config);
    const std::string format = config.output_format.value_or(std::string(kElevenLabsDefaultFormat));
    const Kind& kind = elevenlabs_kind_of(config);
    log::info("[elevenlabs/synthesize] type={}, model={}, voice={}, has_api_key={}", kind.name, config.model,
              config.voice_id ? *config.voice_id : std::string("None"), !config.api_key.empty());
    auto client = build_provider_http_client(options);
    if (!client) return tl::unexpected(client.error());

    const bool has_audio = input.input_audio_path.has_value();
    std::string url;
    Json body;
    std::vector<MultipartPart> parts;
    // Dereferences the optional path, so it may be called only once has_audio is known to be true.
    auto audio_bytes = [&]() -> domain::ProviderResult<std::string> { return read_audio_file(*input.input_audio_path); };
    if (&kind == &kTts || &kind == &kSfx) {
        // The text kinds refuse an audio input instead of ignoring it, and the message says which
        // text is missing: the words to speak or the sound prompt.
        if (has_audio) return error_of(translate_key(&kind == &kTts ? "error.audio_gen.no_text" : "error.audio_gen.no_prompt"));
        body = Json::object();
        body["text"] = input.text;
        if (&kind == &kTts) {
            if (!config.voice_id) return error_of(translate_key("error.audio_gen.no_voice"));
            url = base + "/text-to-speech/" + encode_path_segment(*config.voice_id);
            body["model_id"] = config.model;
            if (config.voice_settings) {
                auto settings = voice_settings_object(*config.voice_settings);
                // The detour through text converts ordered JSON to the plain type used by the
                // body. That type sorts its keys, so the given order survives only in the
                // voice-changer branch, which dumps the object directly. An empty object is left
                // out here.
                if (!settings.empty()) body["voice_settings"] = Json::parse(settings.dump());
            }
            if (config.language_code) body["language_code"] = *config.language_code;
            if (config.seed) body["seed"] = *config.seed;
        } else {
            url = base + "/sound-generation";
            // The sound-effects model is fixed, so config.model appears in the request log but not
            // in this body.
            body["model_id"] = "eleven_text_to_sound_v2";
            if (config.sfx_duration_seconds) body["duration_seconds"] = *config.sfx_duration_seconds;
            // Values outside the range are pulled to its ends: 1.7 is sent as 1.0 and -0.2 as 0.0.
            if (config.sfx_prompt_influence) body["prompt_influence"] = std::clamp(*config.sfx_prompt_influence, 0.0, 1.0);
            if (config.sfx_loop) body["loop"] = *config.sfx_loop;
        }
        url += "?output_format=" + percent_encode(format);
    } else {
        // Both checks come before the file is read, so a missing path or voice costs no disk
        // access. The voice check also makes the later dereference of voice_id valid.
        if (!has_audio) return error_of(translate_key("error.audio_gen.no_audio"));
        if (&kind == &kVc && !config.voice_id) return error_of(translate_key("error.audio_gen.no_voice"));
        auto audio = audio_bytes();
        if (!audio) return tl::unexpected(audio.error());
        // The part has the same file name and content type whatever the input file is called.
        parts.push_back({"audio", std::move(*audio), std::string("audio.wav"), std::string("application/octet-stream")});
        if (&kind == &kVc) {
            url = base + "/speech-to-speech/" + encode_path_segment(*config.voice_id) + "?output_format=" +
                  percent_encode(format);
            parts.push_back(text_part("model_id", config.model));
            if (config.voice_settings) parts.push_back(text_part("voice_settings", voice_settings_object(*config.voice_settings).dump()));
            if (config.vc_remove_background_noise)
                parts.push_back(text_part("remove_background_noise", *config.vc_remove_background_noise ? "true" : "false"));
            if (config.seed) parts.push_back(text_part("seed", std::to_string(*config.seed)));
        } else {
            url = base + "/audio-isolation";
            parts.push_back(text_part("file_format", "other"));
        }
    }
    // The check runs on the finished URL, and the key is added only after it has passed.
    auto checked = guarded_endpoint(url, false);
    if (!checked) return tl::unexpected(checked.error());
    HttpRequest request(std::move(*checked));
    request.cancel = config.cancel;
    request.max_body_bytes = kMaxGeneratedAudioBytes;
    // The text kinds never add a part and the audio kinds add at least the recording, so an empty
    // list is a reliable sign of a JSON request.
    if (parts.empty()) set_json_body(request, body);
    else request.multipart = std::move(parts);
    add_key(request, config);

    auto response = client->send(request);
    if (!response) return tl::unexpected(elevenlabs_send_failure(kind.label, std::move(response.error())));
    const long status = response->status;
    if (status >= 200 && status <= 299) {
        // A body over the size limit is reported as an error even though the status is a success,
        // so truncated audio is not handed out as complete.
        if (response->over_limit) return tl::unexpected(response_too_large_error());
        return domain::GeneratedAudio{std::move(response->body), elevenlabs_mime_type(format)};
    }
    const std::string text = decode_utf8_lossy(response->body);
    // Searched for in the whole reply text, so the marker is found wherever the service puts it,
    // even if the body is not valid JSON.
    const bool format_refused = text.find("output_format_not_allowed") != std::string::npos;
    const auto detail_status = elevenlabs_error_detail(text, "status");
    if (status == 401 || status == 403) {
        log::error("[elevenlabs/synthesize] HTTP {} \xE2\x80\x94 {}", status, network_detail(text));
        // All three conditions matter: the service refused the format, the format was the default
        // one, and this is the first attempt. Another format chosen in the configuration is not
        // replaced; its refusal is reported below. If the fallback format is refused too, the flag
        // stops the loop and the error names that format.
        if (format_refused && format == kElevenLabsDefaultFormat && !fallback) {
            log::info("[elevenlabs/synthesize] output format {} not allowed, retrying with {}", kElevenLabsDefaultFormat,
                      kElevenLabsFallbackFormat);
            // The caller's configuration is const, so the new format goes into a copy. The second
            // attempt starts from the beginning, including a new client and another read of the
            // audio file.
            ProviderConfig retry = config;
            retry.output_format = std::string(kElevenLabsFallbackFormat);
            return synthesize(input, retry, options, true);
        }
        if (format_refused) return tl::unexpected(format_error(format));
        // The detail status is optional, and an absent one equals neither string, so such a reply
        // falls through to the general status error.
        if (detail_status == "quota_exceeded") return tl::unexpected(quota_error(text));
        if (detail_status == "missing_permissions")
            return error_of(fill_placeholder(translate_key("error.audio_gen.permission"), "{permission}",
                                             translate_key(kind.permission)));
        return tl::unexpected(api_error(status, text, config));
    }
    // Other failing statuses get the same format and quota checks, but no second attempt and no
    // permission message.
    log::error("[ElevenLabs:synthesize] HTTP {} \xE2\x80\x94 {}", status, network_detail(text));
    if (format_refused) return tl::unexpected(format_error(format));
    if (detail_status == "quota_exceeded") return tl::unexpected(quota_error(text));
    return tl::unexpected(api_error(status, text, config));
}

}  // namespace

// Looks up a string under "detail": with the field "status",
// {"detail":{"status":"quota_exceeded"}} gives "quota_exceeded". Bad JSON, a detail that is not an
// object, or a value that is not a string gives nullopt. The field name becomes part of a JSON
// pointer unescaped, so it must not contain "/" or "~".
std::optional<std::string> elevenlabs_error_detail(std::string_view body, const char* field) {
    auto parsed = qvx::json::parse_outside_json(body);
    const Json::json_pointer ptr(std::string("/detail/") + field);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains(ptr) || !parsed.at(ptr).is_string())
        return std::nullopt;
    return parsed.at(ptr).get<std::string>();
}

domain::ProviderResult<std::string> read_elevenlabs_transcript(std::string_view body) {
    auto parsed = qvx::json::parse_outside_json(body);
    // An empty "text" is a valid transcript and is returned as it is; only a missing or non-string
    // one is an error.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) {
        return error_of(translate_key("error.provider.stream_error") + ": " +
                        (parsed.is_object() ? "missing field `text`" : "expected a JSON object"));
    }
    return parsed["text"].get<std::string>();
}

domain::ProviderResult<std::vector<VoiceEntry>> parse_elevenlabs_voices(std::string_view text) {
    auto parsed = qvx::json::parse_outside_json(text);
    if (parsed.is_discarded()) return error_of("expected value: the voice list is not JSON");
    if (!parsed.is_object() || !parsed.contains("voices")) return error_of("missing field `voices`");
    if (!parsed["voices"].is_array()) return error_of("invalid type: expected a sequence for `voices`");
    std::vector<VoiceEntry> voices;
    // One malformed entry fails the whole list, so callers never get a partial one. The category
    // is the exception: if it is missing or not a string, the entry is kept without it. An empty
    // array gives an empty list.
    for (const auto& v : parsed["voices"]) {
        if (!v.is_object()) return error_of("invalid type: expected a voice object");
        auto id = v.find("voice_id");
        auto name = v.find("name");
        if (id == v.end() || !id->is_string()) return error_of("missing field `voice_id`");
        if (name == v.end() || !name->is_string()) return error_of("missing field `name`");
        VoiceEntry entry{id->get<std::string>(), name->get<std::string>(), std::nullopt};
        if (auto category = v.find("category"); category != v.end() && category->is_string())
            entry.category = category->get<std::string>();
        voices.push_back(std::move(entry));
    }
    return voices;
}

std::string elevenlabs_mime_type(std::string_view format) {
    // The part after the prefix is taken over as the sample rate, so "pcm_16000" gives
    // "audio/L16;rate=16000". The compressed formats are matched by prefix only, and their rate is
    // ignored.
    if (format.rfind("pcm_", 0) == 0) return "audio/L16;rate=" + std::string(format.substr(4));
    if (format.rfind("mp3", 0) == 0) return "audio/mpeg";
    if (format.rfind("opus", 0) == 0) return "audio/ogg";
    if (format.rfind("ulaw", 0) == 0) return "audio/basic";
    if (format.rfind("alaw", 0) == 0) return "audio/x-alaw-basic";
    return "application/octet-stream";
}

domain::ProviderResult<domain::ChatReply> ElevenLabsProvider::chat(std::vector<domain::ProviderMessage>,
                                                                   const ProviderConfig&) {
    return domain::provider_failure("ElevenLabs supports STT only");
}

domain::ProviderResult<domain::GeneratedAudio> ElevenLabsProvider::generate_audio(
    const domain::AudioGenerationRequest& request, const ProviderConfig& config) {
    return synthesize(request, config, http_options_, false);
}

domain::ProviderResult<std::string> ElevenLabsProvider::transcribe(const std::filesystem::path& audio_path,
                                                                   const ProviderConfig& config) {
    // The URL and the client are settled before the file is read, so a bad endpoint fails without
    // loading the recording.
    auto url = guarded_endpoint(base_url(config) + "/speech-to-text", false);
    if (!url) return tl::unexpected(url.error());
    auto client = build_provider_http_client(http_options_);
    if (!client) return tl::unexpected(client.error());
    auto audio = read_audio_file(audio_path);
    if (!audio) return tl::unexpected(audio.error());

    HttpRequest request(std::move(*url));
    request.cancel = config.cancel;
    request.multipart.push_back(text_part("model_id", config.model));
    request.multipart.push_back(audio_file_part(audio_path, std::move(*audio)));
    request.multipart.push_back(text_part("tag_audio_events", "false"));
    if (config.language) request.multipart.push_back(text_part("language_code", *config.language));
    add_key(request, config);

    auto response = client->send(request);
    if (!response) {
        // Moved into a local so that credentials can be stripped before the text is built; the
        // same error then supplies the failure kind.
        TransportError error = std::move(response.error());
        strip_url_credentials(error);
        const std::string detail = network_detail(error.describe());
        log::error("[ElevenLabs:transcribe] request failed: {}", detail);
        return error_of(fill_placeholder(translate_key("error.provider_transcription"), "{error}", detail),
                        transport_error_kind(error));
    }
    const std::string text = decode_utf8_lossy(response->body);
    if (response->status < 200 || response->status > 299) {
        log::error("[ElevenLabs:transcribe] HTTP {} \xE2\x80\x94 {}", response->status, network_detail(text));
        ProviderError error = api_error(response->status, text, config);
        // Overrides the kind that api_error has set. A 503 or 408 thus becomes
        // ProviderUnavailable, while a 400 stays ProviderError.
        if (response->status == 408 || (response->status >= 500 && response->status <= 599))
            error.kind = ActionErrorKind::ProviderUnavailable;
        return tl::unexpected(std::move(error));
    }
    return read_elevenlabs_transcript(text);
}

namespace {

// Returns the response whatever its status, because the caller decides whether a refusal means
// trying the other URL. Only a rejected URL or a transport failure is an error here.
domain::ProviderResult<HttpResponse> get_voices(const HttpClient& client, const std::string& url,
                                                const ProviderConfig& config) {
    auto checked = guarded_endpoint(url, false);
    if (!checked) return tl::unexpected(checked.error());
    HttpRequest request(std::move(*checked), "GET");
    request.cancel = config.cancel;
    add_key(request, config);
    auto response = client.send(request);
    if (!response) return tl::unexpected(elevenlabs_send_failure("voices", std::move(response.error())));
    return std::move(*response);
}

}  // namespace

domain::ProviderResult<std::vector<VoiceEntry>> list_elevenlabs_voices(const ProviderConfig& config,
                                                                      const HttpClientOptions& options) {
    const std::string base = config.endpoint ? *config.endpoint : std::string(kElevenLabsDefaultBase);
    auto client = build_provider_http_client(options);
    if (!client) return tl::unexpected(client.error());
    std::string v2 = base;
    // Continues after each replacement until no "/v1" is left, so a base ending in "/v1" becomes
    // one ending in "/v2". A base without it stays unchanged. The original is kept for the second
    // request.
    for (std::size_t at = v2.find("/v1"); at != std::string::npos; at = v2.find("/v1", at + 3)) v2.replace(at, 3, "/v2");
    auto response = get_voices(*client, without_trailing_slashes(v2) + "/voices?page_size=100", config);
    if (!response) return tl::unexpected(response.error());
    // Only these two statuses lead to the v1 request. Any other failure skips it and is reported
    // by the range check further down, which also covers the v1 reply.
    if (response->status == 401 || response->status == 403) {
        log::warn("[elevenlabs/voices] v2 endpoint returned {} \xE2\x80\x94 falling back to v1. Body: {}", response->status,
                  network_detail(decode_utf8_lossy(response->body)));
        response = get_voices(*client, without_trailing_slashes(base) + "/voices", config);
        if (!response) return tl::unexpected(response.error());
        // Both URLs refused the key, so the message names the permission to enable instead of
        // giving the general status error.
        if (response->status == 401 || response->status == 403)
            return error_of("API key missing Voices: Read permission. Enable it in your ElevenLabs dashboard.");
    }
    if (response->status < 200 || response->status > 299)
        return tl::unexpected(api_error(response->status, decode_utf8_lossy(response->body), config));
    auto voices = parse_elevenlabs_voices(decode_utf8_lossy(response->body));
    if (!voices) return voices;
    for (const auto& v : *voices)
        log::debug("[elevenlabs/voices] name={}, category={}, voice_id={}", v.name, v.category.value_or("None"), v.voice_id);
    log::info("[elevenlabs/voices] fetched {} voices", voices->size());
    return voices;
}

}  // namespace qvx::infrastructure::providers
