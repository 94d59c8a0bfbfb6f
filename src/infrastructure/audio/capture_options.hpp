#pragma once
// The capture options of a recording, resolved from the action, the chat or
// prompt-bar settings and the global audio settings.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_schema.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "infrastructure/audio/capture_records.hpp"

namespace qvx::infrastructure::catalogs {
struct ActionCatalogStore;
}

namespace qvx::infrastructure::audio {

enum class RecordingScope { action, promptbar, chat, global };
std::optional<RecordingScope> parse_recording_scope(std::string_view text);
std::string_view recording_scope_name(RecordingScope scope);

bool is_capture_rate(std::uint32_t rate);

Result<CaptureOptions> resolve_capture_options(Guarded<config::SettingsSchema>& settings,
                                               Guarded<catalogs::ActionCatalogStore>* actions,
                                               RecordingScope scope, const std::optional<std::string>& action_id);

}  // namespace qvx::infrastructure::audio
