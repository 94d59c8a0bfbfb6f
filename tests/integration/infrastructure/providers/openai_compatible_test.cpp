/*
 * Runs the OpenAI-compatible provider against a scripted loopback HTTP server and checks both ends
 * of the exchange: the request the server recorded, and the reply or error the caller receives. A
 * typical test scripts a reply first, points a ProviderConfig at the server's URL, calls chat or
 * transcribe, and then reads last_request() or requests(). Error texts are compared whole or by
 * prefix in English, so each test holds an English locale guard while it runs. The fixtures share
 * one server and provider per test, while the transport and TLS tests build their own because they
 * need timeouts, certificates, cancel flags or no server at all.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/exit_cancel.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using domain::ProviderConfig;
using domain::ProviderMessage;
using domain::TokenUsage;
using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;

// A whole, non-streamed completion. The provider asks for a stream, so tests that script this
// reply also show that a plain JSON answer to a streaming request is accepted.
const char* kJsonReply =
    R"({"choices":[{"message":{"role":"assistant","content":"Hello there"}}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";

// Expected as a second line after the error for 408, 500, 502 and 503, but not after 401, 307 or
// 429. It is compared character for character, so a change of the English wording must be made
// here too.
constexpr const char* kServerAdvice =
    "The server failed to answer this request. Try again in a moment; if it keeps failing, check the server or the "
    "service's status page.";

// One user message whose remaining fields are empty; the request bodies expected below contain
// only its role and content.
std::vector<ProviderMessage> hello() { return {{"user", "Hi", "", {}, {}}}; }

class OpenAiCompatChat : public ::testing::Test {
protected:
    // With the default "/v1" the provider appends its own route, such as /chat/completions. A test
    // passes another path to see it used unchanged.
    ProviderConfig config(std::string path = "/v1") {
        ProviderConfig c;
        c.model = "gpt-4.1";
        c.api_key = "sk-test-key";
        c.endpoint = server_.url(path);
        return c;
    }
    // Declared first, so it is built before the server and provider and destroyed after them; the
    // English texts hold for the whole life of both.
    qvx::test::EnglishLocaleGuard english_;
    LoopbackServer server_;
    OpenAiCompatProvider provider_;
};

TEST_F(OpenAiCompatChat, JsonReplyGivesTextAndUsage) {
    server_.script(ScriptedReply::json(kJsonReply));
    auto reply = provider_.chat(hello(), config());
    // ASSERT rather than EXPECT, because the lines after it dereference the reply; the error text
    // is only evaluated when the check fails.
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hello there");
    EXPECT_EQ(reply->usage, (TokenUsage{12, 3, 15}));

    auto request = server_.last_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/v1/chat/completions");
    EXPECT_EQ(request->header("authorization"), "Bearer sk-test-key");
    EXPECT_EQ(request->header("content-type"), "application/json");
    // The body is compared as text, which pins the key order (alphabetical) as well as the values.
    // The test sets neither 8192 nor 0.7, so this also fixes the defaults for the token limit and
    // the temperature.
    EXPECT_EQ(request->body,
              R"({"max_completion_tokens":8192,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-4.1",)"
              R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.7})");
}

TEST_F(OpenAiCompatChat, StreamIsReadAsItArrivesAndEndsAtDone) {
    // The server keeps the connection open after [DONE]; the reply must not wait for it.
    auto reply_script = ScriptedReply::sse(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: {\"choices\":[],\"usage\":"
         "{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n",
         "data: [DONE]\n\n"},
        /*hold_open=*/true);
    // Spaces the chunks apart so they arrive separately. The second chunk carries two events at
    // once, so the parser has to split on the blank line and not on chunk borders.
    reply_script.chunk_delay = std::chrono::milliseconds(20);
    server_.script(reply_script);
    auto reply = provider_.chat(hello(), config());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hello");
    // The usage event has no total_tokens, so the total is worked out as 10 + 5 = 15.
    EXPECT_EQ(reply->usage, (TokenUsage{10, 5, 15}));
    // The reply came while the server still held the stream open.
    EXPECT_EQ(server_.replies_held(), 1);
}

