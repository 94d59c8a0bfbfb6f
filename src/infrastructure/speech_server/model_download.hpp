#pragma once
// The model download: a ggml model file fetched into "<file>.partial" (resumed with a Range
// request), renamed to its name at the end, and kept only when its SHA-256 digest matched
// (a "<file>.verified" marker records it). A file whose digest differs is moved aside and
// never used. A model file the user copied in is taken when it has the model's size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "infrastructure/speech_server/install_progress.hpp"
#include "infrastructure/speech_server/speech_server_files.hpp"

namespace qvx::infrastructure::speech_server {

struct ModelDownload {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // the published file's digest, 64 lower-case hexadecimal characters
};

// How a finished download's SHA-256 check came out.
enum class ModelCheck { Verified, DigestMismatch };

// The compiled-in table: the model hub's address, exact sizes and digests. No setting or
// environment variable can change it.
using ModelCatalog = std::function<std::optional<ModelDownload>(WhisperModelVariant)>;
std::optional<ModelDownload> model_download_entry(WhisperModelVariant model);

std::filesystem::path model_file_path(const std::filesystem::path& data_dir, WhisperModelVariant model);
// The model's file exists and is at least the model's exact size (a download that passed its
// check, or a file the user copied in).
bool model_file_complete(const std::filesystem::path& data_dir, WhisperModelVariant model, const ModelDownload& entry);

// The total size a download answer announces: the part after the last "/" of a
// Content-Range of visible ASCII (an unsigned decimal, one leading "+" allowed); without
// the header, the resume point plus an exact body length; otherwise `fallback`.
std::uint64_t announced_total(const std::optional<std::string>& content_range,
                              std::optional<std::uint64_t> content_length, std::uint64_t resume_point,
                              std::uint64_t fallback);

// Whether the file's SHA-256 is `expected` exactly (lower-case hexadecimal).
bool verify_sha256_file(const std::filesystem::path& path, const std::string& expected);

// Downloads and checks the model. Verified: the file is in place and marked. A digest
// mismatch is set aside as "<file>.corrupt" and never served. Fails with "Download
// cancelled" (the ".partial" kept for a resume) and the HTTP and file errors.
Result<ModelCheck> download_model_file(const std::filesystem::path& data_dir, WhisperModelVariant model,
                                 const ModelDownload& entry, InstallProgressSlot* progress);

// Removes the model, its ".partial" and its marker.
Result<void> delete_model_files(const std::filesystem::path& data_dir, WhisperModelVariant model);

}  // namespace qvx::infrastructure::speech_server
