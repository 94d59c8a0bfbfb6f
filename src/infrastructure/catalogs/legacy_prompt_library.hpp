#pragma once
// Reading the older prompt_library.json for the one-time take-over of its prompts,
// and the shared start-up load of the prompt catalog files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"

namespace qvx::infrastructure::catalogs {

// Whether the path's metadata can be read (false: it does not exist or cannot be looked at).
bool path_metadata_readable(const std::filesystem::path& path);

// The text as a generic JSON value (objects sorted by key; of a repeated key the last wins).
Result<nlohmann::json> parse_legacy_prompt_library(std::string_view text);

// The member when it is a text, else the empty text.
std::string legacy_text_member(const nlohmann::json& object, std::string_view key);
// The member when it is a boolean, else false.
bool legacy_bool_member(const nlohmann::json& object, std::string_view key);
// An object whose "category" is exactly `category`.
bool legacy_entry_has_category(const nlohmann::json& entry, std::string_view category);

template <typename Catalog>
struct CatalogLoad {
    FileState state = FileState::Loaded;
    std::optional<Catalog> catalog;  // only when Loaded
};

// Reads an existing catalog file. Not found: Missing. Unreadable or unparsable: the
// warning "<label>: failed to read|parse <path>: <error>", the backup copy, and
// Recovered or BackupFailed.
template <typename Catalog>
CatalogLoad<Catalog> load_catalog_text(const std::filesystem::path& path, std::string_view label,
                                       Result<Catalog> (*read)(std::string_view)) {
    CatalogLoad<Catalog> out;
    auto file = read_store_file(path);
    if (file && file->missing) {
        out.state = FileState::Missing;
        return out;
    }
    if (!file) {
        log::warn("{}: failed to read {}: {}", label, path.string(), file.error());
    } else if (auto catalog = read(file->contents); !catalog) {
        log::warn("{}: failed to parse {}: {}", label, path.string(), catalog.error());
    } else {
        out.catalog = std::move(*catalog);
        return out;
    }
    out.state = backup_catalog_file(path, label) ? FileState::Recovered : FileState::BackupFailed;
    return out;
}

}  // namespace qvx::infrastructure::catalogs
