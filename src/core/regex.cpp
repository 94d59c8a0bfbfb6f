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
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                     &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return fail(std::string(reinterpret_cast<char*>(buf)) + " at offset " + std::to_string(offset));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort
    auto impl = std::make_unique<Impl>();
    impl->code = code;
    impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl->context, options.match_limit);
    pcre2_set_depth_limit(impl->context, options.depth_limit);
    return Regex(std::move(impl));
}

bool Regex::search(std::string_view text) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                         impl_->context);
    pcre2_match_data_free(md);
    return rc >= 0;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    PCRE2_SIZE pos = 0;
    while (pos <= text.size()) {
        int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md,
                             impl_->context);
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
