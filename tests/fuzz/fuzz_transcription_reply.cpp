// A speech-to-text reply as the dictation pipeline reads it: the reply body read by the
// connection's reader (the text as it came, an OpenAI-compatible or Azure transcription
// body, a custom API step's extraction, or an audio-chat model's chat reply), then the
// pipeline's judgement of it in transcribe_with_retries (cleaning, annotations, retry
// phrases, no-speech markers, refusals and prompt echoes).
//
// The input is a flags byte, a choice byte, then the reply body. The connection is local
// (never counted), has no retry and no fallback model: one attempt, no pause, no network.
#include <cstdlib>
#include <memory>
#include <string>

#include "application/pipeline/pipeline_context.hpp"
#include "application/speech/stt_transcribe.hpp"
#include "config/settings_schema.hpp"
#include "fuzz_support.hpp"
#include "infrastructure/custom_api/step.hpp"
#include "infrastructure/locale/utf8.hpp"
#include "infrastructure/providers/azure_openai.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/openai_reply.hpp"
#include "infrastructure/providers/provider_errors.hpp"

namespace fuzz_transcription_reply {

namespace app = qvx::application;
namespace providers = qvx::infrastructure::providers;
namespace custom_api = qvx::infrastructure::custom_api;
using qvx::domain::ProviderResult;

enum class Reader { AsItCame, OpenAiTranscription, AzureTranscription, CustomApiStep };

constexpr long kAzureStatuses[] = {200, 200, 200, 200, 400, 401, 403, 404, 408, 429, 500, 503};

// The custom API step a speech connection may be configured with: its transcript at a
// JSON path of the reply, or collected from an event stream.
custom_api::CustomApiStep custom_step(unsigned choice) {
    custom_api::CustomApiStep step;
    step.name = "transcribe";
    static const char* kPaths[] = {"text", "results[0].alternatives[0].transcript", "data.segments[+1].text"};
    step.extract.push_back({"text", custom_api::CustomApiExtractionSource::Body, kPaths[choice % 3]});
    if (choice & 4) step.stream_path = "choices[0].delta.content";
    return step;
}

// The connection: its reply is the fuzz input, read as the chosen connection reads it.
class ReplyProvider final : public qvx::domain::AiProvider {
public:
    ReplyProvider(Reader reader, unsigned choice, std::string_view body) : reader_(reader), choice_(choice), body_(body) {}

    ProviderResult<std::string> transcribe(const std::filesystem::path&, const qvx::domain::ProviderConfig&) override {
        switch (reader_) {
            case Reader::AsItCame: return std::string(body_);
            case Reader::OpenAiTranscription: return providers::read_openai_transcription_reply(body_);
            case Reader::AzureTranscription:
                return providers::read_azure_transcription_reply(kAzureStatuses[choice_ % std::size(kAzureStatuses)],
                                                                 body_);
            case Reader::CustomApiStep: return custom_api_result();
        }
        std::abort();
    }

    ProviderResult<qvx::domain::ChatReply> chat(std::vector<qvx::domain::ProviderMessage>,
                                                const qvx::domain::ProviderConfig&) override {
        switch (reader_) {
            case Reader::AsItCame: return qvx::domain::ChatReply{std::string(body_), std::nullopt};
            case Reader::CustomApiStep: return qvx::domain::ChatReply{custom_api_result(), std::nullopt};
            default: {
                providers::OpenAiReply reply = providers::extract_openai_reply(providers::decode_utf8_lossy(body_));
                return qvx::domain::ChatReply{std::move(reply.text), reply.usage};
            }
        }
    }

private:
    std::string custom_api_result() const {
        custom_api::CustomApiContext variables;
        custom_api::StepResponse reply{200, providers::decode_utf8_lossy(body_)};
        custom_api::extract_step_variables(custom_step(choice_), 1, reply, providers::HttpResponse{}, variables);
        return variables["steps.1.text"];
    }

