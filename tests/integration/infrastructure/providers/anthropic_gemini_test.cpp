// Anthropic's messages API and Gemini's streamGenerateContent against an HTTPS fake.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "infrastructure/providers/anthropic.hpp"
#include "infrastructure/providers/google_gemini.hpp"
#include "integration/infrastructure/providers/cloud_fixture.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using domain::ProviderMessage;
using domain::TokenUsage;
using qvx::testing::CloudFixture;
using qvx::testing::ScriptedReply;
using qvx::testing::user_says;

// One conversation shared by both providers. It has a system message inside the list, a user turn
// with blank text plus an image and a wav clip, and an assistant turn, so each request test can
// show which roles are folded and which parts are left out.
std::vector<ProviderMessage> conversation() {
    return {{"system", "rules", "", {}, {}},
            {"user", " ", "wav", std::string("UE5H"), std::string("QUFB")},
            {"assistant", "ok", "", {}, {}}};
}

TEST(AnthropicReply, RequestLayoutAndStreamedReply) {
    CloudFixture f;
    // The usage arrives in two places: 25 input tokens in message_start and 7 output tokens in
    // message_delta, and the total of 32 is their sum. The line that is not JSON is skipped
    // without losing the text around it. Since the connection is held open, the reply has to end
    // on message_stop and not on the server closing.
    auto stream = ScriptedReply::sse(
        {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25}}}\n\n",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
         "data: not json\n\n",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n",
         "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\ndata: {\"type\":\"message_stop\"}\n\n"},
        /*hold_open=*/true);
    f.server.script(stream);
    auto config = f.config("/");
    config.system_prompt = "Be brief";
    // The value is given as text but goes into the body as the number 3.
    config.custom_fields = {{"top_k", "3", domain::FieldTransport::Body, false}};
    auto reply = AnthropicProvider(f.tls()).chat(conversation(), config);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hello");
    EXPECT_EQ(reply->usage, (TokenUsage{25, 7, 32}));
    auto r = f.last();
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "sk-cloud-key");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(r.header("authorization"));
    // Roles folded to user/assistant; the image as a base64 block, its blank text and the audio left out;
    // temperature is off by default for this preset.
    EXPECT_EQ(r.body,
              R"({"max_tokens":8192,"messages":[{"content":"rules","role":"assistant"},{"content":[{"source":)"
              R"({"data":"UE5H","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
              R"({"content":"ok","role":"assistant"}],"model":"m-1","stream":true,"system":"Be brief","top_k":3})");
}

