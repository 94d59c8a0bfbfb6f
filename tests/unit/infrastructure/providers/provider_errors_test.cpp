#include <gtest/gtest.h>

#include "infrastructure/providers/provider_errors.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;

struct StatusCase {
    long status;
    ActionErrorKind kind;
};

class ProviderStatus : public ::testing::TestWithParam<StatusCase> {
    qvx::test::EnglishLocaleGuard english_;
};

TEST_P(ProviderStatus, ClassifiesFailures) {
    auto error = check_provider_status(GetParam().status, "oops", "OpenAI");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, GetParam().kind);
    const std::string status = std::to_string(GetParam().status);
    // A refused key says so and what to do, the body only as its detail line.
    if (GetParam().status == 401 || GetParam().status == 403) {
        EXPECT_EQ(error->message, "OpenAI refused the API key (HTTP " + status +
                                      ") \xE2\x80\x94 check the key in this connection's settings.\nDetails: oops");
        EXPECT_EQ(error->detail, std::optional<std::string>(kKeyRefusedDetail));
    } else {
        EXPECT_EQ(error->message, "OpenAI API Error (" + status + "): oops");
        EXPECT_FALSE(error->detail);
    }
    EXPECT_FALSE(error->provider_id);
}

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

TEST(ProviderStatusDetail, IsCutTo500CharactersAndRedacted) {
    qvx::test::EnglishLocaleGuard english;
    EXPECT_FALSE(check_provider_status(200, "", "OpenAI"));
    EXPECT_FALSE(check_provider_status(299, "", "OpenAI"));
    const std::string body = "Bearer sk-abcdefghijklmnopqrstuvwxyz0123456789 " + std::string(600, 'x');
    auto error = check_provider_status(400, body, "Mistral", std::string("mistral"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->provider_id, "mistral");
    EXPECT_EQ(error->message.find("sk-abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(error->message.find("[REDACTED]"), std::string::npos);
    EXPECT_LT(error->message.size(), 530u);
    // Characters, not bytes: 600 two-byte characters keep 500 of them.
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(check_provider_status(400, wide, "X")->message, "X API Error (400): " + wide.substr(0, 1000));
}

TEST(ProviderStatusDetail, RateLimitCarriesRetryAfter) {
    qvx::test::EnglishLocaleGuard english;
    EXPECT_EQ(check_provider_status(429, "slow down", "OpenAI", std::nullopt, std::string("20"))->message,
              "OpenAI API Error (429): slow down Retry-After: 20");
    EXPECT_EQ(check_provider_status(503, "busy", "OpenAI", std::nullopt, std::string("20"))->message,
              "OpenAI API Error (503): busy");
}

struct TransportCase {
    TransportErrorKind kind;
    ActionErrorKind expected_kind;
    const char* message;
};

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

}  // namespace
}  // namespace qvx::infrastructure::providers
