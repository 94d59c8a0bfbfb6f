#pragma once
// Which connection serves a run: the diagnostic routing log line, and the lookup of a
// run's speech-to-text connection.
#include <optional>
#include <string>
#include <string_view>

#include "application/pipeline/pipeline_context.hpp"
#include "tl/expected.hpp"

namespace qvx::application::pipeline {

// Logs "[connection] <label>: override=…, global_default=…, resolved=…" at debug level.
// `setting_name` is "default_llm_connection_id" or "default_stt_connection_id"; any
// other name is logged as an unknown routing key and has no default.
void log_connection_routing(SettingsSlot& settings, std::string_view label, const std::optional<std::string>& override_id,
                            std::string_view setting_name);

// The override, else the default speech-to-text connection, as a copy from the catalog.
tl::expected<domain::ConnectionDefinition, ActionError> find_stt_connection(
    SettingsSlot& settings, ConnectionCatalogSlot& catalog, const std::optional<std::string>& override_id);

}  // namespace qvx::application::pipeline
