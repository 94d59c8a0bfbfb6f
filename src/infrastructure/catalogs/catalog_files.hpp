#pragma once
// connections.json and chat_history.json: loading with the damaged-file rules, and saving.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "domain/chat_records.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr std::string_view kConnectionsLabel = "Connections";
inline constexpr std::string_view kChatHistoryLabel = "ChatHistory";

// How a store file was found at load.
enum class FileState {
    Loaded,           // read as it was
    Missing,          // no such file: defaults
    Recovered,        // unreadable, backed up, defaults
    BackupFailed,     // unreadable, the copy failed: defaults; the file must not be overwritten
};

struct ConnectionCatalogLoad {
    domain::ConnectionCatalog catalog;
    FileState state = FileState::Loaded;
    // The file should be written now: it is missing, was recovered, or held secret values.
    bool needs_save = false;
    // Secret values the store could not take; they stay in the file as they were.
    std::size_t secrets_held_in_file = 0;
};

// Reads connections.json. Secret custom field values found in it are handed to `store`
// before anything else sees them; one it cannot take (none given, keyring locked) is kept
// in the record and in the file. Only "no such file" counts as missing; any other failure to read or parse backs
// the file up and starts from the empty catalog.
ConnectionCatalogLoad load_connection_catalog(const std::filesystem::path& path,
                                              const domain::SecretFieldStore& store = {});
Result<void> save_connection_catalog(const std::filesystem::path& path, const domain::ConnectionCatalog& catalog);

struct ChatHistoryLoad {
    domain::ChatHistoryStore store;
    FileState state = FileState::Loaded;
};

// Reads chat_history.json; a damaged file is logged, backed up and replaced by the empty store.
ChatHistoryLoad load_chat_history(const std::filesystem::path& path);
Result<void> save_chat_history_catalog(const std::filesystem::path& path, const domain::ChatHistoryStore& store);

// Largest store file read: the stores are far smaller; a larger file is refused before
// it is read. The chat history keeps whole conversations and gets more room.
inline constexpr std::uintmax_t kMaxStoreFileBytes = 16u * 1024 * 1024;
inline constexpr std::uintmax_t kMaxChatHistoryFileBytes = 64u * 1024 * 1024;

// The file's bytes, or nothing when it does not exist, or the read error. A file larger
// than `max_bytes` fails "file too large (N bytes, max M bytes)" without being read.
struct FileRead {
    bool missing = false;
    std::string contents;
};
Result<FileRead> read_store_file(const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxStoreFileBytes);

}  // namespace qvx::infrastructure::catalogs
