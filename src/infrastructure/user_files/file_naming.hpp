#pragma once
// Names of the files the program writes for the user: the name template with its
// placeholders, the {seq} counter kept in the data folder, and files created under
// a free numbered name without ever replacing an existing one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx::infrastructure::user_files {

// The local time as "%Y-%m-%d_%H%M%S".
std::string file_timestamp_now();
// Letters and numbers of any script and "-" stay; every other character becomes "_".
std::string sanitize_file_name_part(std::string_view text);

struct FileNameTemplate {
    std::string template_text;     // blank: the default
    std::string default_template;  // "{text}_{name}_{date}_{time}"
    std::string fallback_name;     // "clipboard"
    std::string name;
    std::string text;
    std::uint64_t text_max_chars = 20;
    std::optional<std::string> custom_text;
    std::filesystem::path counter_file;  // for {seq}
    std::optional<std::uint32_t> take;
};
std::string render_file_name_template(const FileNameTemplate& request);

// Reads the counter (a missing or unreadable file counts as 0), adds one and writes it
// back, all under one process-wide lock; the new value.
std::uint64_t next_file_sequence(const std::filesystem::path& counter_file);

// folder/stem.extension, or with "_1", "_2", … on the stem while the name is taken
// (just folder/stem without an extension). The first free name is created with
// O_EXCL, so two saves at once never share a file; the bytes are written to it.
Result<std::filesystem::path> create_numbered_file(const std::filesystem::path& folder, const std::string& stem,
                                                   const std::string& extension, std::string_view bytes);
// Writes the bytes over the path (the file a user chose in a dialog).
Result<void> write_file_over(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qvx::infrastructure::user_files
