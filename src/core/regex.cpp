#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

namespace qvx {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern) { return compile(pattern, Options{}); }

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotall) flags |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    if (options.crlf_newlines) pcre2_set_newline(compile_context, PCRE2_NEWLINE_ANYCRLF);
    if (options.parens_nest_limit) pcre2_set_parens_nest_limit(compile_context, options.parens_nest_limit);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                     &offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return fail(std::string(reinterpret_cast<char*>(buf)) + " at offset " + std::to_string(offset));
    }
    if (options.max_compiled_bytes) {
        std::size_t size = 0;
        pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
        if (size > options.max_compiled_bytes) {
            pcre2_code_free(code);
            return fail("compiled pattern exceeds the size limit of " + std::to_string(options.max_compiled_bytes) +
                        " bytes");
        }
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl->context, options.match_limit);
    pcre2_set_depth_limit(impl->context, options.depth_limit);
    if (options.heap_limit_kib) pcre2_set_heap_limit(impl->context, options.heap_limit_kib);
    return Regex(std::move(impl));
}

bool Regex::search(std::string_view text) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                         impl_->context);
    pcre2_match_data_free(md);
    return rc >= 0;
}

std::optional<std::string_view> Regex::Match::group(std::size_t index) const {
    if (index >= pairs_) return std::nullopt;
    const std::size_t start = ovector_[2 * index], end = ovector_[2 * index + 1];
    if (start == PCRE2_UNSET || end < start) return std::nullopt;
    return subject_.substr(start, end - start);
}

std::optional<std::string_view> Regex::Match::named(std::string_view name) const {
    std::string key(name);
    int number = pcre2_substring_number_from_name(static_cast<const pcre2_code*>(code_),
                                                  reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    if (number < 0) return std::nullopt;
    return group(static_cast<std::size_t>(number));
}

Result<std::string> Regex::replace_all_with(std::string_view text,
                                            const std::function<std::string(const Match&)>& replace) const {
    std::string out;
    out.reserve(text.size());
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    auto next_char = [&](PCRE2_SIZE at) {
        PCRE2_SIZE next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        return next;
    };
    PCRE2_SIZE copied = 0;    // text before this offset is in `out`
    PCRE2_SIZE search = 0;    // where the next search starts
    std::optional<PCRE2_SIZE> last_end;
    // The subject's UTF-8 is checked by the first search only: checking it again on
    // every search would make a text with many matches quadratic.
    uint32_t match_options = 0;
    while (search <= text.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), search,
                             match_options, md, impl_->context);
        match_options = PCRE2_NO_UTF_CHECK;
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(rc, buf, sizeof buf);
            pcre2_match_data_free(md);
            return fail(std::string(reinterpret_cast<char*>(buf)));
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const PCRE2_SIZE start = ov[0], end = ov[1];
        if (start == end && last_end && *last_end == start) {
            // An empty match where the previous one ended does not count.
            if (start >= text.size()) break;
            search = next_char(start);
            continue;
        }
        Match match;
        match.code_ = impl_->code;
        match.ovector_ = ov;
        match.pairs_ = pcre2_get_ovector_count(md);
        match.subject_ = text;
        out.append(text.substr(copied, start - copied));
        out.append(replace(match));
        copied = end;
        last_end = end;
        if (start == end) {
            if (start >= text.size()) break;
            search = next_char(start);
        } else {
            search = end;
        }
    }
    out.append(text.substr(copied));
    pcre2_match_data_free(md);
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    PCRE2_SIZE pos = 0;
    uint32_t match_options = 0;  // the UTF-8 check runs once, on the first search
    while (pos <= text.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                             match_options, md, impl_->context);
        match_options = PCRE2_NO_UTF_CHECK;
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        PCRE2_SIZE start = ov[0], end = ov[1];
        out.append(text.substr(pos, start - pos));
        out.append(replacement);
        if (end == start) {
            // Empty match: copy one whole UTF-8 character and move on.
            if (start >= text.size()) {
                pos = text.size() + 1;
                break;
            }
            PCRE2_SIZE next = start + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            out.append(text.substr(start, next - start));
            pos = next;
        } else {
            pos = end;
        }
    }
    if (pos <= text.size()) out.append(text.substr(pos));
    pcre2_match_data_free(md);
    return out;
}

}  // namespace qvx
