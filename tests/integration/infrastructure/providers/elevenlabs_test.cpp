// ElevenLabs: the four audio generations, transcription and the voice listing against
// an HTTPS fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/providers/elevenlabs.hpp"
#include "integration/infrastructure/providers/cloud_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using domain::AudioGenerationRequest;
using qvx::testing::CloudFixture;
using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;

// Drives the ElevenLabs adapter through speech, sound effects, voice changing, isolation,
// transcription and the voice listing, then checks the requests made and the results. The fixture
// joins the HTTPS server, a provider that trusts it and a temporary directory for input files.
// audio_reply builds a reply from raw bytes by taking a JSON one and replacing its content type. A
// script of one reply serves repeated calls, while a list is handed out in order, which the
// fallback tests need. Request counts add up within a test.
ScriptedReply audio_reply(std::string bytes, int status = 200) {
    ScriptedReply r = ScriptedReply::json(std::move(bytes), status);
    r.content_type = "audio/mpeg";
    return r;
}

// f stands before provider because members are built in order of declaration and the provider's
// options come from the server's certificate.
struct ElevenLabs : ::testing::Test {
    CloudFixture f;
    ElevenLabsProvider provider{f.tls()};
    qvx::testing::TempDir dir;

    // Requests must come out as /v1/text-to-speech/voice%2F1: the endpoint's extra slashes are
    // dropped, while the slash in the voice id is percent-encoded so that it can't split the path.
    domain::ProviderConfig config(const std::string& type = "text_to_speech") {
        auto c = f.config("/v1///", "eleven_multilingual_v2", "xi-key");
        c.generation_type = type;
        c.voice_id = "voice/1";
        return c;
    }
    // Leaves the text empty, which suits the two generation types that take a recording and
    // triggers the missing-text error for speech.
    AudioGenerationRequest audio_input() {
        qvx::testing::write_file(dir / "in.wav", "RIFFvoice");
        return {"", dir / "in.wav"};
    }
};

TEST_F(ElevenLabs, TextToSpeechReturnsTheBytesInTheAskedFormat) {
    // The length 7 is given because the fourth byte is zero; without it the string would end after
    // three bytes.
    f.server.script(audio_reply(std::string("\xFF\xFB\x90\x00mp3", 7)));
    auto c = config();
    c.output_format = "mp3_44100_128";
    // The settings are JSON text in the config but must appear in the body as a nested object, not
    // as a quoted string.
    c.voice_settings = R"({"stability":0.5,"use_speaker_boost":true})";
    c.language_code = "de";
    c.seed = 42;
    auto audio = provider.generate_audio({"Hallo Welt", std::nullopt}, c);
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ(audio->bytes, std::string("\xFF\xFB\x90\x00mp3", 7));
    EXPECT_EQ(audio->mime_type, "audio/mpeg");
    auto r = f.last();
    EXPECT_EQ(r.target, "/v1/text-to-speech/voice%2F1?output_format=mp3_44100_128");
    EXPECT_EQ(r.header("xi-api-key"), "xi-key");
    EXPECT_EQ(r.body, R"({"language_code":"de","model_id":"eleven_multilingual_v2","seed":42,"text":"Hallo Welt",)"
                      R"("voice_settings":{"stability":0.5,"use_speaker_boost":true}})");
}

TEST_F(ElevenLabs, RefusedDefaultFormatFallsBackOnceToPcm24000) {
    // The 403 meets the default pcm_44100, and the audio answers the second try with pcm_24000.
    // The MIME type must then state 24000, the rate of the format that was accepted.
    f.server.script({ScriptedReply::json(R"({"detail":{"status":"output_format_not_allowed"}})", 403),
                     audio_reply("pcm-bytes")});
    auto audio = provider.generate_audio({"hi", std::nullopt}, config());
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ(audio->mime_type, "audio/L16;rate=24000");
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/text-to-speech/voice%2F1?output_format=pcm_44100");
    EXPECT_EQ(requests[1].target, "/v1/text-to-speech/voice%2F1?output_format=pcm_24000");

    // With one scripted reply, both tries get the 403. The error names pcm_24000, the last format
    // tried, and the count rises by two to 4, so there is no third try.
    f.server.script(ScriptedReply::json(R"({"detail":{"status":"output_format_not_allowed"}})", 403));
    auto twice = provider.generate_audio({"hi", std::nullopt}, config());
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("pcm_24000"), std::string::npos) << twice.error().message;
    EXPECT_EQ(f.server.requests().size(), 4u);

    // A 400 with the same body is the format error at once.
    f.server.script(ScriptedReply::json(R"({"detail":{"status":"output_format_not_allowed"}})", 400));
    ASSERT_FALSE(provider.generate_audio({"hi", std::nullopt}, config()));
    EXPECT_EQ(f.server.requests().size(), 5u);
}

