/*
 * Turns a run's request and the settings into what a speech-to-text call needs, and translates the
 * finished transcript when the call itself did not. prepare_stt_request finds the connection,
 * picks the instruction and language names and builds the provider; resolve_stt_connection takes
 * the same mode and audio decisions without building anything, so its result can be compared with
 * another target. Failures travel as ActionError values, and a step that gets one returns it at
 * once. Settings and connection catalog are shared behind locks, which this code takes one after
 * the other in short scopes and releases before it builds or calls a provider.
 */
#include "application/speech/stt_prepare.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "application/connections/connection_test.hpp"
#include "application/pipeline/provider_build.hpp"
#include "application/pipeline/provider_calls.hpp"
#include "application/pipeline/reply_normalize.hpp"
#include "application/pipeline/run_routing.hpp"
#include "application/pipeline/unicode_text.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::speech {

using domain::ActionErrorKind;
using infrastructure::catalogs::trim_unicode;
using infrastructure::locale::translate_key;
using SttFailure = tl::unexpected<ActionError>;

namespace {

// Wraps the plain error text of a slot lock or a registry query, so that both reach the caller as
// an ActionError of kind Unknown.
ActionError stt_lock_failure(std::string text) {
    return action_orchestrator::action_error(std::move(text), ActionErrorKind::Unknown);
}

// The effective mode says instruct: the request's mode, else the connection's; neither
// set counts as instruct. Only a model that takes audio can be instructed.
bool stt_instruct_flag(bool audio_input, const std::optional<domain::AudioMode>& request_mode,
                       const std::optional<domain::ConnectionAudioMode>& connection_mode) {
    if (!audio_input) return false;
    // Whatever is not Transcribe counts as instruct, so a mode added to either enum would fall on
    // the instruct side.
    if (request_mode) return *request_mode != domain::AudioMode::Transcribe;
    if (connection_mode) return *connection_mode != domain::ConnectionAudioMode::Transcribe;
    return true;
}

// Codes are compared exactly, so "en" does not find an entry "en-US". Of two entries with the same
// code the first gives the name, which is returned as a copy.
std::optional<std::string> name_in(const std::vector<domain::SttLanguage>& list, const std::string& code) {
    for (const auto& l : list)
        if (l.code == code) return l.name;
    return std::nullopt;
}

}  // namespace

tl::expected<bool, ActionError> model_accepts_audio(const pipeline::PipelineContext& context,
                                                    const domain::ConnectionDefinition& connection) {
    providers::ProviderRegistryView registry(context.provider_registry);
    auto caps = registry.preset_model_capabilities(connection.provider_id, connection.model_id);
    if (!caps) return SttFailure(stt_lock_failure(caps.error()));
    // A model whose list lacks "audio", or is empty, gives a plain false; an error is returned
    // only when the lookup itself fails.
    for (const auto& c : *caps)
        if (c == "audio") return true;
    return false;
}

