#pragma once
// Thin PCRE2 wrapper: UTF + UCP, bounded match and depth limits.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx {

class Regex {
public:
    struct Options {
        bool caseless = false;
        bool multiline = false;
        bool dotall = false;
        unsigned match_limit = 10'000'000;
        unsigned depth_limit = 100'000;
    };

    static Result<Regex> compile(std::string_view pattern);
    static Result<Regex> compile(std::string_view pattern, const Options& options);

    // Replace every non-overlapping match with `replacement` (taken literally).
    // On a matching error (limits hit) the text so far is returned unchanged.
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    bool search(std::string_view text) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx
