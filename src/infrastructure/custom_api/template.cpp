/*
 * Fills the templates of custom API steps from the run's variables and prepares the header preview
 * and chat lines around them. Both renderers decide blocks first and replace placeholders second,
 * so a placeholder inside a kept block is still filled, while an inserted value can no longer open
 * a block. The URL renderer adds a third pass: run-time values wait behind control-character marks
 * until the scheme and host have been checked, and are percent-encoded after that. Calls share no
 * state but the two compiled patterns.
 */
#include "infrastructure/custom_api/template.hpp"

#include <algorithm>
#include <cctype>

#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::infrastructure::custom_api {

namespace {

// Group 1 is the variable name, group 2 the body. The body matches lazily and across line breaks,
// so it ends at the first {{/if}} and blocks do not nest: in "{{#if a}}x{{#if b}}y{{/if}}" the
// body is "x{{#if b}}y". The pattern is compiled once, on first use, and the dereference relies on
// it being valid.
const Regex& conditional_pattern() {
    static const Regex re = *Regex::compile(R"(\{\{#if\s+(\w[\w.]*)\}\}([\s\S]*?)\{\{/if\}\})");
    return re;
}

// A name starts with a word character and may hold dots, as in steps.1.token; spaces inside the
// braces do not match. Leftover "{{#if x}}" and "{{/if}}" marks do not match either, because of
// their "#" and "/", and stay in the text.
const Regex& placeholder_pattern() {
    static const Regex re = *Regex::compile(R"(\{\{(\w[\w.]*)\}\})");
    return re;
}

// The inside of a JSON string: the writer's escaping without the enclosing quotes.
std::string escape_json_content(std::string_view value) {
    // For the value a"b the writer gives "a\"b" with outer quotes, and cutting the first and last
    // character leaves a\"b. The quotes around the placeholder have to stand in the template.
    std::string quoted;
    json::append_quoted(quoted, value);
    return quoted.substr(1, quoted.size() - 2);
}

std::string conditional_pass(std::string_view tmpl, const CustomApiContext& context) {
    // An unknown name counts as empty and drops its block, without the warning a placeholder
    // gives. This pass inserts template text and no variable values.
    auto out = conditional_pattern().replace_all_with(tmpl, [&](const Regex::Match& m) {
        std::string name(*m.group(1));
        auto it = context.find(name);
        const std::string value = it == context.end() ? std::string() : it->second;
        return is_truthy_template_value(value) ? std::string(m.group(2).value_or("")) : std::string();
    });
    return out ? std::move(*out) : std::string(tmpl);
}

// Each placeholder is replaced where it stands, once; `fill` gives the inserted text.
Result<std::string> placeholder_pass(std::string_view text, const CustomApiContext& context,
                                     const std::function<std::string(std::string_view value)>& fill) {
    // Counting starts at the full template length and does not subtract the placeholders, so it
    // runs ahead of the real output: "Hi {{n}}" with n = "Bob" counts 8 + 3 = 11 for a result of 6
    // bytes.
    std::size_t size = text.size();
    bool over = false;
    auto out = placeholder_pattern().replace_all_with(text, [&](const Regex::Match& m) {
        std::string name(*m.group(1));
        auto it = context.find(name);
        if (it == context.end()) {
            log::warn("[CustomAPI] Variable '{}' not found in context, using empty string", name);
            return std::string();
        }
        // Past the limit the remaining placeholders render empty, which ends the copying; the
        // partial text is dropped for the error below.
        if (over) return std::string();
        std::string value = fill(it->second);
        size += value.size();
        over = size > kMaxRenderedTemplateBytes;
        return value;
    });
    if (over)
        return fail("rendered template is larger than the limit of " + std::to_string(kMaxRenderedTemplateBytes) +
                    " bytes");
    return out ? std::move(*out) : std::string(text);
}

}  // namespace

Result<std::string> render_template(std::string_view tmpl, const CustomApiContext& context, bool json_escape) {
    if (tmpl.empty()) return std::string();
    std::string first = conditional_pass(tmpl, context);
    return placeholder_pass(first, context, [&](std::string_view value) {
        return json_escape ? escape_json_content(value) : std::string(value);
    });
}

// The comparison is exact: "False", "0.0" and a single space are all true.
bool is_truthy_template_value(std::string_view value) {
    return !(value.empty() || value == "0" || value == "null" || value == "false");
}

namespace {

// Marks of the URL's first rendering: a run-time value (by its index) and a block whose
// condition is a run-time value. Control characters never belong in a URL, so none of
// them can come from the template or a configured value unnoticed.
constexpr char kRuntimeValueStart = '\x01';
constexpr char kRuntimeValueEnd = '\x02';
constexpr char kRuntimeBlockStart = '\x03';
constexpr char kRuntimeBlockEnd = '\x04';

// Run on the template and the configured values before marks are written, so that a mark found
// later can only be the renderer's own.
bool holds_url_marks(std::string_view text) {
    return text.find_first_of(std::string_view("\x01\x02\x03\x04", 4)) != std::string_view::npos;
}

// The scheme and authority: everything before the first "/", "?" or "#" after "://"
// (the whole text when there is no "://").
std::size_t url_head_length(std::string_view s) {
    std::size_t p = s.find("://");
    if (p == std::string_view::npos) return s.size();
    return std::min(s.size(), s.find_first_of("/?#", p + 3));
}

}  // namespace

Result<std::string> render_url_template(std::string_view tmpl, const CustomApiContext& context) {
    return render_url_template(tmpl, context, {});
}

Result<std::string> render_url_template(std::string_view tmpl, const CustomApiContext& context,
                                        const std::set<std::string>& configured) {
    const auto is_configured = [&](const std::string& name) { return configured.count(name) > 0; };
    if (holds_url_marks(tmpl)) return fail(std::string("URL template holds control characters"));
    // Configured values are inserted raw, so a mark inside one would be taken for a held-back
    // value. Run-time values need no such check: they are stored aside and do not enter the marked
    // text.
    for (const auto& name : configured) {
        auto it = context.find(name);
        if (it != context.end() && holds_url_marks(it->second))
            return fail("URL variable '" + name + "' holds control characters");
    }
    // Blocks: one whose condition the user configured is plain template text; one that
    // depends on a run-time value is marked, so it cannot decide the scheme or host.
    auto blocks = conditional_pattern().replace_all_with(tmpl, [&](const Regex::Match& m) {
        std::string name(*m.group(1));
        auto it = context.find(name);
        const std::string value = it == context.end() ? std::string() : it->second;
        std::string body = is_truthy_template_value(value) ? std::string(m.group(2).value_or("")) : std::string();
        if (is_configured(name)) return body;
        // The marks are written even when the body is dropped, so a run-time condition in the host
        // is refused whether it holds or not.
        return kRuntimeBlockStart + body + kRuntimeBlockEnd;
    });
    const std::string first = blocks ? std::move(*blocks) : std::string(tmpl);

    // Configured values go in as written (they may give the scheme, host, port and
    // path); a run-time value is held back behind its mark for now.
    std::vector<std::string> runtime_values;
    std::string text;
    {
        auto pass = placeholder_pattern().replace_all_with(first, [&](const Regex::Match& m) {
            std::string name(*m.group(1));
            auto it = context.find(name);
            if (it == context.end())
                log::warn("[CustomAPI] Variable '{}' not found in context, using empty string", name);
            const std::string value = it == context.end() ? std::string() : it->second;
            if (is_configured(name)) return value;
            // A missing value is marked too: left empty in the host it would change which host is asked.
            runtime_values.push_back(value);
            // The mark carries the value's index: the first run-time placeholder becomes \x01,
            // "0", \x02. A name used twice is stored twice, under two indexes.
            return kRuntimeValueStart + std::to_string(runtime_values.size() - 1) + kRuntimeValueEnd;
        });
        text = pass ? std::move(*pass) : first;
    }
    // The head is measured after configured values went in, since they may supply the "://"
    // themselves. Without "://" the whole text is the head, and a run-time value anywhere in it is
    // refused.
    const std::string_view head(text.data(), url_head_length(text));
    if (head.find(kRuntimeValueStart) != std::string_view::npos ||
        head.find(kRuntimeBlockStart) != std::string_view::npos ||
        head.find(kRuntimeBlockEnd) != std::string_view::npos)
        return fail(std::string("URL template places a variable in the scheme or host"));

    // "/", "?", "&", "=" and "#" inside a run-time value never become URL structure.
    std::string out;
    out.reserve(text.size());
    // Block marks are dropped, value marks are swapped for the encoded value and other bytes are
    // copied. With "a&b" as value 0, "?q=" plus its mark becomes "?q=a%26b".
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == kRuntimeBlockStart || c == kRuntimeBlockEnd) {
            ++i;
        } else if (c == kRuntimeValueStart) {
            // The end mark is there to be found: marks are written in pairs, and the checks above
            // keep foreign ones out.
            const std::size_t close = text.find(kRuntimeValueEnd, i);
            out += providers::percent_encode(runtime_values[std::stoul(text.substr(i + 1, close - i - 1))]);
            i = close + 1;
        } else {
            out.push_back(c);
            ++i;
        }
        // Checked after each step, so the output passes the limit by one encoded value at most
        // before the call fails.
        if (out.size() > kMaxRenderedTemplateBytes)
            return fail("rendered template is larger than the limit of " + std::to_string(kMaxRenderedTemplateBytes) +
                        " bytes");
    }
    return out;
}

bool is_not_content_type_header(bool skip_content_type, const CustomApiKeyValue& header) {
    if (!skip_content_type) return true;
    // Trimming and lowercasing work on a view and on single characters, so the header's key stays
    // as configured. The casts matter because the <cctype> functions are undefined for negative
    // char values.
    std::string_view key = header.key;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    constexpr std::string_view kContentType = "content-type";
    if (key.size() != kContentType.size()) return true;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(key[i])) != kContentType[i]) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> redact_secret_fields(const std::vector<CustomApiKeyValue>& headers,
                                                                      const CustomApiContext& context,
                                                                      bool skip_content_type) {
    // Matched anywhere in the lowercased name: "Authorization" and "X-Auth-Token" both contain
    // "auth". New marks have to be written in lower case.
    static constexpr std::string_view kSecretMarks[] = {"auth", "api-key", "api_key", "secret", "token", "credential"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : headers) {
        if (!is_not_content_type_header(skip_content_type, h)) continue;
        std::string lower;
        for (char c : h.key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool secret = std::any_of(std::begin(kSecretMarks), std::end(kSecretMarks),
                                  [&](std::string_view m) { return lower.find(m) != std::string::npos; });
        if (secret) {
            // The value is not rendered at all here, so a credential does not even reach a
            // temporary string.
            out.emplace_back(h.key, "[REDACTED]");
        } else {
            // A failed rendering puts its error text in the value's place, so one bad header does
            // not end the preview.
            auto value = render_template(h.value, context, false);
            out.emplace_back(h.key, value ? std::move(*value) : value.error());
        }
    }
    return out;
}

std::vector<std::string> format_chat_transcript_lines(const std::vector<domain::ProviderMessage>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        // Message order is kept, and a message with line breaks still gives one entry.
        if (m.role == "user") lines.push_back("User: " + m.content);
        else if (m.role == "assistant") lines.push_back("Assistant: " + m.content);
    }
    return lines;
}

}  // namespace qvx::infrastructure::custom_api