// A requested model wins, except when it equals the global setting and the default speech-to-text
// connection belongs to another provider, where the name would mean nothing; then this provider's
// preset decides. Example: the global fallback is M and the default connection is at provider A. A
// connection at provider B that requests M gets B's preset fallback, while a request for N is
// kept.
tl::expected<FallbackSttChoice, ActionError> resolve_fallback_stt_model(const pipeline::PipelineContext& context,
                                                                        const domain::ConnectionDefinition& connection,
                                                                        const std::optional<std::string>& requested,
                                                                        bool logging) {
    if (requested) {
        std::optional<std::string> default_id;
        bool is_global = false;
        {
            auto guard = context.settings->lock();
            if (!guard) return SttFailure(stt_lock_failure(guard.error()));
            const auto& s = **guard;
            // The request carries only a name, so equality with the setting is the one sign that
            // it came from there; the same name chosen by hand is treated alike.
            is_global = s.audio.stt_fallback_model && *s.audio.stt_fallback_model == *requested;
            default_id = s.routing_defaults.default_stt_connection_id;
        }
        // No retry count goes with a requested model; only the preset branch at the end supplies
        // one.
        if (!is_global || !default_id) return FallbackSttChoice{requested, std::nullopt};
        std::optional<std::string> default_provider;
        {
            // The settings lock is already released here. If the default id no longer matches a
            // connection, default_provider stays empty and the requested model is kept.
            auto guard = context.connection_catalog->lock();
            if (!guard) return SttFailure(stt_lock_failure(guard.error()));
            for (const auto& c : (*guard)->connections)
                if (c.connection_id == *default_id) default_provider = c.provider_id;
        }
        if (!default_provider || *default_provider == connection.provider_id)
            return FallbackSttChoice{requested, std::nullopt};
        if (logging)
            log::info("[pipeline/audio/fallback] global fallback model={} belongs to the default STT connection's "
                      "provider, not {} — not used",
                      *requested, connection.provider_id);
    }
    providers::ProviderRegistryView registry(context.provider_registry);
    auto summary = registry.provider_preset_summary(connection.provider_id);
    if (!summary) return SttFailure(stt_lock_failure(summary.error()));
    // A provider without a preset has no fallback, which is a valid empty choice and not an error.
    if (!*summary) return FallbackSttChoice{};
    FallbackSttChoice choice{(*summary)->stt_fallback_model, (*summary)->stt_fallback_retry_count};
    if (logging && choice.model)
        log::info("[pipeline/audio/fallback] no explicit fallback configured — applying provider smart default: "
                  "model={}, retries={}",
                  *choice.model, choice.retry_count ? std::to_string(*choice.retry_count) : std::string("None"));
    return choice;
}

// Asks about the fallback by putting its model id into a copy of the connection, since the
// capability lookup goes by provider and model. False has two meanings: there is no fallback, or
// the fallback takes audio itself.
tl::expected<bool, ActionError> fallback_is_dedicated_stt(const pipeline::PipelineContext& context,
                                                          const domain::ConnectionDefinition& connection,
                                                          const std::optional<std::string>& requested) {
    auto choice = resolve_fallback_stt_model(context, connection, requested, false);
    if (!choice) return SttFailure(std::move(choice.error()));
    if (!choice->model) return false;
    domain::ConnectionDefinition copy = connection;
    copy.model_id = *choice->model;
    auto audio = model_accepts_audio(context, copy);
    if (!audio) return SttFailure(std::move(audio.error()));
    return !*audio;
}

// Collects a value to compare by equality, which covers all fields of SttTarget. The request's
// fields are therefore copied in next to what is derived from them, and the model, instruct flag
// and fallback are resolved now: the same request gives a different target once the connection's
// model or mode changes. A new field that affects the transcription has to be filled here too, or
// two differing targets would compare equal.
tl::expected<SttTarget, ActionError> resolve_stt_connection(const pipeline::PipelineContext& context,
                                                            const SttRequestFields& request,
                                                            std::uint32_t sample_rate) {
    auto connection = pipeline::find_stt_connection(*context.settings, *context.connection_catalog, request.connection_override);
    if (!connection) return SttFailure(std::move(connection.error()));
    auto audio = model_accepts_audio(context, *connection);
    if (!audio) return SttFailure(std::move(audio.error()));
    SttTarget t;
    t.action_id = request.action_id;
    t.model_id = connection->model_id;
    t.audio_input = *audio;
    t.instruct = stt_instruct_flag(*audio, request.audio_mode, connection->audio_mode);
    auto fallback = resolve_fallback_stt_model(context, *connection, request.retry.stt_fallback_model, false);
    if (!fallback) return SttFailure(std::move(fallback.error()));
    // This is the model after resolution, which can differ from the requested one kept in t.retry.
    t.fallback_model = fallback->model;
    if (fallback->model) {
        domain::ConnectionDefinition copy = *connection;
        copy.model_id = *fallback->model;
        auto fallback_audio = model_accepts_audio(context, copy);
        if (!fallback_audio) return SttFailure(std::move(fallback_audio.error()));
        // Stays empty without a fallback, which the comparison tells apart from a fallback that
        // takes no audio.
        t.fallback_audio_input = *fallback_audio;
    }
    t.connection_override = request.connection_override;
    t.languages = request.languages;
    t.input_language = request.input_language;
    t.output_language = request.output_language;
    t.retry = request.retry;
    t.sample_rate = sample_rate;
    t.audio_mode = request.audio_mode;
    return t;
}

