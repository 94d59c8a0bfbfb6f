#pragma once
// The local speech server's files in the data folder: the installed model, the installed
// server build and its variant, the leftovers of an interrupted build swap, and the file
// helpers the server's install steps share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace qvx::infrastructure::speech_server {

inline constexpr std::string_view kWhisperModelFolder = "whisper-models";
inline constexpr std::string_view kWhisperServerFolder = "whisper-server";
// The whisper.cpp server's executable on this platform (no ".exe" on Linux).
inline constexpr std::string_view kWhisperServerExe = "whisper-server";
inline constexpr std::string_view kWhisperVariantFile = "variant.txt";
inline constexpr std::string_view kWhisperLogTarget = "quorvalentix_lib::infrastructure::whisper_manager";

enum class WhisperServerVariant { Cpu, Cuda, OpenBlas };
// "cpu", "cuda", "open_blas".
std::string_view whisper_server_variant_name(WhisperServerVariant variant);

enum class WhisperModelVariant { Small, Medium, Turbo, LargeV3 };

struct WhisperModelInfo {
    WhisperModelVariant variant;
    std::string_view name;          // "small", "medium", "turbo", "large_v3"
    std::string_view display_name;  // "Small", "Medium", "Turbo", "Large v3"
    std::string_view file_name;     // "ggml-small.bin", ...
};

// The downloadable models, smallest first.
const std::vector<WhisperModelInfo>& whisper_model_variants();
const WhisperModelInfo& whisper_model_info(WhisperModelVariant variant);

// data folder/whisper-server/whisper-server
std::filesystem::path server_exe_path(const std::filesystem::path& data_dir);
// Whether the metadata of the server executable can be read.
bool server_binary_present(const std::filesystem::path& data_dir);
// Read from variant.txt while the executable is present: "cuda", "openblas"/"open_blas",
// anything else (or an unreadable file) is the CPU build.
std::optional<WhisperServerVariant> installed_server_variant(const std::filesystem::path& data_dir);
// The largest model whose file is in whisper-models.
std::optional<WhisperModelVariant> detect_installed_model(const std::filesystem::path& data_dir);

// Entries of the data folder named "whisper-server.new…" or "whisper-server.old…", sorted
// by name so every start sees them in the same order; empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_server_swap_leftovers(const std::filesystem::path& data_dir);
// Removes a folder tree or a file (a link itself, never its target); failures are logged.
void remove_path_logged(const std::filesystem::path& path);
// Up to 10 attempts, 100 ms apart; the last error on failure.
Result<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               Clock& clock = default_clock());
// The folder's name starts with `prefix` and it holds the server executable.
bool is_server_folder(std::string_view prefix, const std::filesystem::path& folder);

// Puts back the server build that an interrupted swap moved aside (when the installed
// one is gone) and removes every other leftover of the swap.
void recover_interrupted_server_swap(const std::filesystem::path& data_dir, Clock& clock = default_clock());

struct DetectedWhisperModel {
    WhisperModelVariant variant;
    std::string file_name;
    std::string display_name;
};

struct SpeechServerFiles {
    std::optional<DetectedWhisperModel> model;
    std::optional<WhisperServerVariant> variant;
};

// What the speech server manager starts from: the installed model, the swap recovery and
// clean-up, then the installed variant; logs what was detected.
SpeechServerFiles inspect_speech_server_files(const std::filesystem::path& data_dir, Clock& clock = default_clock());

}  // namespace qvx::infrastructure::speech_server