// Covers the optional parts of a request together: no key, a model without temperature, a
// keep-alive, a system prompt and one custom field for each transport.
TEST_F(OpenAiCompatChat, LocalRunnerOptionsAndNoKey) {
    server_.script(ScriptedReply::json(kJsonReply));
    ProviderConfig c = config();
    c.api_key.clear();
    c.model = "o3-mini";  // takes no temperature
    // Zero minutes is sent as "keep_alive":-1 and not as 0, as the expected body shows.
    c.keep_alive_minutes = 0;
    c.system_prompt = "Be brief";
    // Each field goes where its transport says: a header, a query parameter with the space encoded
    // as %20, and a top-level body key. The body value "5" is sent as the number 5, without
    // quotes.
    c.custom_fields = {{"X-Trace", "abc", domain::FieldTransport::Header, false},
                       {"tenant", "a b", domain::FieldTransport::Query, false},
                       {"top_k", "5", domain::FieldTransport::Body, false}};
    ASSERT_TRUE(provider_.chat(hello(), c));
    auto request = server_.last_request();
    EXPECT_FALSE(request->header("authorization"));
    EXPECT_EQ(request->header("x-trace"), "abc");
    EXPECT_EQ(request->target, "/v1/chat/completions?tenant=a%20b");
    // The system prompt becomes the first message, ahead of the user's, and the custom top_k key
    // takes its alphabetical place among the built-in ones.
    EXPECT_EQ(request->body,
              R"({"keep_alive":-1,"max_completion_tokens":8192,"messages":[{"content":"Be brief","role":"system"},)"
              R"({"content":"Hi","role":"user"}],"model":"o3-mini","stream":true,"stream_options":{"include_usage":true},)"
              R"("top_k":5})");
}

TEST_F(OpenAiCompatChat, HeaderThatCannotBeBuiltFailsTheRequestUnsent) {
    ProviderConfig c = config();
    // CR LF ends a header line in HTTP, so sending this value as it stands would add a second
    // header, X-Injected. The value must be rejected, not split or trimmed.
    c.custom_fields = {{"X-Ok", "v\r\nX-Injected: 1", domain::FieldTransport::Header, false}};
    auto reply = provider_.chat(hello(), c);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ActionErrorKind::ProviderError);
    // rfind(prefix, 0) == 0 means "starts with"; whatever follows the prefix is left open. The
    // same idiom is used throughout these tests.
    EXPECT_EQ(reply.error().message.rfind("Stream processing error: invalid HTTP header value", 0), 0u);
    // The failure comes before sending, so the server has recorded no request.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OpenAiCompatChat, FullEndpointUrlIsUsedAsGiven) {
    server_.script(ScriptedReply::json(kJsonReply));
    // "/custom/route" is taken as a complete endpoint, so no /chat/completions is added, unlike
    // for "/v1".
    ASSERT_TRUE(provider_.chat(hello(), config("/custom/route")));
    EXPECT_EQ(server_.last_request()->path, "/custom/route");
}

TEST_F(OpenAiCompatChat, OversizedReplyFailsWithTheLimit) {
    // Leading spaces are legal in JSON, so the padded reply would still parse; only its size, 11
    // MiB and a little more against the 10MB limit, can make it fail.
    server_.script(ScriptedReply::json(std::string(11 * 1024 * 1024, ' ') + kJsonReply));
    auto reply = provider_.chat(hello(), config());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Response exceeded maximum size (10MB)");
    EXPECT_EQ(reply.error().kind, ActionErrorKind::ProviderError);
}

// Empty text is an answer, not an error, and a reply without a usage object leaves usage unset
// instead of filling it with zeros.
TEST_F(OpenAiCompatChat, EmptyAnswerIsStillASuccess) {
    server_.script(ScriptedReply::json(R"({"choices":[{"message":{"content":""}}]})"));
    auto reply = provider_.chat(hello(), config());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "");
    EXPECT_FALSE(reply->usage);
}

// One row of the status table: what the server answers with, and the error kind and exact message
// that must come out.
struct StatusCase {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    ActionErrorKind kind;
    std::string message;
};

class OpenAiCompatStatus : public OpenAiCompatChat, public ::testing::WithParamInterface<StatusCase> {};

