/*
 * Loads and saves two JSON catalogs, connections and chat history, through one size-limited
 * reader. A load reads the whole file, hands the text to the domain parser and returns either the
 * parsed content or an empty default, with a state that tells the caller what happened. A missing
 * file is a normal start, while a read or parse failure leads to a backup attempt whose result
 * picks Recovered or BackupFailed. Loading does not call the save functions; the caller decides on
 * that from the state and, for connections, from needs_save.
 */
#include "infrastructure/catalogs/catalog_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"

namespace qvx::infrastructure::catalogs {

namespace {

Error too_large(std::uintmax_t size, std::uintmax_t max_bytes) {
    return fail("file too large (" + std::to_string(size) + " bytes, max " + std::to_string(max_bytes) + " bytes)");
}

}  // namespace

Result<FileRead> read_store_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A missing path may show up as an error code or as a not_found status, so both are tested.
    if (ec) {
        // A path through something that is no folder names no file either.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return FileRead{true, {}};
        return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    if (!std::filesystem::exists(status)) return FileRead{true, {}};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The file can vanish between the status check and the open, so the missing case is tested
    // again here.
    if (!f) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return FileRead{true, {}};
        return fail(os_error_text(err));
    }
    struct stat st {};
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        std::fclose(f);
        return too_large(static_cast<std::uintmax_t>(st.st_size), max_bytes);
    }
    std::string data;
    char buf[65536];
    std::size_t n;
    // The size may change while the file is read (or the file be no regular file).
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before appending, so data does not grow past max_bytes; a file of exactly that
        // size passes. The size reported is what was read so far: with the default limit and full
        // chunks, 16777216 + 65536 = 16842752.
        if (data.size() + n > max_bytes) {
            std::fclose(f);
            return too_large(data.size() + n, max_bytes);
        }
        data.append(buf, n);
    }
    bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    int err = errno;
    std::fclose(f);
    if (failed) return fail(os_error_text(err));
    return FileRead{false, std::move(data)};
}

ConnectionCatalogLoad load_connection_catalog(const std::filesystem::path& path, const domain::SecretFieldStore& store) {
    ConnectionCatalogLoad out;
    auto file = read_store_file(path);
    std::optional<std::string> problem;
    if (!file) {
        log::warn("{}: failed to read {}: {}", kConnectionsLabel, path.string(), file.error());
        problem = file.error();
    } else if (file->missing) {
        out.state = FileState::Missing;
        out.needs_save = true;
        return out;
    } else {
        auto catalog = domain::read_connection_catalog(file->contents);
        if (catalog) {
            out.catalog = std::move(*catalog);
            auto scrub = domain::scrub_secret_custom_fields(out.catalog.connections, store);
            // Values moved into the store are still in the file until it is rewritten without
            // them.
            if (scrub.moved > 0) out.needs_save = true;
            out.secrets_held_in_file = scrub.held;
            return out;
        }
        log::warn("{}: failed to parse {}: {}", kConnectionsLabel, path.string(), catalog.error());
        problem = catalog.error();
    }
    if (backup_catalog_file(path, kConnectionsLabel)) {
        out.state = FileState::Recovered;
        out.needs_save = true;
    } else {
        // needs_save stays false here, so the damaged file, which has no copy, is not marked for
        // overwriting.
        out.state = FileState::BackupFailed;
        log::error("{}: corrupt file preserved (backup failed). Manual recovery required.", kConnectionsLabel);
    }
    return out;
}

Result<void> save_connection_catalog(const std::filesystem::path& path, const domain::ConnectionCatalog& catalog) {
    return save_catalog_json(kConnectionsLabel, path, domain::connection_catalog_to_json(catalog));
}

ChatHistoryLoad load_chat_history(const std::filesystem::path& path) {
    ChatHistoryLoad out;
    auto file = read_store_file(path, kMaxChatHistoryFileBytes);
    if (!file) {
        log::warn("{}: failed to read {}: {}", kChatHistoryLabel, path.string(), file.error());
    } else if (file->missing) {
        out.state = FileState::Missing;
        return out;
    } else {
        auto store = domain::read_chat_history_store(file->contents);
        if (store) {
            out.store = std::move(*store);
            return out;
        }
        log::warn("{}: failed to parse {}: {}", kChatHistoryLabel, path.string(), store.error());
    }
    // Reached after a read failure as well as a parse failure; out.store is still the empty
    // default in both cases.
    out.state = backup_catalog_file(path, kChatHistoryLabel) ? FileState::Recovered : FileState::BackupFailed;
    return out;
}

Result<void> save_chat_history_catalog(const std::filesystem::path& path, const domain::ChatHistoryStore& store) {
    return save_catalog_json(kChatHistoryLabel, path, domain::chat_history_to_json(store));
}

}  // namespace qvx::infrastructure::catalogs
