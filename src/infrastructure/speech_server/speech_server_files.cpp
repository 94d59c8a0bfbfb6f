/*
 * Works out which model and which server build the data folder holds, and repairs a build swap
 * that was cut short. inspect_speech_server_files ties the steps together: it looks for a model,
 * runs the swap recovery, and reads the installed variant last, because recovery may just have put
 * that build back. Nothing is cached, so each call looks at the disk again. Filesystem queries,
 * removals and renames take an error_code, so a failed one turns into "absent", a log line or a
 * failed Result.
 */
#include "infrastructure/speech_server/speech_server_files.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

template <typename... Args>
void whisper_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    // Checked before formatting, so a message below the log level costs no string building.
    if (!log::would_log(level, kWhisperLogTarget)) return;
    log::write(level, kWhisperLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Follows links, so a dangling link counts as absent, and so does a path whose status cannot be
// read.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

std::string trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The dot keeps the installed "whisper-server" folder itself from matching, so listing and
// clean-up of leftovers pass over it.
std::string old_prefix() { return std::string(kWhisperServerFolder) + ".old"; }
std::string new_prefix() { return std::string(kWhisperServerFolder) + ".new"; }

}  // namespace

std::string_view whisper_server_variant_name(WhisperServerVariant variant) {
    switch (variant) {
        case WhisperServerVariant::Cpu: return "cpu";
        case WhisperServerVariant::Cuda: return "cuda";
        case WhisperServerVariant::OpenBlas: return "open_blas";
    }
    return "cpu";
}

const std::vector<WhisperModelInfo>& whisper_model_variants() {
    // Built on the first call and kept until the program ends, so references and iterators into it
    // stay valid for callers. The order matters: whisper_model_info falls back to the first entry.
    static const std::vector<WhisperModelInfo> table{
        {WhisperModelVariant::Small, "small", "Small", "ggml-small.bin"},
        {WhisperModelVariant::Medium, "medium", "Medium", "ggml-medium.bin"},
        {WhisperModelVariant::Turbo, "turbo", "Turbo", "ggml-large-v3-turbo.bin"},
        {WhisperModelVariant::LargeV3, "large_v3", "Large v3", "ggml-large-v3.bin"},
    };
    return table;
}

const WhisperModelInfo& whisper_model_info(WhisperModelVariant variant) {
    const auto& table = whisper_model_variants();
    auto it = std::find_if(table.begin(), table.end(), [&](const WhisperModelInfo& m) { return m.variant == variant; });
    return it != table.end() ? *it : table.front();
}

fs::path server_exe_path(const fs::path& data_dir) {
    return data_dir / kWhisperServerFolder / kWhisperServerExe;
}

bool server_binary_present(const fs::path& data_dir) { return metadata_readable(server_exe_path(data_dir)); }

std::optional<WhisperServerVariant> installed_server_variant(const fs::path& data_dir) {
    if (!server_binary_present(data_dir)) return std::nullopt;
    // From here on the executable is known to exist, so a missing or unreadable variant file still
    // yields Cpu rather than none.
    std::ifstream in(data_dir / kWhisperServerFolder / kWhisperVariantFile, std::ios::binary);
    if (!in) return WhisperServerVariant::Cpu;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return WhisperServerVariant::Cpu;
    // A trailing line break must not spoil the match: "cuda\n" becomes "cuda". The comparison is
    // case-sensitive, so "CUDA" ends up as Cpu.
    std::string name = trim(text);
    if (name == "cuda") return WhisperServerVariant::Cuda;
    if (name == "openblas" || name == "open_blas") return WhisperServerVariant::OpenBlas;
    return WhisperServerVariant::Cpu;
}

std::optional<WhisperModelVariant> detect_installed_model(const fs::path& data_dir) {
    static constexpr WhisperModelVariant kLargestFirst[] = {WhisperModelVariant::LargeV3, WhisperModelVariant::Turbo,
                                                            WhisperModelVariant::Medium, WhisperModelVariant::Small};
    // The first hit wins: with the Small and Turbo files both present, LargeV3 is missed and Turbo
    // is returned. A lookup error counts as missing and the search goes on.
    for (auto variant : kLargestFirst) {
        std::error_code ec;
        if (fs::exists(data_dir / kWhisperModelFolder / whisper_model_info(variant).file_name, ec)) return variant;
    }
    return std::nullopt;
}