TEST(AnthropicReply, WholeMessageFormAndRoutes) {
    CloudFixture f;
    // The server answers with one complete JSON message although a stream was requested. The
    // tool_use block comes first and adds nothing to the text, so the reader must look past the
    // first content block.
    f.server.script(ScriptedReply::json(
        R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":"Answer"}],"usage":{"input_tokens":3,"output_tokens":4}})"));
    AnthropicProvider anthropic(f.tls());
    // An endpoint that already ends in the messages route is used as it is; further down,
    // "/gateway/" gets the route appended without a doubled slash.
    auto reply = anthropic.chat(user_says("q"), f.config("/v1/messages"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Answer");
    EXPECT_EQ(reply->usage, (TokenUsage{3, 4, 7}));
    EXPECT_EQ(f.last().path, "/v1/messages");
    // With no system prompt configured the member is still sent, as an empty string.
    EXPECT_NE(f.last().body.find(R"("system":"")"), std::string::npos);

    f.server.script(ScriptedReply::json(R"({"content":[]})"));
    auto empty = anthropic.chat(user_says("q"), f.config("/gateway/"));
    ASSERT_TRUE(empty);  // an empty answer is not an error here
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->usage);
    EXPECT_EQ(f.last().path, "/gateway/v1/messages");
}

TEST(GeminiReply, RequestLayoutKeyOnlyInTheHeader) {
    CloudFixture f;
    // Text is joined across array elements and across the candidates within one element: A, then B
    // and C. The usage sits in the middle element, so the last one, which has no candidates, must
    // not wipe it out.
    f.server.script(ScriptedReply::json(
        R"([{"candidates":[{"content":{"parts":[{"text":"A"}]}}]},)"
        R"({"candidates":[{"content":{"parts":[{"text":"B"}]}},{"content":{"parts":[{"text":"C"}]}}],)"
        R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5}},{"candidates":[]}])"));
    // Both trailing slashes are dropped before the model route is added. The space and the slash
    // in the model name are there to test its encoding.
    auto config = f.config("/v1beta//", "gemini 2/flash");
    config.system_prompt = "Be brief";
    auto reply = GeminiProvider(f.tls()).chat(conversation(), config);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "ABC");
    // The fake sends no total, so 15 is the sum of 10 and 5.
    EXPECT_EQ(reply->usage, (TokenUsage{10, 5, 15}));
    auto r = f.last();
    // The model is one encoded path segment; nothing of the key reaches the URL.
    EXPECT_EQ(r.target, "/v1beta/models/gemini%202%2Fflash:streamGenerateContent");
    EXPECT_EQ(r.header("x-goog-api-key"), "sk-cloud-key");
    EXPECT_EQ(r.target.find("key"), std::string::npos);
    // The system message in the conversation becomes a "model" turn, and the configured prompt
    // goes to system_instruction. Unlike the Anthropic request, this one keeps the audio, as a
    // second inline_data part; the blank text is dropped here too.
    EXPECT_EQ(r.body,
              R"({"contents":[{"parts":[{"text":"rules"}],"role":"model"},{"parts":[{"inline_data":{"data":"UE5H",)"
              R"("mime_type":"image/png"}},{"inline_data":{"data":"QUFB","mime_type":"audio/wav"}}],"role":"user"},)"
              R"({"parts":[{"text":"ok"}],"role":"model"}],"generationConfig":{"maxOutputTokens":8192,)"
              R"("temperature":0.7},"system_instruction":{"parts":[{"text":"Be brief"}]}})");
}

TEST(GeminiReply, StreamIsParsedAsItArrives) {
    CloudFixture f;
    // Chunks split mid-object, and the server keeps the connection open after the array closes.
    auto reply_script = ScriptedReply::sse({"[{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel",
                                            "lo \\\"}\"}]}}]}\n,\n", "{\"candidates\":[{\"content\":{\"parts\":"
                                            "[{\"text\":\"there\"}]}}]}\n]"},
                                           /*hold_open=*/true);
    // (The fake keeps its event-stream type: it would compress, and so hold back, a JSON stream.)
    reply_script.chunk_delay = std::chrono::milliseconds(20);
    // The delay makes the pieces arrive separately, so the first object is completed only by the
    // second piece. Its text also holds an escaped quote and a closing brace, which must not be
    // taken for the end of the string or of the object.
    f.server.script(reply_script);
    auto reply = GeminiProvider(f.tls()).chat(user_says("hi"), f.config(""));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hello \"}there");
}

TEST(GeminiReply, LineFormWithoutUsageAndTheNoTextError) {
    std::string text;
    // The reader calls back with each complete object. The text so far is moved in and the longer
    // text is handed back, so it grows from "" to "x" to "xy".
    GeminiChunkReader reader([&](std::string_view o) {
        text = collect_gemini_chunk_text(nlohmann::json::parse(o), std::move(text));
    });
    reader.feed("[\n{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\n,\n"
                "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"y\"}]}}]}\n]\n");
    EXPECT_EQ(text, "xy");
    // The closing bracket of the array marks the end, which lets a caller stop while the
    // connection is still open.
    EXPECT_TRUE(reader.done());
    EXPECT_FALSE(read_gemini_usage("[\n{\"usageMetadata\":{\"promptTokenCount\":1}}\n,\ngarbage\n]"));

    CloudFixture f;
    // A candidate without content is a successful HTTP reply with no text, and here that is an
    // error. The Anthropic provider returns an empty answer in the comparable case.
    f.server.script(ScriptedReply::json(R"([{"candidates":[{"finishReason":"SAFETY"}]}])"));
    auto reply = GeminiProvider(f.tls()).chat(user_says("hi"), f.config(""));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Google Gemini: response contained no text content");
    EXPECT_EQ(reply.error().provider_id, "google");
}

}  // namespace
}  // namespace qvx::infrastructure::providers
