#pragma once
// Stored files: the one atomic save routine, the corrupt-file backup and the
// common catalog save.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace qvx {

// The temporary file of a save: the target with its extension replaced by "tmp"
// (settings.json → settings.tmp; a name without extension gets ".tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// The backup of a store that failed to parse: extension replaced by "json.bak".
std::filesystem::path backup_path_for(const std::filesystem::path& target);

// Replaces `target` as a whole: the temporary file is created with mode 0600 (a
// stale one is truncated and reused), written, fsynced and renamed over the target,
// then the folder is fsynced. Any failure returns the operating-system error
// ("<text> (os error N)"); the old target stays untouched. A failed rename removes
// the temporary file.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents);

// Copies a store file that failed to parse to its backup path (replacing an older
// backup). Logs "<label>: corrupted file backed up to <path>" or
// "<label>: backup failed: <error>"; returns whether the copy was written.
//
// A file whose copy failed is kept: atomic_write_file tries the copy once more
// before it replaces that file and refuses the write while the copy still fails
// ("<label>: corrupt file preserved (backup failed). Manual recovery required.").
// This holds for every store, for the life of the process.
bool backup_catalog_file(const std::filesystem::path& path, std::string_view label);

// Whether a damaged file at `path` is kept because its backup failed.
bool damaged_file_kept(const std::filesystem::path& path);
// Forgets every kept file (a fresh process, in tests).
void forget_kept_files();

// Writes a catalog root as pretty JSON through atomic_write_file. Failures are
// logged as warnings and returned as "<label>: write error: <error>".
Result<void> save_catalog_json(std::string_view label, const std::filesystem::path& path,
                               const nlohmann::ordered_json& root);
Result<void> save_catalog_json(std::string_view label, const std::filesystem::path& path,
                               const nlohmann::json& root);

// "<strerror> (os error N)" for an errno value.
std::string os_error_text(int error_number);

}  // namespace qvx
