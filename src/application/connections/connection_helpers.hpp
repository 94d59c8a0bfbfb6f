#pragma once
// Small rules about connections that several subsystems share: the routing default of a
// capability by its name, the child connections a top-level connection still lacks, and
// the recognition of the built-in local speech-to-text connection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/providers/provider_registry.hpp"
#include "config/settings_schema.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::application::connections {

// A copy of the routing default for "llm", "stt", "vision", "tts" or "sts"; nothing for
// any other name or an unset default.
std::optional<std::string> routing_default_for_capability(const config::SettingsSchema& settings,
                                                          std::string_view capability);

// One child connection a parent should have: the capability it covers and the child
// template of the parent's preset that provides it.
struct MissingChild {
    std::string capability;
    std::string child_preset_id;
};

struct MissingChildren {
    std::string connection_id;
    std::vector<MissingChild> children;
};

// For a top-level connection of a non-local preset whose model the preset knows: the child
// templates, in preset order, whose capability the connection claims but neither its model
// nor an existing child covers. A capability is listed once, with its first template.
std::optional<MissingChildren> missing_child_capabilities(const providers::ProviderRegistry& registry,
                                                          const domain::ConnectionCatalog& catalog,
                                                          const domain::ConnectionDefinition& connection);

// The connection the program creates for its own speech server: by its display name, or a
// "localai" whisper-1 connection at http://127.0.0.1:<port>/inference.
bool is_local_whisper_connection(const domain::ConnectionDefinition& connection);

}  // namespace qvx::application::connections
