#pragma once
// settings.json: loading with migrations and backups, read-only mode, saving.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/settings_schema.hpp"
#include "core/result.hpp"

namespace qvx::config {

// Files larger than this are not read.
inline constexpr std::uintmax_t kMaxSettingsFileBytes = 10 * 1024 * 1024;

inline constexpr const char* kReadOnlySaveError = "Config contains unknown fields — save blocked to prevent data loss";
inline constexpr const char* kUnbackedSaveError =
    "Settings file could not be backed up — save blocked to prevent data loss";

// Never fails: every problem ends in a usable record (defaults when the file is
// missing or unusable; an unusable file is backed up first).
SettingsSchema load_settings(const std::filesystem::path& path);

// Refuses while read-only, and while an unusable file at `path` could not be
// backed up; otherwise writes the value form (without curated_stt_languages) as
// pretty JSON through atomic_write_file.
Result<void> save_settings(const SettingsSchema& settings, const std::filesystem::path& path);

// Keys of the file's JSON that the record's value form lacks (null values never count).
bool has_unknown_settings_keys(const nlohmann::json& file_value, const SettingsSchema& settings);
std::vector<std::string> list_unknown_settings_keys(const nlohmann::json& file_value, const SettingsSchema& settings);

// Copies the file to <name>.json.<local time %Y%m%d-%H%M%S>.bak; logs the outcome.
bool backup_unreadable_settings(const std::filesystem::path& path);

// The migrations of older file forms, applied in place to a parsed object.
void migrate_settings_value(nlohmann::json& value);

// Whether saves to `path` wait for a backup of the unusable file there.
bool settings_backup_pending(const std::filesystem::path& path);

}  // namespace qvx::config
