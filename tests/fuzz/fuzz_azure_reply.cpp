// Azure OpenAI's replies on the way to a transcript: the audio-transcriptions reply and,
// for a connection signed in with OAuth2, the token endpoint's reply. The first byte picks
// the HTTP status, the rest is the body.
#include <cmath>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/locale/utf8.hpp"
#include "infrastructure/providers/azure_oauth2.hpp"
#include "infrastructure/providers/azure_openai.hpp"

namespace fuzz_azure_reply {

constexpr long kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 408, 413, 429, 500, 502, 503, 302, 199};

bool succeeded(long status) { return status >= 200 && status <= 299; }

}  // namespace fuzz_azure_reply

QVX_FUZZ_TARGET(azure_reply) {
    using namespace qvx::infrastructure::providers;
    using fuzz_azure_reply::succeeded;
    if (size == 0) return 0;
    const long status = fuzz_azure_reply::kStatuses[data[0] % std::size(fuzz_azure_reply::kStatuses)];
    const auto body = qvx::fuzz::as_text(data + 1, size - 1);

    // A refused request never reads as a transcript; a transcript is UTF-8 whatever came.
    auto transcript = read_azure_transcription_reply(status, body);
    if (transcript) {
        if (!succeeded(status) || !qvx::infrastructure::locale::is_valid_utf8(*transcript)) std::abort();
    } else if (transcript.error().message.empty()) {
        std::abort();
    }

    // A token is only taken from a success, and lives no longer than an hour.
    auto token = read_oauth2_token_reply(status, body);
    if (token) {
        if (!succeeded(status)) std::abort();
        const double life = token->lifetime_seconds;
        if (!std::isfinite(life) || life < 0 || life > kOAuth2MaxLifetimeSeconds) std::abort();
    } else if (token.error().message.empty()) {
        std::abort();
    }
    return 0;
}