std::vector<fs::path> list_server_swap_leftovers(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec), end;
    if (ec) return out;
    const std::string olds = old_prefix(), news = new_prefix();
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (starts_with(name, news) || starts_with(name, olds)) out.push_back(it->path());
    }
    // Names compare as text, so ".new" entries come before ".old" ones, and ".old-10" before
    // ".old-2".
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

void remove_path_logged(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not a directory below and
    // goes to fs::remove, which deletes just the link.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
        // A path that is already gone is the wanted outcome and stays silent.
        if (ec && ec != std::errc::no_such_file_or_directory)
            whisper_log(log::Level::Warn, "[whisper] could not remove {}: {}", path.string(), error_text(ec));
        return;
    }
    if (fs::is_directory(st))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) whisper_log(log::Level::Warn, "[whisper] could not remove {}: {}", path.string(), error_text(ec));
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to, Clock& clock) {
    constexpr int kAttempts = 10;
    std::error_code ec;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        ec.clear();
        fs::rename(from, to, ec);
        if (!ec) return ok();
        // Leaves before sleeping after the last attempt, so ten failures wait nine times, about
        // 900 ms in all, and ec still holds the last error.
        if (attempt == kAttempts) break;
        whisper_log(log::Level::Debug, "[whisper] rename {} failed (attempt {}): {}", from.string(), attempt,
                    error_text(ec));
        clock.sleep_for(std::chrono::milliseconds(100));
    }
    return fail(error_text(ec));
}

bool is_server_folder(std::string_view prefix, const fs::path& folder) {
    // The name alone is not enough: a folder without the executable could not serve as a build to
    // restore.
    return starts_with(folder.filename().string(), prefix) && metadata_readable(folder / kWhisperServerExe);
}

void recover_interrupted_server_swap(const fs::path& data_dir, Clock& clock) {
    auto leftovers = list_server_swap_leftovers(data_dir);
    // With the executable in place there is nothing to restore, and all leftovers go. Otherwise
    // one ".old" folder is picked; a ".new" folder is never restored.
    if (!server_binary_present(data_dir)) {
        const std::string olds = old_prefix();
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < leftovers.size(); ++i) {
            if (!is_server_folder(olds, leftovers[i])) continue;
            // The first usable folder is only provisional; one that also has variant.txt replaces
            // it and ends the search. With new-1, old-1 (executable only) and old-2 (both files),
            // chosen goes from 1 to 2.
            if (!chosen) chosen = i;
            if (metadata_readable(leftovers[i] / kWhisperVariantFile)) {
                chosen = i;
                break;
            }
        }
        if (chosen) {
            fs::path candidate = leftovers[*chosen];
            // Taken off the list before the rename, so the clean-up loop below cannot delete the
            // candidate when the rename fails.
            leftovers.erase(leftovers.begin() + static_cast<std::ptrdiff_t>(*chosen));
            const fs::path installed = data_dir / kWhisperServerFolder;
            // The folder may still exist without its executable, and a rename onto a folder that
            // is not empty fails.
            remove_path_logged(installed);
            if (auto moved = rename_with_retry(candidate, installed, clock); !moved)
                whisper_log(log::Level::Warn, "[whisper] could not restore {} (kept for the next start): {}",
                            candidate.string(), moved.error());
            else
                whisper_log(log::Level::Info, "[whisper] restored the server build of an interrupted swap");
        }
    }
    for (const auto& path : leftovers) remove_path_logged(path);
}

SpeechServerFiles inspect_speech_server_files(const fs::path& data_dir, Clock& clock) {
    SpeechServerFiles out;
    if (auto model = detect_installed_model(data_dir)) {
        const auto& info = whisper_model_info(*model);
        out.model = DetectedWhisperModel{*model, std::string(info.file_name), std::string(info.display_name)};
    }
    // Must run before installed_server_variant, which would otherwise report no build although one
    // is waiting in a ".old" folder.
    recover_interrupted_server_swap(data_dir, clock);
    out.variant = installed_server_variant(data_dir);
    if (out.model)
        whisper_log(log::Level::Info, "Detected installed Whisper model: {} ({})", out.model->display_name,
                    out.model->file_name);
    if (out.variant)
        whisper_log(log::Level::Info, "Detected installed Whisper server variant: {}",
                    whisper_server_variant_name(*out.variant));
    return out;
}

}  // namespace qvx::infrastructure::speech_server
