#include <gtest/gtest.h>

#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/siphash.hpp"

namespace loc = qvx::infrastructure::locale;

TEST(BuiltinLocaleHash, SipHash13OverTheTextAndOneByteFF) {
    struct Case {
        const char* text;
        const char* hash;
    };
    // Short texts end in the last block; the longer ones run through whole 8-byte blocks.
    const Case cases[] = {
        {"abc", "ef09e0f4895a251d"},
        {"hello", "e037876b880b8ed9"},
        {"1234567", "b9a4f30e757fe044"},   // exactly one block with the 0xFF byte
        {"12345678", "40cc4e544a5af2cd"},  // one block and one byte
        {"The quick brown fox jumps over the lazy dog", "8dd2037fb281e249"},
    };
    for (const auto& c : cases) EXPECT_EQ(loc::builtin_locale_hash(c.text), c.hash) << c.text;
}
