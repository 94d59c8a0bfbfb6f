/*
 * Holds the default transcribe, which ignores its arguments and returns a failure.
 */
#include "domain/ai_provider.hpp"

namespace qvx::domain {

ProviderResult<std::string> AiProvider::transcribe(const std::filesystem::path&, const ProviderConfig&) {
    return provider_failure(kSttNotSupportedText);
}

}  // namespace qvx::domain
