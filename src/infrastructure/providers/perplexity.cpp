/*
 * Passes each chat call to the shared dialect_chat together with the Perplexity dialect, the
 * messages, the config and the provider's stored HTTP options.
 */
#include "infrastructure/providers/perplexity.hpp"

#include "infrastructure/providers/chat_dialect.hpp"

namespace qvx::infrastructure::providers {

domain::ProviderResult<domain::ChatReply> PerplexityProvider::chat(std::vector<domain::ProviderMessage> messages,
                                                          const domain::ProviderConfig& config) {
    return dialect_chat(kPerplexityDialect, messages, config, http_options_);
}

}  // namespace qvx::infrastructure::providers
