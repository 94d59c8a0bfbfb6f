#pragma once
// Thin PCRE2 wrapper: UTF + UCP, bounded match and depth limits.
#include <cstddef>
#include <functional>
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
        // Heap used by one match, in KiB (0: the library's default).
        unsigned heap_limit_kib = 0;
        // ^ and $ also see "\r" and "\r\n" as line ends, never between "\r" and "\n".
        bool crlf_newlines = false;
        // Nesting of parentheses allowed at compile time (0: the library's default).
        unsigned parens_nest_limit = 0;
        // Largest compiled program in bytes (0: no limit of our own).
        std::size_t max_compiled_bytes = 0;
    };

    // One match: group 0 is the whole match; groups that did not take part are none.
    class Match {
    public:
        std::optional<std::string_view> group(std::size_t index) const;
        // The group of that name; none when it did not take part or does not exist.
        std::optional<std::string_view> named(std::string_view name) const;

    private:
        friend class Regex;
        const void* code_ = nullptr;
        const std::size_t* ovector_ = nullptr;
        std::size_t pairs_ = 0;
        std::string_view subject_;
    };

    static Result<Regex> compile(std::string_view pattern);
    static Result<Regex> compile(std::string_view pattern, const Options& options);

    // Replace every non-overlapping match with `replacement` (taken literally).
    // On a matching error (limits hit) the text so far is returned unchanged.
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    bool search(std::string_view text) const;

    // Every non-overlapping match, left to right, replaced by what `replace` makes of it.
    // An empty match right where the previous match ended is skipped. A matching error
    // (match, depth or heap limit hit) fails with the library's text.
    Result<std::string> replace_all_with(std::string_view text,
                                         const std::function<std::string(const Match&)>& replace) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx
