#pragma once
// The data bundle: one JSON file with the actions, user prompts, connections, quick
// prompts and settings, its text form, its reader and the byte-copy backups taken
// before an import applies one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "domain/connection_definition.hpp"
#include "domain/quick_prompt.hpp"
#include "domain/timestamp.hpp"
#include "domain/user_prompt.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"

namespace qvx::infrastructure::maintenance {

inline constexpr std::int32_t kDataBundleVersion = 1;
inline constexpr std::size_t kMaxImportedActions = 100;
// Largest bundle read: it holds copies of the stores, each far smaller.
inline constexpr std::size_t kMaxDataBundleBytes = 16u * 1024 * 1024;

// What an export writes. The generic sections are values whose objects keep their
// members sorted by key.
struct DataBundleSections {
    catalogs::ActionCatalog actions;
    domain::UserPromptCatalog user_prompts;
    nlohmann::json connections;    // a list, or null
    nlohmann::json quick_prompts;  // a list, or null
    nlohmann::json settings;       // the settings object, or null
    std::string exported_at;
    std::string app_version;
};

// The bundle text: two-space indentation, no line break after the closing brace.
// Fails with the writer's message (text that is no UTF-8).
Result<std::string> build_data_bundle(const DataBundleSections& sections);

// The connections section: every connection as its value form, secret custom fields
// and vault values of a custom API configuration written empty. Fails (instead of
// giving null) when a connection cannot be written.
Result<nlohmann::json> export_connections_value(const std::vector<domain::ConnectionDefinition>& connections);
// Empties the default value of every "vault" variable of a custom API configuration.
void blank_custom_api_vault_values(nlohmann::json& config);
nlohmann::json export_quick_prompts_value(const std::vector<domain::QuickPromptDefinition>& prompts);
// The settings value without "connections", "curated_stt_languages" and "routing_defaults".
void strip_unexported_settings(nlohmann::json& settings);

// UTC, offset written "+00:00", a fraction of 0, 3, 6 or 9 digits as the time needs.
std::string format_export_time(domain::Instant instant);

// A bundle as read: absent sections (missing or null) are none.
struct DataBundle {
    std::int32_t export_version = kDataBundleVersion;
    std::string exported_at;
    std::string app_version;
    std::optional<catalogs::ActionCatalog> actions;
    std::optional<domain::UserPromptCatalog> user_prompts;
    nlohmann::json connections;
    nlohmann::json quick_prompts;
    nlohmann::json settings;
};

// The whole file text (at most kMaxDataBundleBytes); the reader's message on any
// failure (callers replace it).
Result<DataBundle> read_data_bundle(std::string_view text);

// The checks before anything changes, in order. The error is a locale key, or the
// text of the first action that fails validation (when `validate` reports one).
struct BundleCheckError {
    std::string key;      // "error.invalid_data_format" or "error.max_actions_reached"
    std::string message;  // set instead of key: an action's own error text
};
using ActionValidator = std::function<Result<void>(domain::ActionDefinition&)>;
std::optional<BundleCheckError> check_data_bundle(DataBundle& bundle, const ActionValidator& validate);

// Copies the store file byte for byte to backups/<name>-<stamp>.json beside it; the
// backup's full path, or the file system's error text.
Result<std::string> backup_before_import(const std::filesystem::path& store_file, std::string_view name,
                                         std::string_view stamp);

// The local time as "%Y%m%d-%H%M%S".
std::string backup_stamp(std::chrono::system_clock::time_point now);

// Clears every connection reference of the actions that names no existing connection;
// the number of fields cleared.
std::size_t clear_missing_connection_ids(std::vector<domain::ActionDefinition>& actions,
                                         const std::vector<std::string>& existing_ids);

// The existing prompts with each imported one replacing the prompt of its id in place,
// or appended.
std::vector<domain::UserPromptDefinition> merge_user_prompts(std::vector<domain::UserPromptDefinition> existing,
                                                             const std::vector<domain::UserPromptDefinition>& imported);

}  // namespace qvx::infrastructure::maintenance
