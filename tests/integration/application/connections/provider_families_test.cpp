// Through the connection commands: a connection of every provider family answers its test
// against a fake of its service, with the adapters the program's registry builds.
#include <gtest/gtest.h>

#include "infrastructure/providers/provider_network.hpp"
#include "integration/application/connections/connection_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/websocket_server.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;
namespace providers = infrastructure::providers;

// Runs provider adapters against local fake servers, so request paths, credentials and reply
// parsing are checked without the real services. The chat test walks a table of FamilyCase rows:
// it creates the row's connection, saves its secret, scripts a reply, calls test_connection and
// then inspects the request the fake received. The speech test takes its adapters straight from
// the registry, as test_connection reports a text-to-speech connection as untested. Both tests
// point the default provider network at their fakes before any request and reset it at the end.
struct FamilyCase {
    std::string provider_id;
    json extra;          // connection fields besides the common ones
    json payload;        // the secret saved for it
    std::string reply;   // what the fake service answers
    std::string path;    // the request path the adapter must use
};

TEST(ProviderFamilies, TestConnectionSucceedsForEveryChatFamily) {
    ConnectionHarness h;
    LoopbackServer server(LoopbackServer::Scheme::Https);
    LoopbackServer tokens(LoopbackServer::Scheme::Https);
    // The adapters must trust both fakes, since the last case talks to the token server as well as
    // the chat server, so the two CA texts are joined.
    providers::set_default_provider_network({server.ca_pem() + tokens.ca_pem(), std::nullopt});
    const std::string openai_reply = R"({"choices":[{"message":{"content":"pong"}}]})";
    tokens.script(ScriptedReply::json(R"({"access_token":"tok","expires_in":3600})"));
    const std::vector<FamilyCase> cases = {
        {"mistral", json::object(), json{{"secret", "mk"}}, openai_reply, "/v1/chat/completions"},
        {"perplexity", json::object(), json{{"secret", "pk"}}, openai_reply, "/chat/completions"},
        {"anthropic", json::object(), json{{"secret", "ak"}}, R"({"content":[{"type":"text","text":"pong"}]})", "/v1/messages"},
        {"google", json::object(), json{{"secret", "gk"}}, R"([{"candidates":[{"content":{"parts":[{"text":"pong"}]}}]}])",
         "/models/m-1:streamGenerateContent"},
        {"azure-openai", json{{"api_version", "2024-10-21"}}, json{{"secret", "zk"}}, openai_reply,
         "/openai/deployments/m-1/chat/completions"},
        {"azure-openai", json{{"auth_method", "oauth2"}, {"token_url", tokens.url("/token")}},
         json{{"client_id", "c"}, {"client_secret", "s"}, {"app_key", "k"}}, openai_reply, "/openai/deployments/m-1/chat/completions"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter keeps ids apart where a provider appears twice: the azure-openai rows become
        // azure-openai-4 and azure-openai-5.
        const std::string id = c.provider_id + "-" + std::to_string(n++);
        json connection = {{"connection_id", id}, {"display_name", id}, {"provider_id", c.provider_id},
                           {"capabilities", {"llm"}}, {"model_id", "m-1"}, {"endpoint_url", server.url("")}};
        for (const auto& [k, v] : c.extra.items()) connection[k] = v;
        h.create(connection);
        ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", id}, {"payload", c.payload}}));
        // The reply must be queued first, because test_connection sends its request during the
        // call.
        server.script(ScriptedReply::json(c.reply));
        auto answer = h.call("test_connection", json{{"connectionId", id}, {"testMessage", "ping"}});
        ASSERT_TRUE(answer) << id << ": " << answer.error().dump();
        // The families wrap "pong" in different JSON, Google's even in an array, yet the command
        // must give the same answer for each.
        EXPECT_EQ(answer->dump(), R"({"success":true,"response":"pong"})") << id;
        EXPECT_EQ(server.last_request()->path, c.path) << id;
        EXPECT_NE(server.last_request()->body.find("ping"), std::string::npos) << id;
    }
    EXPECT_EQ(tokens.requests().size(), 1u);
    // The last request belongs to the oauth2 row, so the access token "tok" from the token server
    // went out in the api-key header.
    EXPECT_EQ(server.last_request()->header("api-key"), "tok");
    providers::set_default_provider_network({});
}

TEST(ProviderFamilies, SpeechFamiliesAreSavedUntestedAndServeTheirOwnRequests) {
    ConnectionHarness h;
    h.create(json{{"connection_id", "el"}, {"display_name", "EL"}, {"provider_id", "elevenlabs"},
                  {"capabilities", {"tts"}}, {"model_id", "eleven_multilingual_v2"}});
    auto tts = h.call("test_connection", json{{"connectionId", "el"}, {"testMessage", "x"}});
    ASSERT_TRUE(tts);
    EXPECT_EQ((*tts)["untested"], true);

    // The registry's adapters for the two speech families reach their fakes.
    LoopbackServer server(LoopbackServer::Scheme::Https);
    WebSocketServer dictation;
    // The dictation config below sets no endpoint, unlike the speech one, so the WebSocket fake's
    // address is passed here.
    providers::set_default_provider_network({dictation.ca_pem() + server.ca_pem(), dictation.address()});
    auto registry = application::providers::lock_provider_registry(*h.state->provider_registry);
    ASSERT_TRUE(registry);
    auto elevenlabs = (*registry)->create_provider("elevenlabs");
    auto iflytek = (*registry)->create_provider("iflytek");
    ASSERT_TRUE(elevenlabs && iflytek);

    // This body is not valid JSON: the adapter must hand the audio bytes through unparsed.
    server.script(ScriptedReply::json("audio-bytes"));
    domain::ProviderConfig speech;
    speech.endpoint = server.url("/v1");
    speech.voice_id = "v";
    auto audio = (*elevenlabs)->generate_audio({"hello", std::nullopt}, speech);
    ASSERT_TRUE(audio) << audio.error().message;
    EXPECT_EQ(audio->bytes, "audio-bytes");

    // The transcript sits deep in the message, under result, ws, cw and w, and the adapter must
    // return just "ni hao".
    dictation.script({{R"({"code":0,"data":{"status":2,"result":{"ws":[{"cw":[{"w":"ni hao"}]}]}}})"}, std::size_t{1}, false});
    TempDir dir;
    write_file(dir / "a.pcm", std::string(200, '\0'));
    domain::ProviderConfig stt;
    stt.api_key = "k";
    stt.custom_fields = {{"app_id", "a", domain::FieldTransport::Body, false},
                         {"api_secret", "s", domain::FieldTransport::Body, true}};
    auto text = (*iflytek)->transcribe(dir / "a.pcm", stt);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "ni hao");
    // Both fakes end with this test, so the default network must not keep pointing at them.
    providers::set_default_provider_network({});
}

}  // namespace
}  // namespace qvx::testing
