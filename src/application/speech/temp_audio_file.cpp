/*
 * Writes audio bytes to a new file in the temporary folder and deletes that file on request.
 * Creation draws random names until one is free, writes all the bytes, closes the descriptor and
 * only then hands out the path. A failure after the file exists removes it first, so a caller that
 * gets an error has nothing to clean up.
 */
#include "application/speech/temp_audio_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "core/log.hpp"

namespace qvx::application::speech {

namespace {

constexpr std::string_view kTempNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempNameTries = 65536;

std::filesystem::path temp_audio_folder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // A relative folder is resolved now, so the path still points to the same file if the working
    // directory changes later.
    if (dir.is_relative()) dir = std::filesystem::absolute(dir, ec);
    return dir;
}

}  // namespace

Result<TempAudioFile> persist_temp_audio_file(std::string_view bytes, std::string_view format) {
    const std::filesystem::path dir = temp_audio_folder();
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kTempNameAlphabet.size() - 1);
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kTempNameAlphabet[pick(rng)];
        name += ".";
        name += format;
        const std::filesystem::path path = dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // O_EXCL makes a taken name fail with EEXIST, which costs one try and draws a new
            // name; other errors, such as a missing folder, would fail again and end the loop at
            // once.
            if (errno == EEXIST || errno == EADDRINUSE) continue;
            return fail("Failed to create temp file: " + std::string(std::strerror(errno)) + " at path " + path.string());
        }
        std::size_t written = 0;
        // One write may accept only part of the data: of 10000 bytes the first call may take 4096,
        // and the next then starts at offset 4096 and asks for 5904. Empty input skips the loop
        // and leaves an empty file.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The text is taken before close and remove, since either may overwrite errno.
                const std::string error = std::strerror(errno);
                ::close(fd);
                std::error_code ec;
                std::filesystem::remove(path, ec);
                return fail("Failed to write audio: " + error);
            }
            written += static_cast<std::size_t>(n);
        }
        // Closing can report a write error that was delayed until now, so the file counts as
        // complete only after it succeeds.
        if (::close(fd) != 0) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return fail(std::string("Failed to persist temp file"));
        }
        return TempAudioFile{path};
    }
    return fail("Failed to create temp file: too many temporary files exist at path " + dir.string());
}

void drop_temp_audio_file(const TempAudioFile& file) {
    std::error_code ec;
    // A file that is already gone gives false with no error code and is not logged.
    if (!std::filesystem::remove(file.path, ec) && ec)
        log::warn("Failed to remove temp audio file {}: {}", file.path.string(), ec.message());
}

}  // namespace qvx::application::speech
