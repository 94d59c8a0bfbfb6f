/*
 * Forwards each chat call to the shared dialect_chat with the Mistral dialect, the caller's
 * messages and config, and the HTTP options stored at construction.
 */
#include "infrastructure/providers/mistral.hpp"

#include "infrastructure/providers/chat_dialect.hpp"

namespace qvx::infrastructure::providers {

domain::ProviderResult<domain::ChatReply> MistralProvider::chat(std::vector<domain::ProviderMessage> messages,
                                                          const domain::ProviderConfig& config) {
    return dialect_chat(kMistralDialect, messages, config, http_options_);
}

}  // namespace qvx::infrastructure::providers
