// The interface default that needs a locale text lives with the adapters, which own them.
#include "domain/ai_provider.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::domain {

ProviderResult<GeneratedAudio> AiProvider::generate_audio(const AudioGenerationRequest&, const ProviderConfig&) {
    return provider_failure(infrastructure::locale::translate_key("error.audio_gen.not_supported"));
}

}  // namespace qvx::domain