// Looks each code up in the request's own list, then in the settings' stt_languages, then in the
// curated list, and stops at the first hit. A missing or unknown code gives an empty name, not an
// error. The lock is held for the whole lookup because s refers into the guarded settings.
tl::expected<LanguageNames, ActionError> language_names(pipeline::SettingsSlot& settings,
                                                        const std::optional<std::string>& input_code,
                                                        const std::optional<std::string>& output_code,
                                                        const std::optional<SttLanguageList>& languages) {
    auto guard = settings.lock();
    if (!guard) return SttFailure(stt_lock_failure(guard.error()));
    const auto& s = **guard;
    auto lookup = [&](const std::optional<std::string>& code) -> std::optional<std::string> {
        if (!code) return std::nullopt;
        if (languages)
            if (auto n = name_in(*languages, *code)) return n;
        if (auto n = name_in(s.stt_languages, *code)) return n;
        // An empty curated list stands for the defaults, not for "no languages".
        return name_in(s.curated_stt_languages.empty() ? config::default_curated_stt_languages()
                                                        : s.curated_stt_languages,
                       *code);
    };
    return LanguageNames{lookup(input_code), lookup(output_code)};
}

// The list is built once, at the first call, and shared from then on; the language makes the
// initialization of a local static thread-safe. Its first entry is the translation active at that
// moment, and a later change of language does not rebuild the list.
const std::vector<std::string>& builtin_transcription_prompts() {
    static const std::vector<std::string> prompts = [] {
        std::vector<std::string> list{trim_unicode(translate_key("prompt.audio_transcription"))};
        for (const auto& bundled : data::bundled_locale_texts()) {
            // With exceptions switched off, malformed text parses to a discarded value; is_object
            // is false for it, so that translation is skipped and the others still count.
            auto parsed = nlohmann::json::parse(bundled.text, nullptr, false);
            if (!parsed.is_object()) continue;
            auto it = parsed.find("prompt.audio_transcription");
            if (it != parsed.end() && it->is_string()) list.push_back(trim_unicode(it->get<std::string>()));
        }
        return list;
    }();
    return prompts;
}

// Tells a prompt that came with the program from one the user wrote: the text must equal a
// built-in prompt, apart from whitespace at its ends. build_transcription_instruction then
// replaces it with the translating prompt, while a prompt changed by even one word is sent as
// written. An output language whose code has no name in the lists gives false.
bool is_builtin_transcription_prompt(const PreparedSttRequest& request) {
    if (request.instruct || !request.output_language_name) return false;
    const std::string base = trim_unicode(request.base_instruction);
    for (const auto& p : builtin_transcription_prompts())
        if (p == base) return true;
    return false;
}

