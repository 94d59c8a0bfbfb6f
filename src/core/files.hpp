#pragma once
// Stored files: the one atomic save routine, the corrupt-file backup and the
// common catalog save.
#include <filesystem>
#include <functional>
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

// "<name>.json.<stamp>.bak" beside `target` (settings.json.20250314-093005.bak).
std::filesystem::path stamped_backup_path(const std::filesystem::path& target, std::string_view stamp);

// Copies a store file that failed to parse to its backup path. An older backup of
// other contents is first moved to stamped_backup_path with the local time it was
// made ("%Y%m%d-%H%M%S", "-2", "-3" … when taken), never replaced; when it cannot
// be moved, the copy fails. Logs "<label>: corrupted file backed up to <path>" or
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

// Told of every file atomic_write_file wrote (the target), on the saving thread, after
// the write. One listener per process; an empty one removes it.
using SavedFileListener = std::function<void(const std::filesystem::path& target)>;
void set_saved_file_listener(SavedFileListener listener);

// Whether files can be made and written in `folder`: a small file is written there and
// removed again. Fails with the operating-system error ("<text> (os error N)").
Result<void> check_folder_writable(const std::filesystem::path& folder);

// Writes a catalog root as pretty JSON through atomic_write_file. Failures are
// logged as warnings and returned as "<label>: write error: <error>".
Result<void> save_catalog_json(std::string_view label, const std::filesystem::path& path,
                               const nlohmann::ordered_json& root);
Result<void> save_catalog_json(std::string_view label, const std::filesystem::path& path,
                               const nlohmann::json& root);

// "<strerror> (os error N)" for an errno value.
std::string os_error_text(int error_number);

}  // namespace qvx
