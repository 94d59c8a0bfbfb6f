/*
 * Runs one search and replace with a user's pattern and reports the result as a value: the new
 * text, the engine's error or a refusal. The pattern is measured, then compiled under limits. The
 * replacement is first rewritten by prepare_regex_replacement into a form without ambiguous
 * references, and expand reads that form anew for each match. Text with pure CRLF line ends is
 * matched with bare line feeds and converted back, unless the pattern or the replacement mentions
 * "\r".
 */
#include "infrastructure/transforms/regex_transform.hpp"

#include <cctype>

#include "core/regex.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::transforms {

namespace {

// Limits on user patterns. The matching limits make a runaway pattern (nested
// quantifiers on a long miss) fail with the engine's error instead of stalling the run.
constexpr std::size_t kMaxCompiledBytes = 1 << 20;
constexpr unsigned kParensNestLimit = 10000;
constexpr unsigned kMatchLimit = 1'000'000;
constexpr unsigned kDepthLimit = 10'000;
constexpr unsigned kHeapLimitKib = 1024;

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx), so a
// two-byte "é" counts as one and the pattern limit is in characters, not bytes.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Expands "$$", "${name}", "$name" (letters, digits, "_"; all digits: a group number).
// A group that did not take part, or does not exist, gives the empty text; a "$" that
// starts no reference stays as it is.
std::string expand(std::string_view replacement, const Regex::Match& match) {
    std::string out;
    auto group_text = [&](std::string_view name) -> std::string_view {
        bool digits = !name.empty();
        for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits) {
            std::size_t index = 0;
            for (char c : name) {
                index = index * 10 + static_cast<std::size_t>(c - '0');
                // Stopping here keeps a long run of digits from overflowing index; such a
                // reference gives the empty text.
                if (index > 65535) return {};
            }
            return match.group(index).value_or(std::string_view());
        }
        return match.named(name).value_or(std::string_view());
    };
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '$' || i + 1 >= replacement.size()) {
            out += c;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out += '$';
            ++i;
        } else if (next == '{') {
            const std::size_t close = replacement.find('}', i + 2);
            // An unclosed "${" copies just the "$"; the loop then goes on with "{" and what
            // follows as ordinary text.
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            out.append(group_text(replacement.substr(i + 2, close - i - 2)));
            // Left on the last character used, since the loop's own ++i steps past it. The branch
            // for bare names does the same with end - 1.
            i = close;
        } else if (is_name_char(next)) {
            std::size_t end = i + 1;
            while (end < replacement.size() && is_name_char(replacement[end])) ++end;
            out.append(group_text(replacement.substr(i + 1, end - i - 1)));
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

// Also true for a text with no line feed at all, so the caller looks for a "\r\n" as well.
bool every_line_feed_after_cr(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
}

}  // namespace

// Two passes: escapes first, then group references. Both characters of an escape are taken
// together, so an escaped backslash followed by "n" ends as a backslash and an "n", not as a line
// feed.
std::string prepare_regex_replacement(std::string_view replacement) {
    std::string escaped;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] != '\\' || i + 1 >= replacement.size()) {
            escaped += replacement[i];
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '\\') escaped += '\\';
        else if (next == 'n') escaped += '\n';
        else if (next == 't') escaped += '\t';
        else {
            // An unknown escape such as "\d" keeps its backslash.
            escaped += '\\';
            escaped += next;
        }
        ++i;
    }
    // "$1st" means group 1 and "st", not a group named "1st".
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // The pair is copied whole so that its second "$" does not start a reference: "$$1st"
        // stays as it is here and expand makes "$1st" of it.
        if (escaped[i] == '$' && i + 1 < escaped.size() && escaped[i + 1] == '$') {
            out += "$$";
            ++i;
            continue;
        }
        if (escaped[i] == '$' && i + 1 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
            std::size_t end = i + 1;
            while (end < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[end]))) ++end;
            // "$12ab" becomes "${12}ab". Digits followed by anything else, or by the end, need no
            // braces, because expand stops reading the name there by itself.
            if (end < escaped.size() && (std::isalpha(static_cast<unsigned char>(escaped[end])) || escaped[end] == '_')) {
                out += "${" + escaped.substr(i + 1, end - i - 1) + "}";
                i = end - 1;
                continue;
            }
        }
        out += escaped[i];
    }
    return out;
}

RegexOutcome apply_regex_transform(std::string_view pattern, std::string_view replacement, std::string_view text) {
    // The "1024" in the message is written out by hand and has to change together with
    // kMaxRegexPatternChars.
    if (code_points(pattern) > kMaxRegexPatternChars) {
        return RegexRefused{locale::fill_placeholder(
            locale::localized_message_text(locale::MessageId::ErrorRegexPatternTooLong), "{max}", "1024")};
    }
    // An empty pattern would match at every position and insert the replacement between all
    // characters, so the text is returned unchanged.
    if (pattern.empty()) return RegexReplaced{std::string(text)};
    Regex::Options options;
    options.multiline = true;
    options.dotall = true;
    options.crlf_newlines = true;
    options.max_compiled_bytes = kMaxCompiledBytes;
    options.parens_nest_limit = kParensNestLimit;
    options.match_limit = kMatchLimit;
    options.depth_limit = kDepthLimit;
    options.heap_limit_kib = kHeapLimitKib;
    auto regex = Regex::compile(pattern, options);
    if (!regex) return RegexInvalid{regex.error()};
    const std::string prepared = prepare_regex_replacement(replacement);
    auto replace = [&](const Regex::Match& m) { return expand(prepared, m); };

    // Conversion is used just when it can be undone: a text that mixes "\n" and "\r\n" would come
    // back with different line ends, and a pattern or replacement that writes "\r" needs to see
    // the real characters.
    const bool round_trip = text.find("\r\n") != std::string_view::npos && every_line_feed_after_cr(text) &&
                            pattern.find("\\r") == std::string_view::npos &&
                            replacement.find("\\r") == std::string_view::npos;
    if (round_trip) {
        auto replaced = regex->replace_all_with(locale::fill_placeholder(text, "\r\n", "\n"), replace);
        if (!replaced) return RegexInvalid{replaced.error()};
        // Line feeds put in by the replacement become "\r\n" too, so the result keeps one kind of
        // line end.
        return RegexReplaced{locale::fill_placeholder(*replaced, "\n", "\r\n")};
    }
    auto replaced = regex->replace_all_with(text, replace);
    if (!replaced) return RegexInvalid{replaced.error()};
    return RegexReplaced{std::move(*replaced)};
}

}  // namespace qvx::infrastructure::transforms
