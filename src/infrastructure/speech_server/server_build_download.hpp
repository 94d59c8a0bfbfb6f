#pragma once
// A server build reaches the data folder in three steps: downloaded into memory and checked
// against its exact size and SHA-256 digest, unpacked flat into a fresh ".new" folder
// (the executable, its libraries and variant.txt only), and swapped into "whisper-server"
// with the previous build moved aside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "infrastructure/speech_server/install_progress.hpp"
#include "infrastructure/speech_server/speech_server_files.hpp"

namespace qvx::infrastructure::speech_server {

class WhisperManager;

struct ServerBuildDownload {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
};

// Where each build is downloaded from, with its exact size and digest. The table is part
// of the program: no setting or environment variable can change it.
using ServerBuildCatalog = std::function<std::optional<ServerBuildDownload>(WhisperServerVariant)>;
// This platform's catalogue: no official build exists for it, so every entry is none.
std::optional<ServerBuildDownload> release_download_url(WhisperServerVariant variant);
// The first of open_blas, cpu that has a download.
std::optional<WhisperServerVariant> cpu_fallback_variant(const ServerBuildCatalog& catalog = release_download_url);

struct ServerDownloadJob {
    ServerBuildDownload download;
    std::filesystem::path server_dir;
    WhisperServerVariant variant = WhisperServerVariant::Cpu;
    std::shared_ptr<InstallProgressSlot> progress;
};
struct NothingToDownload {};

// The job, the answer that the build is installed already, or the "not available" text.
Result<std::variant<ServerDownloadJob, NothingToDownload>> prepare_server_download(
    const WhisperManager& manager, WhisperServerVariant variant, const ServerBuildCatalog& catalog = release_download_url);

struct DownloadedServerBuild {
    std::string archive;
    std::filesystem::path server_dir;
    WhisperServerVariant variant = WhisperServerVariant::Cpu;
    std::optional<std::string> size_check_message;  // set when the size or the digest is wrong
};
Result<DownloadedServerBuild> download_server_build(const ServerDownloadJob& job);

struct UnpackedServerBuild {
    std::filesystem::path staging_dir;
    std::filesystem::path server_dir;
    WhisperServerVariant variant = WhisperServerVariant::Cpu;
};
Result<UnpackedServerBuild> unpack_server_archive(const DownloadedServerBuild& build);

// Stops a running server, moves the installed build aside and the new one in; the path of
// the moved-aside build (none when there was none).
Result<std::optional<std::filesystem::path>> install_server_build(WhisperManager& manager,
                                                                   const UnpackedServerBuild& build);

// "whisper-server.new-3" and the like: a sibling of `path` that does not exist yet.
std::filesystem::path unique_sibling_path(const std::filesystem::path& path, std::string_view suffix);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace qvx::infrastructure::speech_server
