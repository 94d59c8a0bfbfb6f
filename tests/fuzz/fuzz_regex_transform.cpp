// A local transform with the user's own pattern and replacement over any text: the
// input is pattern, NUL, replacement, NUL, text.
#include "fuzz_support.hpp"
#include "infrastructure/transforms/regex_transform.hpp"

QVX_FUZZ_TARGET(regex_transform) {
    using namespace qvx::infrastructure::transforms;
    auto [pattern, rest] = qvx::fuzz::split_at_nul(qvx::fuzz::as_text(data, size));
    auto [replacement, text] = qvx::fuzz::split_at_nul(rest);
    (void)apply_regex_transform(pattern, replacement, text);
    (void)prepare_regex_replacement(replacement);
    return 0;
}
