#pragma once

// The rules every stored connection record passes, the built-in prompts a record is given,
// and the start-up repair of the connection list.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "application/providers/provider_registry.hpp"
#include "core/result.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::application::connections {

extern const char* const kDefaultConnectionSystemPrompt;
extern const char* const kDefaultPromptbarSystemPrompt;
extern const char* const kDefaultChatSystemPrompt;

inline constexpr std::size_t kMaxConnections = 50;
inline constexpr std::size_t kMaxDisplayNameBytes = 200;
inline constexpr std::size_t kMaxCustomFields = 20;
inline constexpr std::size_t kMaxCustomFieldNameBytes = 200;
inline constexpr std::size_t kMaxCustomFieldValueBytes = 10000;

// The providers that run on the user's machine or network.
bool is_local_provider_id(std::string_view provider_id);

// Success, or the text of the first rule the record breaks.
Result<void> validate_connection_fields(const domain::ConnectionDefinition& record);
// The preset's local flag (false for an unknown id); fails only on a poisoned lock.
Result<bool> provider_is_local(providers::ProviderRegistrySlot& registry, std::string_view provider_id);
// Plain HTTP only to loopback hosts, or to private hosts for local presets; never to a
// cloud metadata host.
Result<void> check_connection_endpoint(std::string_view endpoint_url, bool is_local);

// Empties the value of every secret custom field.
void clear_secret_custom_values(domain::ConnectionDefinition& record);
// Gives an edited record the secret values its stored form still holds in the file because the
// keyring could not take them (the editor never sends them back).
void keep_held_secret_values(domain::ConnectionDefinition& record, const domain::ConnectionDefinition& stored);
// Forgets the file-held values of the named secret fields of a connection once the keyring holds
// the user's own; true when something changed.
bool drop_held_secret_values(std::vector<domain::ConnectionDefinition>& list, const std::string& connection_id,
                             const std::map<std::string, std::string>& saved_fields);
// Absent prompts receive their built-in texts; an stt connection also gets the
// transcription prompt and audio mode transcribe.
void fill_default_connection_prompts(domain::ConnectionDefinition& record);

// The child's endpoint, authentication and custom fields become copies of the parent's.
void copy_connection_overrides(domain::ConnectionDefinition& child, const domain::ConnectionDefinition& parent);
bool connection_has_parent_id(const domain::ConnectionDefinition& connection, std::string_view id);
// The first record with the id, or nullptr.
domain::ConnectionDefinition* find_connection_by_id(std::vector<domain::ConnectionDefinition>& list,
                                                    std::string_view id);
const domain::ConnectionDefinition* find_connection_by_id(const std::vector<domain::ConnectionDefinition>& list,
                                                          std::string_view id);
bool has_capability(const std::vector<domain::Capability>& list, domain::Capability c);

// Start-up repair: duplicate ids dropped, missing prompt-bar and chat prompts filled,
// endpoints the editor would refuse (check_connection_endpoint) and unsafe token URLs cleared,
// children given their parent's settings. Returns the top-level connections whose endpoint was
// cleared, for the user to be told.
struct ClearedEndpoint {
    std::string connection_id;
    std::string display_name;
    std::string endpoint_url;
    std::string reason;  // the text check_connection_endpoint refused it with
};
std::vector<ClearedEndpoint> sanitize_connection_catalog(domain::ConnectionCatalog& catalog);

}  // namespace qvx::application::connections
