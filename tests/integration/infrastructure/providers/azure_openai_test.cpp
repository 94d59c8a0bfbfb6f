// Azure OpenAI: routes, the two kinds of credential, the OAuth2 token cache and its
// refresh, the one retry after a refused token, and its own error texts.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "infrastructure/maintenance/crypto_text.hpp"
#include "infrastructure/providers/azure_oauth2.hpp"
#include "infrastructure/providers/azure_openai.hpp"
#include "integration/infrastructure/providers/cloud_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using domain::TokenUsage;
using qvx::testing::CloudFixture;
using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;
using qvx::testing::user_says;

const char* kReply = R"({"choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})";

// Builds the issuer's JSON reply. The default lifetime is one second short of an hour; tests about
// expiry pass a shorter one.
std::string token_reply(const std::string& token, int expires_in = 3599) {
    return nlohmann::json{{"access_token", token}, {"expires_in", expires_in}, {"token_type", "Bearer"}}.dump();
}

// Runs the provider against two HTTPS fakes, f.server for the API and tokens for the token issuer,
// so requests to each can be counted separately. Time comes from a manual clock, which lets tests
// age a token without waiting.
class AzureOpenAi : public ::testing::Test {
protected:
    // The token cache is shared by the whole process and outlives the provider, so a token left by
    // one test would spare the next one its expected token request.
    void SetUp() override { oauth2_token_cache().clear(); }
    void TearDown() override { oauth2_token_cache().clear(); }

    HttpClientOptions tls() const {
        HttpClientOptions o;
        // Calls go to both servers, so the certificates of both must be trusted.
        o.trusted_ca_pem = f.server.ca_pem() + tokens.ca_pem();
        return o;
    }
    // Configuration for an OAuth2 connection. The credentials travel as a JSON object inside
    // api_key. The space in the client id and the "=" and "&" in the secret are there to show that
    // both are encoded. The secret is a parameter so that a test can change it while the
    // connection id and token URL stay the same.
    domain::ProviderConfig oauth2(std::string client_secret = "s3cr=t&x") const {
        auto c = f.config("/", "gpt-4o-mini");
        c.auth_method = domain::AuthMethod::OAuth2;
        c.api_key = nlohmann::json{{"client_id", "app one"}, {"client_secret", client_secret}, {"app_key", "ak-7"}}.dump();
        c.token_url = tokens.url("/oauth2/token");
        c.connection_id = "az";
        return c;
    }

    CloudFixture f;
    LoopbackServer tokens{LoopbackServer::Scheme::Https};
    std::shared_ptr<qvx::testing::ManualClock> clock = std::make_shared<qvx::testing::ManualClock>();
    // Must stay the last member: members are initialised in declaration order, and this one needs
    // both servers, through tls(), and the clock.
    AzureOpenAiProvider provider{tls(), clock};
};

TEST_F(AzureOpenAi, DeploymentRouteEncodesDeploymentAndVersionAndSendsTheKey) {
    f.server.script(ScriptedReply::json(kReply));
    // The extra slashes must vanish from the route, and the slash in the deployment name must not
    // split it into two path segments.
    auto c = f.config("///", "gpt 4o/mini");
    // Unencoded, the "&" would end the version and start a second query parameter.
    c.api_version = "2024-10-21&x=1";
    c.system_prompt = "Be brief";
    c.custom_fields = {{"X-Trace", "t", domain::FieldTransport::Header, false}};
    auto reply = provider.chat(user_says("Hello"), c);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hi");
    EXPECT_EQ(reply->usage, (TokenUsage{5, 1, 6}));
    auto r = f.last();
    EXPECT_EQ(r.target, "/openai/deployments/gpt%204o%2Fmini/chat/completions?api-version=2024-10-21%26x%3D1");
    EXPECT_EQ(r.header("api-key"), "sk-cloud-key");
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_EQ(r.header("x-trace"), "t");
    // The deployment name is repeated as "model" in the body, although the route already carries
    // it. The custom field was declared as a header and so does not appear here.
    EXPECT_EQ(r.body,
              R"({"max_completion_tokens":8192,"messages":[{"content":"Be brief","role":"system"},{"content":"Hello",)"
              R"("role":"user"}],"model":"gpt 4o/mini","stream":false,"temperature":0.7})");

    // Without a configured version the route falls back to a built-in one.
    c.api_version.reset();
    c.api_format = "V1";  // only "v1" exactly selects the v1 routes
    ASSERT_TRUE(provider.chat(user_says("x"), c));
    EXPECT_EQ(f.last().target, "/openai/deployments/gpt%204o%2Fmini/chat/completions?api-version=2024-08-01-preview");

    c.api_format = "v1";
    ASSERT_TRUE(provider.chat(user_says("x"), c));
    // The v1 route has neither a deployment segment nor an api-version, and the same key now goes
    // out as a bearer token instead of in the api-key header.
    EXPECT_EQ(f.last().target, "/openai/v1/chat/completions");
    EXPECT_EQ(f.last().header("authorization"), "Bearer sk-cloud-key");
}

