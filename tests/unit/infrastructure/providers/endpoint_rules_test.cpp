#include <gtest/gtest.h>

#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::infrastructure::providers {
namespace {

struct HostCase {
    const char* url;
    UrlScheme scheme;
    HostClass host_class;
};

class EndpointHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(EndpointHost, ClassifiesTheParsedHost) {
    const HostVerdict verdict = check_endpoint_host(GetParam().url);
    EXPECT_EQ(verdict.scheme, GetParam().scheme) << GetParam().url;
    if (GetParam().scheme != UrlScheme::Other) EXPECT_EQ(verdict.host_class, GetParam().host_class) << GetParam().url;
}

using S = UrlScheme;
using H = HostClass;
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointHost,
    ::testing::Values(
        HostCase{"http://localhost:11434/v1", S::Http, H::Loopback},
        HostCase{"  HTTP://LocalHost./v1  ", S::Http, H::Loopback},  // trimmed, any case, trailing dot
        HostCase{"http://127.8.9.10/", S::Http, H::Loopback},
        HostCase{"http://2130706433/", S::Http, H::Loopback},        // 127.0.0.1 in decimal
        HostCase{"http://0x7f.1/", S::Http, H::Loopback},            // hex and short form
        HostCase{"http://0177.0.0.1/", S::Http, H::Loopback},        // octal
        HostCase{"http://0.1.2.3/", S::Http, H::Loopback},
        HostCase{"http://[::1]:8080/", S::Http, H::Loopback},
        HostCase{"http://[::]/", S::Http, H::Loopback},
        HostCase{"http://10.1.2.3/", S::Http, H::Private},
        HostCase{"http://172.31.0.1/", S::Http, H::Private},
        HostCase{"http://172.32.0.1/", S::Http, H::Public},
        HostCase{"http://192.168.1.20:8000/", S::Http, H::Private},
        HostCase{"http://169.254.10.1/", S::Http, H::Private},
        HostCase{"http://[fd12::1]/", S::Http, H::Private},
        HostCase{"http://[fe80::1%25eth0]/", S::Http, H::Private},
        HostCase{"http://[::ffff:192.168.0.1]/", S::Http, H::Private},
        HostCase{"http://nas.local/", S::Http, H::Private},
        HostCase{"http://box.lan./", S::Http, H::Private},
        HostCase{"http://printer.home.arpa/", S::Http, H::Private},
        HostCase{"http://169.254.169.254/latest", S::Http, H::Metadata},
        HostCase{"http://2852039166/", S::Http, H::Metadata},         // 169.254.169.254 in decimal
        HostCase{"http://[::ffff:169.254.169.254]/", S::Http, H::Metadata},
        HostCase{"http://[fd00:ec2::254]/", S::Http, H::Metadata},
        HostCase{"https://metadata.google.internal./x", S::Https, H::Metadata},
        HostCase{"http://metadata/computeMetadata", S::Http, H::Metadata},
        HostCase{"https://api.openai.com/v1", S::Https, H::Public},
        HostCase{"http://203.0.113.5/", S::Http, H::Public},
        HostCase{"http://localhost.evil.com/", S::Http, H::Public},
        HostCase{"http://user:pw@localhost/", S::Other, H::Public},   // user information is refused
        HostCase{"http://evil.com@127.0.0.1/", S::Other, H::Public},
        HostCase{"ftp://localhost/", S::Other, H::Public},
        HostCase{"wss://iat-api.xfyun.cn/v2/iat", S::Other, H::Public},
        HostCase{"not a url", S::Other, H::Public},
        HostCase{"http://", S::Other, H::Public}));

struct RuleCase {
    const char* url;
    bool allow_local_http;
    bool passes;
};

class HttpsRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HttpsRule, DecidesWhereAKeyMayGo) {
    auto refused = require_https_endpoint(GetParam().url, GetParam().allow_local_http);
    EXPECT_EQ(!refused.has_value(), GetParam().passes) << GetParam().url;
    if (refused) EXPECT_EQ(refused->kind, domain::ActionErrorKind::AuthMissing);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpsRule,
    ::testing::Values(RuleCase{"https://api.example.com/v1", false, true},
                      RuleCase{"https://192.168.1.5/v1", false, true},
                      RuleCase{"HTTPS://api.example.com/v1", true, false},  // scheme must be written in lower case
                      RuleCase{"http://localhost:1234/v1", true, true},
                      RuleCase{"http://localhost:1234/v1", false, false},
                      RuleCase{"http://127.0.0.1/v1", true, true},
                      RuleCase{"http://192.168.1.20/v1", true, true},
                      RuleCase{"http://studio.local/v1", true, true},
                      RuleCase{"http://[::1]:8080/v1", true, true},
                      RuleCase{"http://203.0.113.5/v1", true, false},
                      RuleCase{"http://169.254.169.254/latest", true, false},
                      RuleCase{"https://169.254.169.254/latest", true, false},
                      RuleCase{"https://[fd00:ec2::254]/", false, false},
                      RuleCase{"https://user:secret@api.example.com/v1", false, false},
                      RuleCase{"http://api.example.com@127.0.0.1/v1", true, false},
                      RuleCase{"wss://iat-api.xfyun.cn/v2/iat", false, false}));

TEST(HttpsRule, MessageShowsTheUrlWithoutSecretsCutTo60Bytes) {
    auto refused = require_https_endpoint("http://203.0.113.5/v1/chat?api_key=sk-secret#frag", true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message,
              "Endpoint URL must use HTTPS (got: http://203.0.113.5/v1/chat). HTTP is only allowed for localhost.");

    // 59 ASCII bytes, then a two-byte character across the 60-byte mark.
    const std::string head = "http://203.0.113.5/" + std::string(40, 'a');
    refused = require_https_endpoint(head + "\xC3\xA9tail", true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "Endpoint URL must use HTTPS (got: " + head + "). HTTP is only allowed for localhost.");

    refused = require_https_endpoint("http://alice:pw@203.0.113.5/x", true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message.find("alice"), std::string::npos);
    EXPECT_EQ(refused->message.find("pw@"), std::string::npos);
}

TEST(GuardedEndpoint, TheParseThatPassedIsTheUrlToSend) {
    auto url = guarded_endpoint("http://0x7f.1:8080/v1/chat/completions?x=1", true);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->text(), "http://127.0.0.1:8080/v1/chat/completions?x=1");
    EXPECT_EQ(url->display(), "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_FALSE(guarded_endpoint("http://2852039166/", true));
}

TEST(UrlForDisplay, DropsQueryFragmentAndUserInformation) {
    EXPECT_EQ(url_for_display("https://u:p@host.example/v1/x?key=abc#top"), "https://host.example/v1/x");
    EXPECT_EQ(url_for_display("bad url://u:p@host/x?key=1"), "bad url://host/x");
}

TEST(QueryFields, AppendsPercentEncodedPairsOfNonBlankFields) {
    using domain::FieldTransport;
    std::string url = "https://h/v1";
    apply_custom_request_fields(url, {{"q", "a b&c", FieldTransport::Query, false},
                                      {"blank", "  ", FieldTransport::Query, false},
                                      {"hdr", "v", FieldTransport::Header, false},
                                      {"n\xC3\xA4me", "x/y~z", FieldTransport::Query, true}});
    EXPECT_EQ(url, "https://h/v1?q=a%20b%26c&n%C3%A4me=x%2Fy~z");
    EXPECT_EQ(encode_path_segment("models/gemini 2.5:x"), "models%2Fgemini%202.5%3Ax");
}

}  // namespace
}  // namespace qvx::infrastructure::providers