    Reader reader_;
    unsigned choice_;
    std::string_view body_;
};

// The stores a run reads: default settings, a few retry and strip phrases, nothing to
// fall back to.
const app::pipeline::PipelineContext& context() {
    static const app::pipeline::PipelineContext made = [] {
        using namespace qvx::infrastructure::catalogs;
        auto retry = std::make_shared<app::pipeline::RetryPhrasesSlot>("retry phrases: ");
        for (const char* p : {"thanks for watching", "subtitles by"}) (*retry->lock())->data.phrases.push_back({p, ""});
        auto strip = std::make_shared<app::pipeline::StripPhrasesSlot>("strip phrases: ");
        for (const char* p : {"Transcript:", "[inaudible]"}) (*strip->lock())->data.phrases.push_back({p, ""});
        return app::pipeline::new_pipeline_context(
            std::make_shared<app::pipeline::SettingsSlot>("settings: ", qvx::config::default_settings()), nullptr,
            nullptr, app::providers::make_provider_registry_slot(app::providers::ProviderRegistry{}),
            std::make_shared<app::pipeline::ConnectionCatalogSlot>("connections: "),
            make_api_call_counter_slot(ApiCallCounter{}), retry, strip);
    }();
    return made;
}

// Half a second of 16 kHz mono silence: short enough that prompt echoes are looked for.
std::shared_ptr<const std::string> recording() {
    static const auto wav = [] {
        const std::uint32_t rate = 16000, data_bytes = 16000;
        std::string w = "RIFF____WAVEfmt ";
        auto put32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        auto put16 = [&](std::uint16_t v) {
            w += static_cast<char>(v & 0xFF);
            w += static_cast<char>(v >> 8);
        };
        put32(16), put16(1), put16(1), put32(rate), put32(rate * 2), put16(2), put16(16);
        w += "data";
        put32(data_bytes);
        w.append(data_bytes, '\0');
        const std::uint32_t riff = static_cast<std::uint32_t>(w.size() - 8);
        for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
        return std::make_shared<const std::string>(std::move(w));
    }();
    return wav;
}

}  // namespace fuzz_transcription_reply

QVX_FUZZ_TARGET(transcription_reply) {
    using namespace fuzz_transcription_reply;
    if (size < 2) return 0;
    const unsigned flags = data[0], choice = data[1];
    const std::string_view body = qvx::fuzz::as_text(data + 2, size - 2);

    app::speech::PreparedSttRequest request;
    request.connection.connection_id = "stt";
    request.connection.provider_id = "fuzz";
    request.connection.model_id = "speech";
    request.provider_config.model = "speech";
    request.provider_config.is_local = true;
    request.provider = std::make_shared<ReplyProvider>(static_cast<Reader>(flags & 3), choice, body);
    request.audio_chat = flags & 4;
    request.instruct = flags & 8;
    request.input_language_code = (flags & 32) ? "ja" : "en";
    if (flags & 64) request.output_language_code = "de";
    app::speech::SttRetrySettings retry;
    retry.stt_unwrap_json = flags & 16;
    retry.stt_filter_cjk_hallucinations = flags & 128;

    auto outcome = app::speech::transcribe_with_retries(context(), request, retry, recording(), nullptr);
    if (!outcome) {
        if (outcome.error().message.empty()) std::abort();
        return 0;
    }
    // The readers give UTF-8 whatever came, and the pipeline keeps it so; a reply taken as
    // it came is only ever cut, never lengthened.
    const std::string& text = outcome->text;
    const bool as_it_came = static_cast<Reader>(flags & 3) == Reader::AsItCame;
    if (!as_it_came || qvx::infrastructure::locale::is_valid_utf8(body)) {
        if (!qvx::infrastructure::locale::is_valid_utf8(text)) std::abort();
        if (as_it_came && text.size() > body.size()) std::abort();
    }
    return 0;
}