TEST_F(ElevenLabs, SoundEffectsVoiceChangerAndIsolationRequests) {
    f.server.script(audio_reply("a"));
    // The config still holds the speech model, but the body must name eleven_text_to_sound_v2.
    auto sfx = config("sound_effects");
    // Above the accepted range: 1.7 is cut to 1.0 in the body.
    sfx.sfx_prompt_influence = 1.7;
    sfx.sfx_duration_seconds = 2.5;
    sfx.sfx_loop = true;
    ASSERT_TRUE(provider.generate_audio({"rain", std::nullopt}, sfx));
    EXPECT_EQ(f.last().target, "/v1/sound-generation?output_format=pcm_44100");
    EXPECT_EQ(f.last().body, R"({"duration_seconds":2.5,"loop":true,"model_id":"eleven_text_to_sound_v2",)"
                             R"("prompt_influence":1.0,"text":"rain"})");

    auto vc = config("voice_changer");
    // An empty settings object and a false flag both count as set: they are sent as parts 2 and 3
    // instead of being left out.
    vc.voice_settings = "{}";
    vc.vc_remove_background_noise = false;
    ASSERT_TRUE(provider.generate_audio(audio_input(), vc));
    auto r = f.last();
    EXPECT_EQ(r.target, "/v1/speech-to-speech/voice%2F1?output_format=pcm_44100");
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[0].name, "audio");
    EXPECT_EQ(r.parts[0].filename, "audio.wav");
    EXPECT_EQ(r.parts[0].content, "RIFFvoice");
    EXPECT_EQ(r.parts[2].name, "voice_settings");
    EXPECT_EQ(r.parts[2].content, "{}");
    EXPECT_EQ(r.parts[3].content, "false");

    auto iso = config("audio_isolation");
    // Isolation works without a voice, and its target carries neither a voice nor an output
    // format.
    iso.voice_id.reset();
    ASSERT_TRUE(provider.generate_audio(audio_input(), iso));
    EXPECT_EQ(f.last().target, "/v1/audio-isolation");
    ASSERT_EQ(f.last().parts.size(), 2u);
    EXPECT_EQ(f.last().parts[1].content, "other");

    // The count is taken before three calls with missing input, so the last check proves that they
    // fail without a request. The first asks for speech with a file but no text, the second for
    // voice changing with text but no file.
    const auto sent = f.server.requests().size();
    EXPECT_EQ(provider.generate_audio(audio_input(), config()).error().message, "No text to synthesize");
    EXPECT_EQ(provider.generate_audio({"x", std::nullopt}, vc).error().message, "No audio input");
    auto no_voice = config();
    no_voice.voice_id.reset();
    EXPECT_EQ(provider.generate_audio({"x", std::nullopt}, no_voice).error().message, "No voice configured for this action");
    EXPECT_EQ(f.server.requests().size(), sent);
}

TEST_F(ElevenLabs, ErrorsQuotaPermissionAndCutRedactedBody) {
    // A 401 alone doesn't mean a refused key, as the status inside the body is looked at too.
    // quota_exceeded gives the limit kind, missing_permissions names the feature that was called,
    // and the body further down, which has no such status, gives the key refusal.
    f.server.script(ScriptedReply::json(R"({"detail":{"status":"quota_exceeded"}})", 401));
    auto quota = provider.generate_audio({"x", std::nullopt}, config());
    EXPECT_EQ(quota.error().kind, ActionErrorKind::ApiLimitError);
    EXPECT_NE(quota.error().message.find("quota_exceeded"), std::string::npos);

    f.server.script(ScriptedReply::json(R"({"detail":{"status":"missing_permissions"}})", 401));
    auto permission = provider.generate_audio(audio_input(), config("voice_changer"));
    EXPECT_NE(permission.error().message.find("Speech to Speech"), std::string::npos) << permission.error().message;

    // A 401 body quoting the key: the log and the message get it cut to 500 characters and redacted.
    const std::string body = R"({"detail":{"message":"invalid key sk_abcdefghijklmnopqrstuvwxyz0123"}})" + std::string(900, 'z');
    f.server.script(ScriptedReply::json(body, 401));
    qvx::testing::LogCapture logs;
    auto refused = provider.generate_audio({"x", std::nullopt}, config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("ElevenLabs refused the API key (HTTP 401)", 0), 0u);
    EXPECT_EQ(refused.error().message.find("sk_abcdefghijklmnopqrstuvwxyz0123"), std::string::npos);
    // The body is 70 + 900 = 970 characters, so staying under 600 with the prefix included proves
    // the cut.
    EXPECT_LT(refused.error().message.size(), 600u);
    EXPECT_TRUE(logs.contains("[elevenlabs/synthesize] HTTP 401"));
    EXPECT_FALSE(logs.contains("sk_abcdefghijklmnopqrstuvwxyz0123"));
    // The first 500 characters of the body hold 430 z's, so a run of 450 would mean that the log
    // got more than the cut text.
    EXPECT_FALSE(logs.contains(std::string(450, 'z')));

    f.server.script(audio_reply(std::string(10 * 1024 * 1024 + 1, 'a')));
    EXPECT_EQ(provider.generate_audio({"x", std::nullopt}, config()).error().message,
              "Response exceeded maximum size (10MB)");
    EXPECT_EQ(provider.chat({}, config()).error().message, "ElevenLabs supports STT only");

    auto closed = config();
    closed.endpoint = "https://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/v1";
    EXPECT_EQ(provider.generate_audio({"x", std::nullopt}, closed).error().message, "Audio generation failed");
    auto plain = config();
    // The scheme decides the outcome: plain HTTP gives AuthMissing, not the audio failure reported
    // for a closed port.
    plain.endpoint = "http://127.0.0.1:9/v1";
    EXPECT_EQ(provider.generate_audio({"x", std::nullopt}, plain).error().kind, ActionErrorKind::AuthMissing);
}