// Runs once per table row on a fresh fixture, so the request count at the end belongs to that row
// alone.
TEST_P(OpenAiCompatStatus, IsClassified) {
    ScriptedReply reply = ScriptedReply::json(R"({"error":"nope"})", GetParam().status);
    reply.headers = GetParam().headers;
    server_.script(reply);
    auto result = provider_.chat(hello(), config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GetParam().kind);
    EXPECT_EQ(result.error().message, GetParam().message);
    EXPECT_FALSE(result.error().provider_id);
    EXPECT_EQ(server_.requests().size(), 1u);  // nothing is retried or followed
}

// 503 and 408 count as the provider being unavailable and get the advice line; 429, 401 and 307
// are plain provider errors. The server's own words stand between U+2066 and U+2069, the Unicode
// direction isolates, so right-to-left text from a server can't reorder the rest of the message. A
// Retry-After header is added to the end of the 429 message.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAiCompatStatus,
    ::testing::Values(
        StatusCase{503, {}, ActionErrorKind::ProviderUnavailable,
                   "OpenAI API Error (503): \u2066nope\u2069\n" + std::string(kServerAdvice)},
        StatusCase{408, {}, ActionErrorKind::ProviderUnavailable,
                   "OpenAI API Error (408): \u2066nope\u2069\n" + std::string(kServerAdvice)},
        StatusCase{429, {{"Retry-After", "20"}}, ActionErrorKind::ProviderError,
                   "OpenAI API Error (429): \u2066nope\u2069 Retry-After: 20"},
        StatusCase{401, {}, ActionErrorKind::ProviderError,
                   "OpenAI refused the API key (HTTP 401) \xE2\x80\x94 check the key in this connection's settings.\n"
                   "Details: \u2066nope\u2069"},
        // A redirect is never followed: the key stays with the URL that passed the rules.
        StatusCase{307, {{"Location", "http://127.0.0.1:9/elsewhere"}}, ActionErrorKind::ProviderError,
                   "OpenAI API Error (307): \u2066nope\u2069"}));

// A local server reached through this adapter is named by its connection, not as "OpenAI", and
// an answer with no status line says what to check.
TEST(OpenAiCompatNaming, FailuresNameTheConnection) {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server;
    // The replies are used in order: chat gets the 500, transcribe the 404. Here the error is an
    // object and its "message" is extracted, while the status table covers an error that is a bare
    // string.
    server.script({ScriptedReply::json(R"({"error":{"message":"model 'm1' not loaded","code":500}})", 500),
                   ScriptedReply::json(R"({"error":{"message":"no such model"}})", 404)});
    ProviderConfig c;
    c.model = "m1";
    c.endpoint = server.url("/v1");
    c.connection_name = "Home LLM";
    OpenAiCompatProvider provider;
    auto failed = provider.chat(hello(), c);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Home LLM API Error (500): \u2066model 'm1' not loaded\u2069\n" + std::string(kServerAdvice));
    qvx::testing::TempDir dir;
    // The file has to exist, because transcribe fails on an unreadable file before it sends
    // anything, and the 404 would never be reached.
    qvx::testing::write_file(dir / "a.wav", "RIFF");
    EXPECT_EQ(provider.transcribe(dir / "a.wav", c).error().message.rfind("Home LLM API Error (404): \u2066no such model", 0),
              0u);
}

TEST(OpenAiCompatTransport, ClosedPortIsConnectionRefused) {
    qvx::test::EnglishLocaleGuard english;
    ProviderConfig c;
    c.model = "m";
    // Nothing listens on this port, so the connection itself is refused and the error must come
    // from the transport, with no HTTP status involved.
    c.endpoint = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/v1";
    auto reply = OpenAiCompatProvider().chat(hello(), c);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Connection refused \xE2\x80\x94 is the server running?");
    EXPECT_EQ(reply.error().kind, ActionErrorKind::ProviderUnavailable);
}