// Works on its own copy of the connection, so an address named by a hook holds for this request
// and does not reach the catalog. The order matters: the hooks run before the provider is built,
// and the copy is moved into the result last.
tl::expected<PreparedSttRequest, ActionError> prepare_stt_request(const pipeline::PipelineContext& context,
                                                                  const SttRequestFields& request) {
    auto connection = pipeline::find_stt_connection(*context.settings, *context.connection_catalog, request.connection_override);
    if (!connection) return SttFailure(std::move(connection.error()));
    auto audio = model_accepts_audio(context, *connection);
    if (!audio) return SttFailure(std::move(audio.error()));
    PreparedSttRequest p;
    p.audio_chat = *audio;
    p.instruct = stt_instruct_flag(*audio, request.audio_mode, connection->audio_mode);
    if (p.instruct) {
        p.base_instruction = connection->system_prompt && !connection->system_prompt->empty()
                                 ? *connection->system_prompt
                                 : translate_key("prompt.audio_instruct");
    } else {
        const auto& own = connection->system_prompt_transcribe;
        // A prompt of blanks counts as unset, but one with content is passed on untrimmed; the
        // comparison with the built-in prompts trims for itself.
        p.base_instruction = own && !trim_unicode(*own).empty() ? *own : translate_key("prompt.audio_transcription");
    }
    p.transcription_hint = connection->transcription_hint;
    auto names = language_names(*context.settings, request.input_language, request.output_language, request.languages);
    if (!names) return SttFailure(std::move(names.error()));
    p.input_language_name = names->input;
    p.output_language_name = names->output;
    p.input_language_code = request.input_language;
    p.output_language_code = request.output_language;
    // The registry's preparation hooks (the local speech server's start) may name the address
    // this request must use.
    if (context.provider_registry) {
        std::vector<providers::PreparationHookPtr> hooks;
        // The hooks are copied out under the lock and called after its release, so one that takes
        // long, such as a server start, does not block other users of the registry.
        if (auto registry = context.provider_registry->lock()) hooks = (*registry)->preparation_hooks();
        domain::ProviderConfig asked;
        asked.connection_id = connection->connection_id;
        asked.model = connection->model_id;
        asked.endpoint = connection->endpoint_url;
        // Every hook is asked about the original address, because asked is not updated in the
        // loop; when several name an endpoint, the last one wins. The first hook that fails ends
        // the preparation as ProviderUnavailable.
        for (const auto& hook : hooks) {
            auto endpoint = hook->endpoint_for(asked);
            if (!endpoint) {
                ActionError failure;
                failure.message = endpoint.error();
                failure.connection_id = connection->connection_id;
                failure.provider_id = connection->provider_id;
                failure.kind = domain::ActionErrorKind::ProviderUnavailable;
                return SttFailure(std::move(failure));
            }
            // The result has two levels: the outer one reports failure, the inner one is empty
            // when the hook leaves the address as it is.
            if (*endpoint) connection->endpoint_url = **endpoint;
        }
    }
    // Has to follow the hooks, so that the build reads the address they chose. No system prompt is
    // passed; the instruction stays in base_instruction.
    auto built = pipeline::build_provider_for_connection(context, *connection, std::nullopt);
    if (!built) return SttFailure(std::move(built.error()));
    p.provider = built->provider;
    p.provider_config = built->config;
    p.connection = std::move(*connection);
    return p;
}

// Covers ideographs, kana, CJK punctuation and part of the full-width forms. Full-width digits
// (U+FF10 to U+FF19) and Latin letters lie in the gaps and count as non-CJK, like their ASCII
// forms. Hangul syllables (U+AC00 to U+D7A3) are outside too, since Korean puts spaces between
// words.
bool is_cjk_code_point(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) ||
           (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF5B && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x2FA1F);
}

// One CJK edge is enough to leave the space out: "hello" and "world" give "hello world", but "你好"
// and "world" give "你好world". An empty piece changes nothing, so no stray space is left at the
// end.
void append_with_cjk_aware_space(std::string& text, std::string_view piece) {
    if (piece.empty()) return;
    if (!text.empty()) {
        const auto last = pipeline::decode_utf8(text);
        // A UTF-8 character has at most four bytes, so the first one is complete; the cut may
        // split a later one, but only the front is read.
        const auto first = pipeline::decode_utf8(piece.substr(0, std::min<std::size_t>(4, piece.size())));
        const bool cjk_edge = (!last.empty() && is_cjk_code_point(last.back())) ||
                              (!first.empty() && is_cjk_code_point(first.front()));
        if (!cjk_edge) text += ' ';
    }
    text += piece;
}

