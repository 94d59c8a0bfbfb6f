#pragma once
#include <filesystem>

namespace qvx::config {

// The per-user data folder (~/.quorvalentix), created (with its parents) on every call.
std::filesystem::path resolve_config_dir();
// The data folder joined with "settings.json".
std::filesystem::path settings_file_path();

}  // namespace qvx::config