TEST(OpenAiCompatTransport, StalledServerTimesOut) {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server;
    ScriptedReply stall = ScriptedReply::json(kJsonReply);
    // The stall of 20 s is far longer than the 300 ms total timeout set below, so the client's
    // limit is what ends the request, and the test stays quick.
    stall.stall = std::chrono::milliseconds(20'000);
    server.script(stall);
    HttpClientOptions options;
    options.total_timeout = std::chrono::milliseconds(300);
    ProviderConfig c;
    c.model = "m";
    c.endpoint = server.url("/v1");
    auto reply = OpenAiCompatProvider(std::nullopt, options).chat(hello(), c);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message.rfind("Request timed out \xE2\x80\x94 the server took too long to respond.", 0), 0u);
    EXPECT_EQ(reply.error().kind, ActionErrorKind::ProviderUnavailable);
}

TEST(OpenAiCompatTransport, CancelFlagStopsARunningRequest) {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server;
    ScriptedReply stream = ScriptedReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, true);
    server.script(stream);
    ProviderConfig c;
    c.model = "m";
    c.endpoint = server.url("/v1");
    c.cancel = domain::make_cancel_flag();
    // The flag goes up once the stream is running: its first event sent, the rest held back.
    std::thread canceller([flag = c.cancel, &server] {
        // The bound keeps the join below from hanging: if the stream never starts, the loop gives
        // up after 60 s and raises the flag anyway.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.replies_held() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flag->store(true);
    });
    auto reply = OpenAiCompatProvider().chat(hello(), c);
    // Joined before the first ASSERT, since a failing ASSERT returns from the test and destroying
    // a joinable std::thread terminates the process.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ActionErrorKind::Cancelled);
    // One reply still held shows that the server had not finished, so the client ended the
    // request.
    EXPECT_EQ(server.replies_held(), 1) << "the request ended with the server, not with the cancel";
}

TEST(OpenAiCompatTransport, TheProgramsEndStopsARequestThatHasNoCancelFlag) {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server;
    server.script(ScriptedReply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, true));
    ProviderConfig c;
    c.model = "m";
    c.endpoint = server.url("/v1");
    // The config here has no cancel flag, so the process-wide exit request is the only thing that
    // can stop the open stream.
    std::thread ending([&server] {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.replies_held() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exit_cancel::request();
    });
    auto reply = OpenAiCompatProvider().chat(hello(), c);
    ending.join();
    // The exit request is shared by the whole process. It is cleared before the first ASSERT, so
    // that a failure here can't cancel the requests of later tests.
    exit_cancel::reset();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ActionErrorKind::Cancelled);
    EXPECT_EQ(server.replies_held(), 1) << "the request ended with the server, not with the program's end";
}

TEST(OpenAiCompatTransport, PlainHttpToAPublicHostSendsNothing) {
    qvx::test::EnglishLocaleGuard english;
    ProviderConfig c;
    c.model = "m";
    c.api_key = "sk-never-sent";
    // The address lies in a range reserved for documentation. The scheme and host are judged from
    // the URL alone, and the error kind is AuthMissing, not a connection error.
    c.endpoint = "http://203.0.113.5/v1";  // refused before any connection is made
    auto reply = OpenAiCompatProvider().chat(hello(), c);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ActionErrorKind::AuthMissing);
    EXPECT_EQ(reply.error().message,
              "Endpoint URL must use HTTPS (got: http://203.0.113.5/v1). HTTP is only allowed for localhost.");
}

TEST(OpenAiCompatTls, HttpsServerWithTheTestAuthority) {
    qvx::test::EnglishLocaleGuard english;
    LoopbackServer server(LoopbackServer::Scheme::Https);
    server.script(ScriptedReply::json(kJsonReply));
    ProviderConfig c;
    c.model = "gpt-4.1";
    c.api_key = "sk-tls";
    c.endpoint = server.url("/v1");

    // Without the test authority the certificate is not trusted.
    auto untrusted = OpenAiCompatProvider().chat(hello(), c);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message.rfind("Stream processing error: ", 0), 0u);
    // The TLS handshake fails before any HTTP is written, so neither the key nor the body reached
    // the server, and the scripted reply is still there for the second call.
    EXPECT_TRUE(server.requests().empty());

    HttpClientOptions options;
    // The extra authority is an option of this one provider instance; the one above, built without
    // it, rejects the same server.
    options.trusted_ca_pem = server.ca_pem();
    auto reply = OpenAiCompatProvider(std::nullopt, options).chat(hello(), c);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "Hello there");
    EXPECT_EQ(server.last_request()->header("authorization"), "Bearer sk-tls");
}

