// The text a speech-to-text service answers with, judged as a transcript: cleaning,
// annotation removal, retry phrases, no-speech and echo recognition.
#include "fuzz_support.hpp"
#include "application/pipeline/stt_reply.hpp"

QVX_FUZZ_TARGET(transcription_reply) {
    using namespace qvx::application::pipeline;
    const auto text = qvx::fuzz::as_text(data, size);
    PreparedSttRequest request;
    request.input_language_code = "en";
    SttReplyEnvironment env{{"thanks for watching"}, true, &request};
    for (bool audio_chat : {false, true}) {
        request.instruct = audio_chat;
        NormalizedResponse cleaned = clean_transcription_reply(text, true, audio_chat, env);
        apply_retry_phrases(cleaned, {"thanks for watching"}, 100);
        (void)is_no_speech_reply(cleaned.text, audio_chat, !audio_chat);
        (void)classify_transcription_reply(false, cleaned.text, text, audio_chat);
    }
    return 0;
}