// First shapes the transcript, then sends it to the default text connection if a translation is
// still due. Usage is filled only when that call was made, so the caller can add it to the figures
// of the transcription.
tl::expected<TranslatedText, ActionError> translate_transcript(const pipeline::PipelineContext& context,
                                                               const std::string& transcript,
                                                               const std::optional<std::string>& output_language,
                                                               const std::optional<SttLanguageList>& languages,
                                                               bool translated, bool instruct_answer) {
    std::string shaped;
    // An instruct answer may be laid out in paragraphs or lists, so its line breaks stay and only
    // its ends are trimmed.
    if (instruct_answer) {
        shaped = trim_unicode(transcript);
    } else if (transcript.find('\n') != std::string::npos) {
        std::size_t start = 0;
        // The bound includes the size because start equals it after a final line break, where
        // substr still gives a valid empty line. Example: "a\n\nb" has size 4 and yields the
        // ranges 0-1, 2-2 and 3-4; the empty one is skipped, the result is "a b", and start
        // becomes 5, which ends the loop.
        while (start <= transcript.size()) {
            const std::size_t end = std::min(transcript.find('\n', start), transcript.size());
            const std::string line = trim_unicode(std::string_view(transcript).substr(start, end - start));
            if (!line.empty()) append_with_cjk_aware_space(shaped, line);
            start = end + 1;
        }
    } else {
        shaped = transcript;
    }
    if (!output_language || output_language->empty() || shaped.empty() || translated) return TranslatedText{shaped, {}};
    // Asked before the connection is looked up, so a run cancelled by now makes no translation
    // call.
    if (auto cancelled = pipeline::check_cancelled_before_attempt(context, "pipeline/audio/translate", 1, 1))
        return SttFailure(std::move(*cancelled));
    auto names = language_names(*context.settings, std::nullopt, output_language, languages);
    if (!names) return SttFailure(std::move(names.error()));
    // A code without a name in the lists goes into the prompt itself, so the translation can still
    // be tried.
    const std::string target_name = names->output.value_or(*output_language);

    std::optional<std::string> llm_id;
    {
        auto guard = context.settings->lock();
        if (!guard) return SttFailure(stt_lock_failure(guard.error()));
        llm_id = (*guard)->routing_defaults.default_llm_connection_id;
    }
    // Used for two cases that look the same to the user: no default text connection is set, or its
    // id matches none in the catalog.
    const auto no_llm = [] {
        return SttFailure(action_orchestrator::action_error(translate_key("error.no_llm_for_translation"),
                                                            ActionErrorKind::MissingConfig));
    };
    if (!llm_id) return no_llm();
    std::optional<domain::ConnectionDefinition> llm;
    {
        auto guard = context.connection_catalog->lock();
        if (!guard) return SttFailure(stt_lock_failure(guard.error()));
        // The connection is copied, so it can be used after the lock is released.
        for (const auto& c : (*guard)->connections)
            if (c.connection_id == *llm_id) llm = c;
    }
    if (!llm) return no_llm();
    std::string system_prompt = translate_key("prompt.translation_system");
    // The search goes on after each inserted name, so a name that itself holds the
    // placeholder is inserted as it is.
    constexpr std::string_view kTargetPlaceholder = "{target_lang_name}";
    for (std::size_t at = system_prompt.find(kTargetPlaceholder); at != std::string::npos;
         at = system_prompt.find(kTargetPlaceholder, at + target_name.size()))
        system_prompt.replace(at, kTargetPlaceholder.size(), target_name);
    auto built = pipeline::build_provider_for_connection(context, *llm, system_prompt);
    if (!built) return SttFailure(std::move(built.error()));
    // A low temperature keeps the translation close to the text; a value set on the connection
    // takes precedence.
    if (!llm->temperature) built->config.temperature = 0.3;
    domain::ProviderMessage message;
    message.role = "user";
    // If the build reports that the system prompt is not sent separately, it goes in front of the
    // transcript in the user message; without it the model would get the text with no task.
    message.content = built->system_prompt_sent ? shaped : pipeline::append_paragraph(system_prompt, shaped);
    const auto strip = pipeline::strip_phrase_texts(context.strip_phrases);
    const std::uint32_t limit = connections::daily_api_call_limit(*context.settings);
    auto reply = pipeline::provider_chat({std::move(message)}, *built->provider, built->config, *context.api_call_counter, limit);
    if (!reply) {
        // A provider's message may repeat parts of the request, so secrets are removed before it
        // becomes an error text. The kind is kept, so callers can still tell failures apart.
        ActionError e = action_orchestrator::action_error(redact_secrets(reply.error().message), reply.error().kind);
        e.connection_id = llm->connection_id;
        e.provider_id = llm->provider_id;
        return SttFailure(std::move(e));
    }
    pipeline::NormalizedResponse cleaned = pipeline::normalize_provider_response(reply->text, true, strip, std::nullopt);
    return TranslatedText{std::move(cleaned.text), reply->usage};
}

}  // namespace qvx::application::speech
