#pragma once
// Helpers for the locale tests.

namespace qvx::test {

// Makes English the active language on construction and again on destruction.
class EnglishLocaleGuard {
public:
    EnglishLocaleGuard();
    ~EnglishLocaleGuard();
    EnglishLocaleGuard(const EnglishLocaleGuard&) = delete;
    EnglishLocaleGuard& operator=(const EnglishLocaleGuard&) = delete;
};

}  // namespace qvx::test
