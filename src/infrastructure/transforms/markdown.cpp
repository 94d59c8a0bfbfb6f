/*
 * Rewrites HTML on a single string, one pattern pass after another, each pass taking the result of
 * the one before. The order carries the meaning: passes that read tags run first, then whatever
 * tags are left are stripped, and entities are decoded after that, so a decoded "<" is not
 * mistaken for the start of a tag. The last steps shorten runs of blank lines and trim the ends.
 */
#include "infrastructure/transforms/markdown.hpp"

#include <functional>
#include <vector>

#include "core/regex.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::infrastructure::transforms {

namespace {

using Replace = std::function<std::string(const Regex::Match&)>;

std::string group(const Regex::Match& m, std::size_t i) { return std::string(m.group(i).value_or("")); }
std::string trimmed_group(const Regex::Match& m, std::size_t i) { return catalogs::trim_unicode(m.group(i).value_or("")); }

Replace literal(std::string text) {
    return [text = std::move(text)](const Regex::Match&) { return text; };
}

// A pattern that does not compile, or a replacement run that fails, gives the text back as it came
// in, so one failed pass does not lose the document.
std::string apply(std::string text, std::string_view pattern, const Replace& replace) {
    auto regex = Regex::compile(pattern);
    if (!regex) return text;
    auto replaced = regex->replace_all_with(text, replace);
    return replaced ? std::move(*replaced) : text;
}

}  // namespace

std::string html_to_markdown(std::string_view html) {
    std::string text(html);
    text = apply(std::move(text), "(?is)<script[^>]*>.*?</script>", literal(""));
    text = apply(std::move(text), "(?is)<style[^>]*>.*?</style>", literal(""));
    // Level n gives n hash marks: "<h2 id=x> Title </h2>" becomes "## Title" with a line feed on
    // both sides.
    for (int n = 6; n >= 1; --n) {
        const std::string pattern = "(?is)<h" + std::to_string(n) + "[^>]*>(.*?)</h" + std::to_string(n) + ">";
        text = apply(std::move(text), pattern, [n](const Regex::Match& m) {
            return "\n" + std::string(static_cast<std::size_t>(n), '#') + " " + trimmed_group(m, 1) + "\n";
        });
    }
    auto wrap = [](std::string mark) {
        return [mark = std::move(mark)](const Regex::Match& m) { return mark + group(m, 1) + mark; };
    };
    // The short tags are matched without attributes, so "<b>" does not also catch "<br>" or
    // "<body>".
    text = apply(std::move(text), "(?is)<strong>(.*?)</strong>", wrap("**"));
    text = apply(std::move(text), "(?is)<b>(.*?)</b>", wrap("**"));
    text = apply(std::move(text), "(?is)<em>(.*?)</em>", wrap("*"));
    text = apply(std::move(text), "(?is)<i>(.*?)</i>", wrap("*"));
    text = apply(std::move(text), "(?is)<code>(.*?)</code>", wrap("`"));
    text = apply(std::move(text), "(?is)<pre[^>]*>(.*?)</pre>",
                 [](const Regex::Match& m) { return "\n```\n" + group(m, 1) + "\n```\n"; });
    // Group 1 is the address and group 2 the label, so they swap places: <a href="u">t</a> becomes
    // [t](u).
    text = apply(std::move(text), R"re((?is)<a[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re",
                 [](const Regex::Match& m) { return "[" + group(m, 2) + "](" + group(m, 1) + ")"; });
    text = apply(std::move(text), R"re((?is)<img[^>]*src="([^"]*)"[^>]*alt="([^"]*)"[^>]*/?\s*>)re",
                 [](const Regex::Match& m) { return "![" + group(m, 2) + "](" + group(m, 1) + ")"; });
    text = apply(std::move(text), "(?is)<li[^>]*>(.*?)</li>",
                 [](const Regex::Match& m) { return "- " + trimmed_group(m, 1) + "\n"; });
    // Has to follow the pre pass, because "<p[^>]*>" would also match an opening "<pre>".
    text = apply(std::move(text), "(?is)<p[^>]*>(.*?)</p>",
                 [](const Regex::Match& m) { return "\n" + trimmed_group(m, 1) + "\n"; });
    text = apply(std::move(text), R"re((?i)<br\s*/?>)re", literal("\n"));
    text = apply(std::move(text), R"re((?i)<hr\s*/?>)re", literal("\n---\n"));
    text = apply(std::move(text), "<[^>]+>", literal(""));
    const std::vector<std::pair<std::string_view, std::string_view>> entities = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
    for (const auto& [from, to] : entities) text = locale::fill_placeholder(text, from, to);
    // Neighbouring blocks each bring their own line feeds: "</p>", a line feed and "<p>" give
    // three in a row, which become two, that is one blank line.
    text = apply(std::move(text), "\n{3,}", literal("\n\n"));
    return catalogs::trim_unicode(text);
}

}  // namespace qvx::infrastructure::transforms