TEST_F(ElevenLabs, Transcription) {
    qvx::testing::write_file(dir / "rec.wav", "RIFFdata");
    f.server.script(ScriptedReply::json(R"({"text":"hello there","language_code":"en"})"));
    auto c = config();
    c.model = "scribe_v1";
    c.language = "en";
    // With an empty key the xi-api-key header is left out altogether instead of being sent blank.
    c.api_key.clear();
    auto text = provider.transcribe(dir / "rec.wav", c);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "hello there");
    auto r = f.last();
    EXPECT_EQ(r.path, "/v1/speech-to-text");
    EXPECT_FALSE(r.header("xi-api-key"));
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[0].content, "scribe_v1");
    EXPECT_EQ(r.parts[1].filename, "rec.wav");
    EXPECT_EQ(r.parts[2].content, "false");
    EXPECT_EQ(r.parts[3].name, "language_code");

    // The file and config stay the same and the reply alone differs: 503 means unavailable, 404 is
    // a general provider error, and a 200 without a text field is a processing error, not an empty
    // transcript.
    f.server.script(ScriptedReply::json("down", 503));
    EXPECT_EQ(provider.transcribe(dir / "rec.wav", c).error().kind, ActionErrorKind::ProviderUnavailable);
    f.server.script(ScriptedReply::json("nope", 404));
    EXPECT_EQ(provider.transcribe(dir / "rec.wav", c).error().kind, ActionErrorKind::ProviderError);
    f.server.script(ScriptedReply::json("{}"));
    EXPECT_EQ(provider.transcribe(dir / "rec.wav", c).error().message.rfind("Stream processing error: ", 0), 0u);
}

TEST_F(ElevenLabs, VoicesFallBackToVersionOneWhenTheKeyIsRefused) {
    const char* list = R"({"voices":[{"voice_id":"a","name":"Ann","category":"premade"},{"voice_id":"b","name":"Bo","category":null}]})";
    f.server.script(ScriptedReply::json(list));
    // The endpoint ends in /v1/, yet the listing asks /v2/voices first, so the version is replaced
    // and not appended to.
    auto c = f.config("/v1/", "", "xi-key");
    auto voices = list_elevenlabs_voices(c, f.tls());
    ASSERT_TRUE(voices) << voices.error().message;
    ASSERT_EQ(voices->size(), 2u);
    EXPECT_EQ((*voices)[0], (VoiceEntry{"a", "Ann", std::string("premade")}));
    // A null category must come out as no value, which keeps it apart from an empty name.
    EXPECT_FALSE((*voices)[1].category);
    EXPECT_EQ(f.last().method, "GET");
    EXPECT_EQ(f.last().target, "/v2/voices?page_size=100");
    EXPECT_EQ(f.last().header("xi-api-key"), "xi-key");

    f.server.script({ScriptedReply::json("{}", 401), ScriptedReply::json(list)});
    ASSERT_TRUE(list_elevenlabs_voices(c, f.tls()));
    EXPECT_EQ(f.last().target, "/v1/voices");

    // When the refusal stands, the message names the permission to enable instead of quoting the
    // body.
    f.server.script(ScriptedReply::json("{}", 403));
    EXPECT_EQ(list_elevenlabs_voices(c, f.tls()).error().message,
              "API key missing Voices: Read permission. Enable it in your ElevenLabs dashboard.");
    // Taken to show that a 500 costs exactly one request: a server fault doesn't start the
    // fallback to version one.
    const auto before = f.server.requests().size();
    f.server.script(ScriptedReply::json("boom", 500));
    EXPECT_EQ(list_elevenlabs_voices(c, f.tls()).error().message,
              "ElevenLabs API Error (500): \u2066Internal Server Error\u2069\nThe server failed to answer this request. "
              "Try again in a moment; if it keeps failing, check the server or the service's status page.\nDetails: "
              "\u2066boom\u2069");
    EXPECT_EQ(f.server.requests().size(), before + 1);
    // Valid JSON without the voices member is an error, not an empty list.
    f.server.script(ScriptedReply::json(R"({"items":[]})"));
    EXPECT_EQ(list_elevenlabs_voices(c, f.tls()).error().message, "missing field `voices`");
}

}  // namespace
}  // namespace qvx::infrastructure::providers