class OpenAiCompatTranscribe : public OpenAiCompatChat {
protected:
    qvx::testing::TempDir dir_;
};

TEST_F(OpenAiCompatTranscribe, PostsTheMultipartForm) {
    server_.script(ScriptedReply::json(R"({"text":"hello world","duration":1.5})"));
    // The length is given explicitly because the data contains NUL bytes: 4 for RIFF, 4 NULs and 4
    // for WAVE make 12. Built from the bare literal, the string would end after "RIFF".
    qvx::testing::write_file(dir_ / "clip.wav", std::string("RIFF\0\0\0\0WAVE", 12));
    ProviderConfig c = config();
    c.model = "whisper-1";
    c.language = "de";
    c.prompt = "Names: Quorvalentix";
    auto text = provider_.transcribe(dir_ / "clip.wav", c);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "hello world");

    auto request = server_.last_request();
    EXPECT_EQ(request->path, "/v1/audio/transcriptions");
    EXPECT_EQ(request->header("authorization"), "Bearer sk-test-key");
    // The boundary is not fixed, so only the start of the header is compared; value_or turns a
    // missing header into a failed check.
    EXPECT_EQ(request->header("content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
    // The order of the parts is fixed as well: model, file, language, prompt. The file part is
    // sent as application/octet-stream in spite of its .wav name.
    ASSERT_EQ(request->parts.size(), 4u);
    EXPECT_EQ(request->parts[0].name, "model");
    EXPECT_EQ(request->parts[0].content, "whisper-1");
    EXPECT_EQ(request->parts[1].name, "file");
    EXPECT_EQ(request->parts[1].filename, "clip.wav");
    EXPECT_EQ(request->parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(request->parts[1].content, std::string("RIFF\0\0\0\0WAVE", 12));
    EXPECT_EQ(request->parts[2].name, "language");
    EXPECT_EQ(request->parts[2].content, "de");
    EXPECT_EQ(request->parts[3].name, "prompt");
}

TEST_F(OpenAiCompatTranscribe, RepliesAndFailures) {
    qvx::testing::write_file(dir_ / "a.wav", "data");
    ProviderConfig c = config();
    c.api_key.clear();

    server_.script(ScriptedReply::json(R"({"text":""})"));
    EXPECT_EQ(provider_.transcribe(dir_ / "a.wav", c).value(), "");
    EXPECT_FALSE(server_.last_request()->header("authorization"));
    // With no language or prompt set, those parts are left out entirely rather than sent empty,
    // which leaves model and file.
    ASSERT_EQ(server_.last_request()->parts.size(), 2u);

    // Valid JSON without a "text" key is an error, unlike the empty "text" above, which is a
    // successful transcription of nothing.
    server_.script(ScriptedReply::json(R"({"words":[]})"));
    EXPECT_EQ(provider_.transcribe(dir_ / "a.wav", c).error().message.rfind("Stream processing error: ", 0), 0u);

    // The body is not JSON, so there is no error message to extract: the standard phrase for 502,
    // Bad Gateway, takes its place and the raw body follows as details after the advice.
    server_.script(ScriptedReply::json("busy", 502));
    auto unavailable = provider_.transcribe(dir_ / "a.wav", c);
    EXPECT_EQ(unavailable.error().message, "OpenAI API Error (502): \u2066Bad Gateway\u2069\n" + std::string(kServerAdvice) +
                                               "\nDetails: \u2066busy\u2069");
    EXPECT_EQ(unavailable.error().kind, ActionErrorKind::ProviderUnavailable);

    // The count is taken first because this server has already answered three requests; an
    // unreadable file must not add a fourth.
    const auto before = server_.requests().size();
    auto missing = provider_.transcribe(dir_ / "missing.wav", c);
    EXPECT_EQ(missing.error().message.rfind("Failed to read audio data: ", 0), 0u);
    EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
