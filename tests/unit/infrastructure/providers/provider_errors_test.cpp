/*
 * Checks how HTTP statuses and transport failures become the errors shown to the user. One group
 * gives a status, a body and a service name to the status check and compares the kind and the full
 * text; the other does the same for failures in which no usable answer came back. Secrets must be
 * gone from both, whether they were in a body or in an address. The texts are compared word for
 * word, so these tests hold a guard that sets the English locale.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/providers/provider_errors.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;

// A text kept left to right inside a right-to-left page.
std::string ltr(const std::string& text) { return "\xE2\x81\xA6" + text + "\xE2\x81\xA9"; }

// Expected after the message for the 5xx statuses tested below.
const std::string kServerAdvice =
    "The server failed to answer this request. Try again in a moment; if it keeps failing, check the server or the "
    "service's status page.";
// Expected after the message for 400, 404 and 422. The 418 and 429 cases expect neither advice.
const std::string kRequestAdvice = "Check the address, the model name and the request settings of this connection.";

// A status and the kind of error it must give.
struct StatusCase {
    long status;
    ActionErrorKind kind;
};

// The guard is a member, so it is in place before the test body runs and lasts until the body is
// over.
class ProviderStatus : public ::testing::TestWithParam<StatusCase> {
    qvx::test::EnglishLocaleGuard english_;
};

TEST_P(ProviderStatus, ClassifiesFailures) {
    auto error = check_provider_status(GetParam().status, "oops", "OpenAI");
    // A success gives no error, so the result is checked before it is dereferenced.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, GetParam().kind);
    // A refused key is marked by a fixed detail, which lets code tell it from other errors of the
    // same kind; other statuses carry no detail.
    const bool refused = GetParam().status == 401 || GetParam().status == 403;
    EXPECT_EQ(error->detail, refused ? std::optional<std::string>(kKeyRefusedDetail) : std::nullopt);
    // No provider id was passed in, so none may appear.
    EXPECT_FALSE(error->provider_id);
}

// The edges of the server range are 500 and 599; 600 falls outside it, as does a redirect. 408 is
// a 4xx status that still counts as unavailable, while 429 does not.
INSTANTIATE_TEST_SUITE_P(Table, ProviderStatus,
                         ::testing::Values(StatusCase{503, ActionErrorKind::ProviderUnavailable},
                                           StatusCase{500, ActionErrorKind::ProviderUnavailable},
                                           StatusCase{599, ActionErrorKind::ProviderUnavailable},
                                           StatusCase{408, ActionErrorKind::ProviderUnavailable},
                                           StatusCase{429, ActionErrorKind::ProviderError},
                                           StatusCase{401, ActionErrorKind::ProviderError},
                                           StatusCase{403, ActionErrorKind::ProviderError},
                                           StatusCase{302, ActionErrorKind::ProviderError},
                                           StatusCase{600, ActionErrorKind::ProviderError}));

// The connection's name, the provider's own message, what to do; the raw body only when it
// said nothing readable, and then as one detail line.
TEST(ProviderStatusText, NamesTheConnectionTakesTheBodysMessageAndSaysWhatToDo) {
    qvx::test::EnglishLocaleGuard english;
    // The message is the complete text, including line breaks and the marks around the quoted
    // part.
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    // The provider's message is found in error.message, in error as a string, in detail as a
    // string, or in the msg of a detail list, and its line breaks and runs of spaces become one
    // space. Without one, the standard phrase for the status stands in and the body moves to a
    // Details line, unless it is empty. 418 has no phrase here, so its number is used. For 401 and
    // 403 the key advice comes first, and what the provider said follows as details.
    const std::vector<Case> cases{
        {404, R"({"error":{"message":"model 'm1' not found","type":"invalid_request_error"}})",
         "Local box API Error (404): " + ltr("model 'm1' not found") + "\n" + kRequestAdvice},
        {500, R"({"detail":"CUDA out of\n  memory"})",
         "Local box API Error (500): " + ltr("CUDA out of memory") + "\n" + kServerAdvice},
        {422, R"({"detail":[{"loc":["body","model"],"msg":"field required"}]})",
         "Local box API Error (422): " + ltr("field required") + "\n" + kRequestAdvice},
        {400, R"({"error":"nope"})", "Local box API Error (400): " + ltr("nope") + "\n" + kRequestAdvice},
        {502, "<html>\n<b>bad gateway</b></html>",
         "Local box API Error (502): " + ltr("Bad Gateway") + "\n" + kServerAdvice + "\nDetails: " +
             ltr("<html> <b>bad gateway</b></html>")},
        {500, "", "Local box API Error (500): " + ltr("Internal Server Error") + "\n" + kServerAdvice},
        {418, "{}", "Local box API Error (418): " + ltr("HTTP 418") + "\nDetails: " + ltr("{}")},
        {401, R"({"error":{"message":"Incorrect API key provided"}})",
         "Local box refused the API key (HTTP 401) \xE2\x80\x94 check the key in this connection's settings.\nDetails: " +
             ltr("Incorrect API key provided")},
        {403, "denied", "Local box refused the API key (HTTP 403) \xE2\x80\x94 check the key in this connection's "
                        "settings.\nDetails: " + ltr("denied")},
    };
    for (const auto& c : cases) {
        auto error = check_provider_status(c.status, c.body, "Local box");
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(error->message, c.message) << c.body;
    }
}

TEST(ProviderStatusText, TheNameIsTheConnectionsOwnWhenItHasOne) {
    domain::ProviderConfig config;
    EXPECT_EQ(service_name(config, "OpenAI"), "OpenAI");
    // A name made of spaces counts as no name, so the fallback is used again.
    config.connection_name = "  ";
    EXPECT_EQ(service_name(config, "OpenAI"), "OpenAI");
    config.connection_name = "LM box";
    EXPECT_EQ(service_name(config, "OpenAI"), "LM box");
}

TEST(ProviderStatusText, TheRawBodyIsCutOnACharacterAndRedacted) {
    qvx::test::EnglishLocaleGuard english;
    // Both ends of the success range give no error, even with an empty body.
    EXPECT_FALSE(check_provider_status(200, "", "OpenAI"));
    EXPECT_FALSE(check_provider_status(299, "", "OpenAI"));
    // The token comes first and the 600 letters after it, so cutting the body short would still
    // leave the token visible; it takes redaction to remove it.
    const std::string body = "Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789 " + std::string(600, 'x');
    auto error = check_provider_status(400, body, "Mistral", std::string("mistral"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->provider_id, "mistral");
    EXPECT_EQ(error->message.find("sk-abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(error->message.find("[REDACTED]"), std::string::npos);
    // Characters, not bytes: 600 two-byte characters keep 200 of them, then an ellipsis.
    std::string wide;
    // This character takes two bytes in UTF-8, so 200 of them are the first 400 bytes. A cut that
    // counted bytes could split one in half and leave invalid text.
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    const std::string message = check_provider_status(400, wide, "X")->message;
    EXPECT_NE(message.find("\nDetails: " + ltr(wide.substr(0, 400) + "\xE2\x80\xA6")), std::string::npos) << message;
    // A secret inside the provider's own message is redacted too.
    const auto said = check_provider_status(400, R"({"error":{"message":"bad key Bearer sk-abcdefghijklmnopqrstuvwxyz0123"}})", "X");
    EXPECT_EQ(said->message.find("sk-abcdefghijklmnopqrstuvwxyz"), std::string::npos) << said->message;
}

TEST(ProviderStatusText, RateLimitCarriesRetryAfter) {
    qvx::test::EnglishLocaleGuard english;
    // The wait time follows the phrase on the same line, ahead of the details.
    EXPECT_EQ(check_provider_status(429, "slow down", "OpenAI", std::nullopt, std::string("20"))->message,
              "OpenAI API Error (429): " + ltr("Too Many Requests") + " Retry-After: 20\nDetails: " + ltr("slow down"));
    // The same header value is left out for a status other than 429.
    EXPECT_EQ(check_provider_status(503, "busy", "OpenAI", std::nullopt, std::string("20"))->message,
              "OpenAI API Error (503): " + ltr("Service Unavailable") + "\n" + kServerAdvice + "\nDetails: " + ltr("busy"));
}

// A transport failure, the kind of error it must give and its full text.
struct TransportCase {
    TransportErrorKind kind;
    ActionErrorKind expected_kind;
    const char* message;
};

// The guard keeps the texts in English for the whole test body.
class TransportFailure : public ::testing::TestWithParam<TransportCase> {
    qvx::test::EnglishLocaleGuard english_;
};

TEST_P(TransportFailure, IsWordedForTheUser) {
    TransportError error{GetParam().kind, "boom", std::string("https://u:p@h.example/v1?key=sk-1#f")};
    strip_url_credentials(error);
    const auto provider_error = provider_transport_error(error);
    EXPECT_EQ(provider_error.kind, GetParam().expected_kind);
    EXPECT_EQ(provider_error.message, GetParam().message);
}

// Timeout, refused connection and cancelling have texts of their own, without the low-level
// message or the address. The other kinds quote both. Other is the one row here that counts as a
// provider error instead of an unavailable provider.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportFailure,
    ::testing::Values(
        TransportCase{TransportErrorKind::Timeout, ActionErrorKind::ProviderUnavailable,
                      "Request timed out \xE2\x80\x94 the server took too long to respond. For local models, the first "
                      "request may be slow while the model loads into memory."},
        TransportCase{TransportErrorKind::Connect, ActionErrorKind::ProviderUnavailable,
                      "Connection refused \xE2\x80\x94 is the server running?"},
        TransportCase{TransportErrorKind::Receive, ActionErrorKind::ProviderUnavailable,
                      "Stream processing error: boom for url (https://h.example/v1)"},
        TransportCase{TransportErrorKind::Send, ActionErrorKind::ProviderUnavailable,
                      "Stream processing error: boom for url (https://h.example/v1)"},
        TransportCase{TransportErrorKind::Other, ActionErrorKind::ProviderError,
                      "Stream processing error: boom for url (https://h.example/v1)"},
        TransportCase{TransportErrorKind::Cancelled, ActionErrorKind::Cancelled, "Processing cancelled."}));

TEST(TransportFailureText, AnEmptyReplySaysWhoClosedTheConnectionAndWhatToCheck) {
    qvx::test::EnglishLocaleGuard english;
    // The kind is Receive, as in one row of the table above, but this message gets its own wording
    // in place of the general stream error.
    TransportError error{TransportErrorKind::Receive, "Empty reply from server", std::string("http://127.0.0.1:8080/v1")};
    const auto named = provider_transport_error(error, std::nullopt, "Local box");
    EXPECT_EQ(named.kind, ActionErrorKind::ProviderUnavailable);
    EXPECT_EQ(named.message,
              "Local box closed the connection without answering. Check that the server is running and that this "
              "connection's address points to it.\nDetails: " +
                  ltr("Empty reply from server for url (http://127.0.0.1:8080/v1)"));
    // Without a service name the sentence starts with the server. Searching backwards from
    // position 0 can match just at the start, so this tests the beginning of the text.
    EXPECT_EQ(provider_transport_error(error).message.rfind("The server closed the connection", 0), 0u);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