TEST_F(AzureOpenAi, EndpointRulesComeFirst) {
    auto c = f.config("/");
    c.endpoint.reset();
    auto missing = provider.chat(user_says("x"), c);
    EXPECT_EQ(missing.error().message, "Azure OpenAI requires an endpoint URL");
    EXPECT_EQ(missing.error().kind, ActionErrorKind::MissingConfig);
    LoopbackServer plain;
    c.endpoint = plain.url("/");
    auto refused = provider.chat(user_says("x"), c);
    EXPECT_EQ(refused.error().kind, ActionErrorKind::AuthMissing);
    // The refusal comes before anything is sent, so the key never reaches this server.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(AzureOpenAi, OneTokenServesManyCallsAndIsRefreshedBeforeExpiry) {
    tokens.script({ScriptedReply::json(token_reply("tok-1")), ScriptedReply::json(token_reply("tok-2"))});
    // A single scripted reply keeps being served, so it answers all the chat calls in this test.
    f.server.script(ScriptedReply::json(kReply));
    auto c = oauth2();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(provider.chat(user_says("x"), c)) << i;
    ASSERT_EQ(tokens.requests().size(), 1u);
    auto t = tokens.requests()[0];
    EXPECT_EQ(t.path, "/oauth2/token");
    EXPECT_EQ(t.body, "grant_type=client_credentials");
    EXPECT_EQ(t.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(t.header("accept"), "*/*");
    // RFC 6749 2.3.1: both parts form-urlencoded before they are joined.
    EXPECT_EQ(t.header("authorization"), "Basic " + maintenance::base64_encode("app+one:s3cr%3Dt%26x"));
    EXPECT_EQ(f.last().header("api-key"), "tok-1");
    // The app key is sent as JSON text inside the string member "user", which is why its quotes
    // are escaped in the body.
    EXPECT_NE(f.last().body.find(R"("user":"{\"appkey\":\"ak-7\"}")"), std::string::npos) << f.last().body;

    // Ten minutes before the hour runs out the refresh scan renews the token in place.
    clock->sleep_for(std::chrono::seconds(3100));
    // After 3100 of 3599 seconds, 499 are left, which is inside the ten-minute window. The pass is
    // called directly rather than through the loop, and the chat call after it must find tok-2 in
    // the cache without a third token request.
    refresh_oauth2_tokens_once(tls(), *clock);
    ASSERT_EQ(tokens.requests().size(), 2u);
    ASSERT_TRUE(provider.chat(user_says("x"), c));
    EXPECT_EQ(f.last().header("api-key"), "tok-2");
    EXPECT_EQ(tokens.requests().size(), 2u);

    // A changed secret does not reuse the entry of the old one.
    tokens.script(ScriptedReply::json(token_reply("tok-3")));
    ASSERT_TRUE(provider.chat(user_says("x"), oauth2("new")));
    EXPECT_EQ(f.last().header("api-key"), "tok-3");
    // The new secret caused a fetch, yet the cache still holds one entry: the old one was replaced
    // rather than kept beside it.
    EXPECT_EQ(oauth2_token_cache().size(), 1u);
}

TEST_F(AzureOpenAi, TokenLivesNoLongerThanItsIssuerGrants) {
    // A token of 120 s with a margin of 60 s is used for its first 60 s. At 50 s the cached one
    // still serves; at 70 s a new one is fetched.
    tokens.script(ScriptedReply::json(token_reply("short", 120)));
    f.server.script(ScriptedReply::json(kReply));
    ASSERT_TRUE(provider.chat(user_says("x"), oauth2()));
    clock->sleep_for(std::chrono::seconds(50));
    ASSERT_TRUE(provider.chat(user_says("x"), oauth2()));
    EXPECT_EQ(tokens.requests().size(), 1u);
    clock->sleep_for(std::chrono::seconds(20));  // 70 s: within the 60 s margin of its 120 s
    ASSERT_TRUE(provider.chat(user_says("x"), oauth2()));
    EXPECT_EQ(tokens.requests().size(), 2u);
}

TEST_F(AzureOpenAi, A401RetriesOnceWithAFreshToken) {
    // The API refuses the first token, so the provider must drop it from use, fetch the second and
    // repeat the same request once.
    tokens.script({ScriptedReply::json(token_reply("stale")), ScriptedReply::json(token_reply("fresh"))});
    f.server.script({ScriptedReply::json(R"({"error":"expired"})", 401), ScriptedReply::json(kReply)});
    auto reply = provider.chat(user_says("x"), oauth2());
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(f.server.requests().size(), 2u);
    EXPECT_EQ(f.server.requests()[0].header("api-key"), "stale");
    EXPECT_EQ(f.server.requests()[1].header("api-key"), "fresh");

    // A second 401 is returned; an api_key connection is not retried at all.
    f.server.script(ScriptedReply::json(R"({"error":"no"})", 401));
    // Without this the call would start with the "fresh" token still in the cache.
    oauth2_token_cache().clear();
    auto twice = provider.chat(user_says("x"), oauth2());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, R"(Azure OpenAI connection failed: HTTP 401: {"error":"no"})");
    // Two requests from the first part plus the call and its single retry make 4. The api_key call
    // below adds exactly one, giving 5.
    EXPECT_EQ(f.server.requests().size(), 4u);
    ASSERT_FALSE(provider.chat(user_says("x"), f.config("/")));
    EXPECT_EQ(f.server.requests().size(), 5u);
}

TEST_F(AzureOpenAi, TokenEndpointFailuresAreNotRetried) {
    // The body repeats the words "HTTP 401" on purpose. If the retry were decided from the message
    // text, this failure would look like a refused API token and lead to a second token request.
    tokens.script(ScriptedReply::json("HTTP 401 denied", 401));
    auto refused = provider.chat(user_says("x"), oauth2());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "OAuth2 token request failed (HTTP 401): HTTP 401 denied");
    EXPECT_EQ(tokens.requests().size(), 1u);
    EXPECT_TRUE(f.server.requests().empty());

    // A successful status without access_token is still a failure; the message then has "error"
    // where the status code would stand.
    tokens.script(ScriptedReply::json(R"({"token":"x"})"));
    EXPECT_EQ(provider.chat(user_says("x"), oauth2()).error().message,
              "OAuth2 token request failed (error): missing access_token in response");

    tokens.script(ScriptedReply::json("<html>" + std::string(2000, 'x') + "</html>", 503));
    auto page = provider.chat(user_says("x"), oauth2());
    // rfind with position 0 tests only the start of the string, so this is a "starts with" check.
    // The page has 2013 characters, and the size limit below shows that only a part of it is
    // quoted.
    EXPECT_EQ(page.error().message.rfind("OAuth2 token request failed (HTTP 503): <html>", 0), 0u);
    EXPECT_LT(page.error().message.size(), 600u);
}

TEST_F(AzureOpenAi, CredentialAndTokenUrlRules) {
    // One bad configuration: the content of api_key, the token URL, and the message it must give.
    struct Case {
        std::string secret;
        std::optional<std::string> token_url;
        std::string message;
    };
    // Complete without app_key: the error text names that member, but only the id and the secret
    // are required. The last part of this test uses the same credentials successfully.
    const std::string good = R"({"client_id":"a","client_secret":"b"})";
    // The first two rows are valid JSON of the wrong shape, an array and a numeric client id. The
    // scheme check is case-sensitive, so an upper-case HTTPS is refused. The last row shows that a
    // link-local address is refused even with the right scheme, under the same message.
    for (const auto& c : std::vector<Case>{
             {"[1,2]", tokens.url("/t"), "Invalid OAuth2 credentials format: expected JSON with client_id, client_secret, and app_key"},
             {R"({"client_id":5,"client_secret":"b"})", tokens.url("/t"), "Invalid OAuth2 credentials format: expected JSON with client_id, client_secret, and app_key"},
             {good, std::nullopt, "OAuth2 token URL is required for OAuth2 authentication"},
             {good, "http://127.0.0.1:9/t", "OAuth2 token URL must use HTTPS"},
             {good, "HTTPS://127.0.0.1:9/t", "OAuth2 token URL must use HTTPS"},
             {good, "https://169.254.169.254/token", "OAuth2 token URL must use HTTPS"}}) {
        auto config = oauth2();
        config.api_key = c.secret;
        config.token_url = c.token_url;
        auto reply = provider.chat(user_says("x"), config);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, c.message);
        EXPECT_EQ(reply.error().kind, ActionErrorKind::AuthMissing);
    }
    // Every row was rejected before a request went to the issuer.
    EXPECT_TRUE(tokens.requests().empty());
    // Without app_key the token is fetched and no "user" member is sent.
    tokens.script(ScriptedReply::json(token_reply("t")));
    f.server.script(ScriptedReply::json(kReply));
    auto config = oauth2();
    config.api_key = good;
    // Has to exist before the call, as the warning is logged while the request is built or sent.
    qvx::testing::LogCapture logs;
    ASSERT_TRUE(provider.chat(user_says("x"), config));
    // The colon matters: "user" also appears in the body as the value of a role.
    EXPECT_EQ(f.last().body.find(R"("user":)"), std::string::npos);
    EXPECT_TRUE(logs.contains("OAuth2 mode active but no app_key configured"));
}

