// Mistral and Perplexity: their deviations from the OpenAI-compatible adapter.
#include <gtest/gtest.h>

#include "infrastructure/providers/mistral.hpp"
#include "infrastructure/providers/perplexity.hpp"
#include "integration/infrastructure/providers/cloud_fixture.hpp"
#include "support/log_capture.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using domain::ProviderMessage;
using domain::TokenUsage;
using qvx::testing::CloudFixture;
using qvx::testing::ScriptedReply;
using qvx::testing::user_says;

// Sends chats through the Mistral and Perplexity adapters to a scripted loopback server and
// compares the recorded request, byte for byte, and the parsed reply or error. CloudFixture owns
// the HTTPS server, hands out client options that trust its certificate and builds configs
// pointing at it. The usual order is to script a reply, call chat, then read the last recorded
// request. The plain HTTP test leaves the fixture out and uses its own server.
const char* kReply = R"({"choices":[{"message":{"content":"Bonjour"}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";

TEST(ChatDialects, MistralRequestShapeAndRoutes) {
    CloudFixture f;
    f.server.script(ScriptedReply::json(kReply));
    MistralProvider mistral(f.tls());
    auto config = f.config("/");
    config.system_prompt = "Be brief";
    // The header field arrives as x-tenant, while the body field becomes a top-level JSON member
    // whose text "true" is sent as the boolean true, not as a string.
    config.custom_fields = {{"X-Tenant", "t1", domain::FieldTransport::Header, false},
                            {"safe_prompt", "true", domain::FieldTransport::Body, false}};
    std::vector<ProviderMessage> messages = {{"user", "Look", "wav", std::string("UE5H"), std::string("QUFB")}};
    auto reply = mistral.chat(messages, config);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Bonjour");
    // kReply carries no total, so the 6 is the sum of 4 prompt and 2 completion tokens.
    EXPECT_EQ(reply->usage, (TokenUsage{4, 2, 6}));
    auto r = f.last();
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-cloud-key");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-tenant"), "t1");
    // max_tokens (not max_completion_tokens), no stream_options; image and audio parts as OpenAI's.
    EXPECT_EQ(r.body,
              R"({"max_tokens":8192,"messages":[{"content":"Be brief","role":"system"},{"content":[{"text":"Look",)"
              R"("type":"text"},{"image_url":{"url":"data:image/png;base64,UE5H"},"type":"image_url"},{"input_audio":)"
              R"({"data":"QUFB","format":"wav"},"type":"input_audio"}],"role":"user"}],"model":"m-1",)"
              R"("safe_prompt":true,"stream":true,"temperature":0.7})");

    // One scripted reply keeps answering later calls. An endpoint that already ends in the route
    // is left as it is, and trailing slashes are dropped before the route is added, so /proxy//
    // gives /proxy/v1/chat/completions.
    ASSERT_TRUE(mistral.chat(user_says("x"), f.config("/v1/chat/completions")));
    EXPECT_EQ(f.last().path, "/v1/chat/completions");
    ASSERT_TRUE(mistral.chat(user_says("x"), f.config("/proxy//")));
    EXPECT_EQ(f.last().path, "/proxy/v1/chat/completions");
}

TEST(ChatDialects, PerplexityMessagesAndRoute) {
    CloudFixture f;
    f.server.script(ScriptedReply::json(kReply));
    PerplexityProvider perplexity(f.tls());
    auto config = f.config("/");
    config.api_key.clear();
    config.stream = false;
    // The image turns the user message into a list of parts, while the audio on the assistant
    // message is dropped and its content stays a plain string.
    std::vector<ProviderMessage> messages = {{"user", "  ", "", std::string("UE5H"), std::nullopt},
                                             {"assistant", "heard", "wav", std::nullopt, std::string("QUFB")}};
    ASSERT_TRUE(perplexity.chat(messages, config));
    auto r = f.last();
    EXPECT_EQ(r.path, "/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer");  // sent without a key too (the server trims the blank)
    // The blank text part stays; audio is never sent.
    EXPECT_EQ(r.body,
              R"({"max_tokens":8192,"messages":[{"content":[{"text":"  ","type":"text"},{"image_url":{"url":)"
              R"("data:image/png;base64,UE5H"},"type":"image_url"}],"role":"user"},{"content":"heard",)"
              R"("role":"assistant"}],"model":"m-1","stream":false,"temperature":0.7})");
}

TEST(ChatDialects, EmptyAnswerIsAnErrorWithTheProviderId) {
    CloudFixture f;
    f.server.script(ScriptedReply::json(R"({"choices":[{"message":{"content":""}}]})"));
    // Must exist before the chats run, since the log line checked at the end is written during
    // them.
    qvx::testing::LogCapture logs;
    auto mistral = MistralProvider(f.tls()).chat(user_says("x"), f.config(""));
    auto perplexity = PerplexityProvider(f.tls()).chat(user_says("x"), f.config(""));
    ASSERT_FALSE(mistral);
    ASSERT_FALSE(perplexity);
    EXPECT_EQ(mistral.error().message, "Mistral returned empty response");
    EXPECT_EQ(mistral.error().provider_id, "mistral");
    EXPECT_EQ(perplexity.error().message, "Perplexity returned empty response");
    EXPECT_EQ(perplexity.error().provider_id, "perplexity");
    EXPECT_TRUE(logs.contains("[Perplexity:chat] empty text in response"));
}

TEST(ChatDialects, PlainHttpIsRefusedEvenToLoopback) {
    qvx::test::EnglishLocaleGuard english;
    // A listening server gives the final check its weight: a request sent in spite of the refusal
    // would be recorded here.
    qvx::testing::LoopbackServer plain;
    domain::ProviderConfig config;
    config.api_key = "sk-never";
    config.endpoint = plain.url("/v1");
    for (auto reply : {MistralProvider().chat(user_says("x"), config), PerplexityProvider().chat(user_says("x"), config)}) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, ActionErrorKind::AuthMissing);
        // rfind with position 0 can match at the start alone, so this is a prefix test that leaves
        // the rest of the message open.
        EXPECT_EQ(reply.error().message.rfind("Endpoint URL must use HTTPS", 0), 0u);
    }
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace qvx::infrastructure::providers
