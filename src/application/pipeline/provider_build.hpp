#pragma once
// A run's connection made into a ready provider: the adapter from the preset's factory
// and the ProviderConfig with the key (the parent's for a child without its own), the
// custom request fields (invalid ones dropped), the model, the generation settings and
// the system prompt.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/pipeline/pipeline_context.hpp"
#include "domain/ai_provider.hpp"
#include "domain/connection_definition.hpp"
#include "platform/secret_store.hpp"
#include "tl/expected.hpp"

namespace qvx::application::pipeline {

inline constexpr std::size_t kCustomFieldValueLimit = 10000;

struct ProviderBuild {
    domain::ProviderConfig config;
    std::shared_ptr<domain::AiProvider> provider;
    // Whether the adapter sends the config's system prompt (a "system" request field
    // that is switched off means it does not).
    bool system_prompt_sent = true;
};

using ProviderBuildResult = tl::expected<ProviderBuild, ActionError>;

ProviderBuildResult build_provider_for_connection(const PipelineContext& context,
                                                  const domain::ConnectionDefinition& connection,
                                                  const std::optional<std::string>& system_prompt);

// The connection's own id, then its parent's.
std::vector<std::string> secret_owner_ids(const std::string& connection_id, const std::optional<std::string>& parent_id);
// For each owner: "<id>::api_key", "<id>::custom_fields".
std::vector<std::string> secret_account_names(const std::vector<std::string>& owner_ids);

// The custom fields ready to send: secret values from the "custom_fields" secret of the
// parent (for a child) or of the connection itself; invalid fields dropped with a warning.
std::vector<domain::CustomRequestField> resolve_custom_field_values_for_run(platform::SecretStore& store,
                                                                            const domain::ConnectionDefinition& c);
// None (with the warning "Dropping invalid custom field '<name>': <reason>", never the
// value) for a header with CR or LF in its name or value, and for a value over 10000 bytes.
std::optional<domain::CustomRequestField> sanitize_custom_field_value(
    const std::map<std::string, std::string>& secret_values, const domain::CustomRequestField& field);

}  // namespace qvx::application::pipeline
