#include "core/redact.hpp"

#include <mutex>
#include <vector>

#include "core/regex.hpp"

namespace qvx {

namespace {

const std::vector<Regex>& redaction_patterns() {
    static const std::vector<Regex> patterns = [] {
        static const char* const sources[] = {
            R"(sk-[a-zA-Z0-9]{20,})",                                      // OpenAI secret keys
            R"(sk-(?:proj|svcacct|admin|or)-[A-Za-z0-9_\-]{20,})",         // OpenAI project/service/admin, OpenRouter
            R"(sk-ant-[a-zA-Z0-9_\-]{20,})",                               // Anthropic
            R"(\bsk_[A-Za-z0-9]{20,})",                                    // underscore form
            R"(\bpplx-[A-Za-z0-9]{20,})",                                  // Perplexity
            R"(\bhf_[A-Za-z0-9]{20,})",                                    // Hugging Face
            R"(AIza[0-9A-Za-z\-_]{35,})",                                  // Google API keys
            R"(gsk_[a-zA-Z0-9]{20,})",                                     // Groq
            R"(xai-[a-zA-Z0-9]{20,})",                                     // xAI
            R"(Bearer\s+[A-Za-z0-9\-._~+/]+=*)",                           // Bearer credentials
            R"(\x22access_token\x22\s*:\s*\x22[^\x22]+\x22)",              // OAuth token members
            R"(Authorization:\s*\S+(\s+\S+)*)",                            // Authorization headers
            R"(api-key:\s*\S+)",                                           // Azure-style key headers
            R"([a-f0-9]{32,})",                                            // long hex secrets
            R"(eyJ[A-Za-z0-9\-_]+\.eyJ[A-Za-z0-9\-_]+\.[A-Za-z0-9\-_.+/=]+)",  // JSON Web Tokens
        };
        std::vector<Regex> compiled;
        for (const char* source : sources) {
            if (auto re = Regex::compile(source)) compiled.push_back(std::move(*re));
        }
        return compiled;
    }();
    return patterns;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string current(text);
    for (const auto& pattern : redaction_patterns()) current = pattern.replace_all(current, "[REDACTED]");
    return current;
}

}  // namespace qvx
