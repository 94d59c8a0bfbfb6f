#pragma once
// The regular-expression replacement of local_transform actions and of the editor's
// preview: multi-line, dot matches line feeds, CRLF-aware line ends, bounded in pattern
// length, compiled size, nesting and (while matching) steps, depth and heap.
#include <string>
#include <string_view>
#include <variant>

namespace qvx::infrastructure::transforms {

inline constexpr std::size_t kMaxRegexPatternChars = 1024;

struct RegexReplaced {
    std::string text;
};
// The pattern does not compile, or matching it hit a limit: the engine's text.
struct RegexInvalid {
    std::string engine_error;
};
// Refused before compiling (pattern too long): a finished message.
struct RegexRefused {
    std::string message;
};
using RegexOutcome = std::variant<RegexReplaced, RegexInvalid, RegexRefused>;

RegexOutcome apply_regex_transform(std::string_view pattern, std::string_view replacement, std::string_view text);

// The replacement's escapes (\\ \n \t) and "$1st"-style references made explicit ("${1}st").
std::string prepare_regex_replacement(std::string_view replacement);

}  // namespace qvx::infrastructure::transforms
