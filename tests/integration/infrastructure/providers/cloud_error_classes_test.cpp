// Every chat adapter of a cloud service reports the same error classes the same way.
#include <gtest/gtest.h>

#include <functional>

#include "infrastructure/providers/anthropic.hpp"
#include "infrastructure/providers/google_gemini.hpp"
#include "infrastructure/providers/mistral.hpp"
#include "infrastructure/providers/perplexity.hpp"
#include "integration/infrastructure/providers/cloud_fixture.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using qvx::testing::CloudFixture;
using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;
using qvx::testing::user_says;

// Runs one body of error checks against four chat adapters, so that a difference between them
// shows up as a failing instance. families() supplies the names, path and factory of an adapter,
// googletest passes one entry to a test run, and the factory builds the provider with options that
// trust the fixture's server. The steps share that provider and server: statuses first, then a
// non-JSON body, an oversized one and a closed port. The request count after the status loop
// depends on that order.
struct Family {
    std::string name;     // display name in status errors
    std::string id;       // provider id carried by every error
    std::string path;     // endpoint path given to the adapter
    std::function<domain::AiProviderPtr(HttpClientOptions)> make;
    std::optional<std::string> not_json_error;  // nullopt: a non-JSON 200 is an empty answer
};

// Holds factories instead of finished providers, because the certificate to trust is known once
// the test's own server is running. The entries also differ in what a non-JSON 200 gives: three
// name an error, Anthropic has nullopt.
std::vector<Family> families() {
    return {
        {"Mistral", "mistral", "/v1/chat/completions",
         [](HttpClientOptions o) { return std::make_unique<MistralProvider>(std::move(o)); },
         "Mistral returned empty response"},
        {"Perplexity", "perplexity", "/chat/completions",
         [](HttpClientOptions o) { return std::make_unique<PerplexityProvider>(std::move(o)); },
         "Perplexity returned empty response"},
        {"Anthropic", "anthropic", "/v1/messages",
         [](HttpClientOptions o) { return std::make_unique<AnthropicProvider>(std::move(o)); }, std::nullopt},
        {"Google Gemini", "google", "/v1beta",
         [](HttpClientOptions o) { return std::make_unique<GeminiProvider>(std::move(o)); },
         "Google Gemini: response contained no text content"},
    };
}

class CloudErrorClasses : public ::testing::TestWithParam<Family> {};

TEST_P(CloudErrorClasses, StatusesBodiesAndTransport) {
    const Family& family = GetParam();
    CloudFixture f;
    auto provider = family.make(f.tls());
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        ActionErrorKind kind;
        std::string suffix;
    };
    const std::string body = R"({"error":"key sk-abcdefghijklmnopqrstuvwx is bad"})";
    // 401 and 403 get the wording about a refused key, 404 and 429 the general one, and 503
    // differs in kind as well. An empty suffix matches any message, so ends_with has weight for
    // 429 alone, where the Retry-After header must reach the text.
    for (const auto& c : std::vector<Case>{{401, {}, ActionErrorKind::ProviderError, ""},
                                           {403, {}, ActionErrorKind::ProviderError, ""},
                                           {404, {}, ActionErrorKind::ProviderError, ""},
                                           {429, {{"Retry-After", "7"}}, ActionErrorKind::ProviderError, " Retry-After: 7"},
                                           {503, {}, ActionErrorKind::ProviderUnavailable, ""}}) {
        auto reply = ScriptedReply::json(body, c.status);
        reply.headers = c.headers;
        f.server.script(reply);
        auto result = provider->chat(user_says("x"), f.config(family.path));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().kind, c.kind) << c.status;
        EXPECT_EQ(result.error().provider_id, family.id);
        // For Mistral, 401 gives "Mistral refused the API key (HTTP 401)" and 404 gives "Mistral
        // API Error (404): ", after which the text is left open.
        const std::string head = c.status == 401 || c.status == 403
                                     ? family.name + " refused the API key (HTTP " + std::to_string(c.status) + ")"
                                     : family.name + " API Error (" + std::to_string(c.status) + "): ";
        EXPECT_EQ(result.error().message.rfind(head, 0), 0u) << result.error().message;
        // The key quoted by the service is redacted before it reaches the message.
        EXPECT_EQ(result.error().message.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with(c.suffix)) << result.error().message;
    }
    EXPECT_EQ(f.server.requests().size(), 5u);  // no retries

    f.server.script(ScriptedReply::json("<html>gateway</html>"));
    auto not_json = provider->chat(user_says("x"), f.config(family.path));
    if (family.not_json_error) {
        ASSERT_FALSE(not_json);
        EXPECT_EQ(not_json.error().message, *family.not_json_error);
    } else {
        ASSERT_TRUE(not_json);
        EXPECT_EQ(not_json->text, "");
    }

    // 10 * 1024 * 1024 + 1 is 10485761 bytes, one past the limit. Blanks alone are not valid JSON
    // either, yet the size error is the one expected.
    f.server.script(ScriptedReply::json(std::string(10 * 1024 * 1024 + 1, ' ')));
    auto oversized = provider->chat(user_says("x"), f.config(family.path));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().message, "Response exceeded maximum size (10MB)");
    EXPECT_EQ(oversized.error().provider_id, family.id);

    domain::ProviderConfig closed = f.config(family.path);
    // The copied config keeps its model and key; the endpoint moves to a port where nothing
    // listens, which must give the unavailable kind and not a general provider error.
    closed.endpoint = "https://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + family.path;
    auto refused = provider->chat(user_says("x"), closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ActionErrorKind::ProviderUnavailable);
    EXPECT_EQ(refused.error().message, "Connection refused \xE2\x80\x94 is the server running?");
    EXPECT_EQ(refused.error().provider_id, family.id);
}

// The id becomes the last part of the test name, such as mistral. googletest wants unique names of
// letters, digits and underscores there, so the display name "Google Gemini" with its blank would
// not do.
INSTANTIATE_TEST_SUITE_P(Adapters, CloudErrorClasses, ::testing::ValuesIn(families()),
                         [](const auto& info) { return info.param.id; });

}  // namespace
}  // namespace qvx::infrastructure::providers
