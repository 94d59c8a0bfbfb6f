#include <gtest/gtest.h>

#include "core/redact.hpp"

namespace qvx {
namespace {

struct RedactCase {
    const char* input;
    const char* expected;
};

class RedactSecrets : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecrets, ReplacesEveryPattern) {
    EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactSecrets,
    ::testing::Values(
        RedactCase{"key sk-abcdefghijklmnopqrstuvwxyz done", "key [REDACTED] done"},
        RedactCase{"sk-proj-abcdefghij_klmnopqrstu-vw", "[REDACTED]"},
        RedactCase{"sk-svcacct-ABCDEFGHIJKLMNOPQRSTUV", "[REDACTED]"},
        RedactCase{"sk-or-v1-abcdefghijklmnopqrstuv", "[REDACTED]"},
        RedactCase{"sk-ant-api03-abcdefghijklmnopqrstuv", "[REDACTED]"},
        RedactCase{"x sk_abcdefghijklmnopqrstuv", "x [REDACTED]"},
        RedactCase{"pplx-abcdefghijklmnopqrstuv", "[REDACTED]"},
        RedactCase{"token hf_abcdefghijklmnopqrstuv", "token [REDACTED]"},
        RedactCase{"AIzaSyA1234567890abcdefghijklmnopqrstuv", "[REDACTED]"},
        RedactCase{"gsk_abcdefghijklmnopqrstuv", "[REDACTED]"},
        RedactCase{"xai-abcdefghijklmnopqrstuv", "[REDACTED]"},
        // A key pattern 1 already replaced stays behind "Bearer ".
        RedactCase{"Bearer sk-abcdefghijklmnopqrstuvwxyz", "Bearer [REDACTED]"},
        RedactCase{"Bearer abc.def-ghi", "[REDACTED]"},
        RedactCase{R"({"access_token": "abc123", "x": 1})", R"({[REDACTED], "x": 1})"},
        // Authorization spans blanks and line breaks up to its last non-blank character.
        RedactCase{"Authorization: Basic xyz\nHost: a\nAccept: b  \n", "[REDACTED]  \n"},
        RedactCase{"api-key: 12345 rest", "[REDACTED] rest"},
        RedactCase{"digest 0123456789abcdef0123456789abcdef end", "digest [REDACTED] end"},
        RedactCase{"digest 0123456789ABCDEF0123456789ABCDEF end", "digest 0123456789ABCDEF0123456789ABCDEF end"},
        RedactCase{"jwt eyJhbGciOi.eyJzdWIiOi.sig_part-1", "jwt [REDACTED]"},
        RedactCase{"short sk-abc and plain text", "short sk-abc and plain text"},
        RedactCase{"ünïcödé text stays", "ünïcödé text stays"}));

}  // namespace
}  // namespace qvx
