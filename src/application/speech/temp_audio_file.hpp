#pragma once
// The file a dedicated speech-to-text attempt uploads: created exclusively under a fresh
// random name (".tmpXXXXXX.<format>") in the system's temporary folder, mode 0600, and
// removed when the attempt ends.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace qvx::application::speech {

struct TempAudioFile {
    std::filesystem::path path;
};

Result<TempAudioFile> persist_temp_audio_file(std::string_view bytes, std::string_view format);
// Logs "Failed to remove temp audio file <path>: <error>" when it cannot delete.
void drop_temp_audio_file(const TempAudioFile& file);

// Removes its file when it goes out of scope.
class TempAudioFileGuard {
public:
    explicit TempAudioFileGuard(TempAudioFile file) : file_(std::move(file)) {}
    ~TempAudioFileGuard() { drop_temp_audio_file(file_); }
    TempAudioFileGuard(const TempAudioFileGuard&) = delete;
    TempAudioFileGuard& operator=(const TempAudioFileGuard&) = delete;
    const std::filesystem::path& path() const { return file_.path; }

private:
    TempAudioFile file_;
};

}  // namespace qvx::application::speech