TEST_F(AzureOpenAi, StatusHintsAndTransportErrors) {
    struct Case {
        int status;
        ActionErrorKind kind;
        std::string prefix;
    };
    // The three client-side statuses get their own hint and stay ProviderError, while 502 keeps
    // the general connection text and counts as ProviderUnavailable.
    for (const auto& c : std::vector<Case>{{403, ActionErrorKind::ProviderError, "Access denied (HTTP 403)."},
                                           {404, ActionErrorKind::ProviderError, "Azure returned 404 (Not Found)."},
                                           {429, ActionErrorKind::ProviderError, "Rate limited (HTTP 429)."},
                                           {502, ActionErrorKind::ProviderUnavailable, "Azure OpenAI connection failed: HTTP 502: "}}) {
        // With 800 characters in the body, the two find checks below pin the quoted part at
        // exactly 500: a run of 500 is present and a run of 501 is not.
        auto reply = ScriptedReply::json(std::string(800, 'x'), c.status);
        reply.headers = {{"Retry-After", "30"}};
        f.server.script(reply);
        auto result = provider.chat(user_says("x"), f.config("/"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << c.status;
        EXPECT_EQ(result.error().message.rfind(c.prefix, 0), 0u) << result.error().message;
        EXPECT_NE(result.error().message.find(std::string(500, 'x')), std::string::npos);
        EXPECT_EQ(result.error().message.find(std::string(501, 'x')), std::string::npos);
        // This provider leaves provider_id unset in its errors.
        EXPECT_FALSE(result.error().provider_id);
    }
    // One byte more than 10 MB, the smallest body over the limit.
    f.server.script(ScriptedReply::json(std::string(10 * 1024 * 1024 + 1, ' ')));
    EXPECT_EQ(provider.chat(user_says("x"), f.config("/")).error().message, "Response exceeded maximum size (10MB)");
    f.server.script(ScriptedReply::json("not json at all"));
    auto not_json = provider.chat(user_says("x"), f.config("/"));
    ASSERT_TRUE(not_json);
    // A successful status with an unreadable body gives an empty answer, not an error.
    EXPECT_EQ(not_json->text, "");

    auto closed = f.config("/");
    // Nothing listens on this port, so the failure comes from the connection itself and there is
    // no HTTP status to report.
    closed.endpoint = "https://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/";
    auto refused = provider.chat(user_says("x"), closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ActionErrorKind::ProviderUnavailable);
    EXPECT_EQ(refused.error().message.rfind("Azure OpenAI connection failed: ", 0), 0u);
}

TEST_F(AzureOpenAi, TranscriptionFormRetryAndLenientReply) {
    qvx::testing::TempDir dir;
    qvx::testing::write_file(dir / "clip.mp3", "ID3audio");
    // Transcription follows the same rule as chat: the first token is refused and the upload is
    // repeated with the second.
    tokens.script({ScriptedReply::json(token_reply("a")), ScriptedReply::json(token_reply("b"))});
    f.server.script({ScriptedReply::json("{}", 401), ScriptedReply::json(R"({"text":"hallo"})")});
    auto c = oauth2();
    c.language = "de";
    // An empty prompt is left out of the form, which is why only three parts arrive and the
    // language is the last.
    c.prompt = "";
    auto text = provider.transcribe(dir / "clip.mp3", c);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "hallo");
    auto r = f.last();
    EXPECT_EQ(r.path, "/openai/deployments/gpt-4o-mini/audio/transcriptions");
    EXPECT_EQ(r.header("api-key"), "b");
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].filename, "clip.mp3");
    // This is the repeated request, so the audio must be sent in full again and not continue from
    // where the first upload ended.
    EXPECT_EQ(r.parts[1].content, "ID3audio");
    EXPECT_EQ(r.parts[2].name, "language");

    // A "text" that is not a string gives an empty transcript rather than an error.
    f.server.script(ScriptedReply::json(R"({"text":5})"));
    EXPECT_EQ(provider.transcribe(dir / "clip.mp3", f.config("/")).value(), "");
    f.server.script(ScriptedReply::json("busy", 503));
    auto busy = provider.transcribe(dir / "clip.mp3", f.config("/"));
    EXPECT_EQ(busy.error().message, "Transcription failed: HTTP 503: busy");
    EXPECT_EQ(busy.error().kind, ActionErrorKind::ProviderUnavailable);
    EXPECT_EQ(provider.supported_audio_formats(), (std::vector<std::string>{"wav", "mp3"}));
}

TEST_F(AzureOpenAi, EvictionAndTheRefreshLoop) {
    tokens.script(ScriptedReply::json(token_reply("t")));
    f.server.script(ScriptedReply::json(kReply));
    ASSERT_TRUE(provider.chat(user_says("x"), oauth2()));
    qvx::testing::LogCapture logs;
    // Eviction needs both the connection id and the token URL. Here the URL is absent and in the
    // next call the id differs, so the entry stays both times and nothing is logged.
    provider.evict_connection("az", std::nullopt);
    EXPECT_EQ(oauth2_token_cache().size(), 1u);
    provider.evict_connection("other", tokens.url("/oauth2/token"));
    EXPECT_EQ(oauth2_token_cache().size(), 1u);
    EXPECT_FALSE(logs.contains("Evicted OAuth2 token cache"));
    provider.evict_connection("az", tokens.url("/oauth2/token"));
    EXPECT_EQ(oauth2_token_cache().size(), 0u);
    EXPECT_TRUE(logs.contains("Evicted OAuth2 token cache for deleted connection"));

    // The loop sleeps on its event: setting it ends the loop without waiting out the pause.
    WakeEvent stop;
    // The loop has a pause of one hour, so join() returns promptly only if the event wakes it. The
    // event may also be set before the thread reaches its wait, and the loop must end in that case
    // too.
    std::thread loop([&] { run_oauth2_refresh_loop(stop, *clock, std::chrono::hours(1)); });
    stop.set();
    loop.join();
}

}  // namespace
}  // namespace qvx::infrastructure::providers
