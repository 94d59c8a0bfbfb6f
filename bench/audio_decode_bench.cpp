// Memory of making an audio file fit for an audio-chat model that takes only WAV: the
// same five minutes of sound as a 16 kHz FLAC and as a 384 kHz FLAC, each decoded,
// resampled and wrapped as a 16 kHz WAV. The decoder resamples each block as it comes, so
// the peak above the start should be about the same for both rates, near the size of the
// WAV they become, and far below the 384 kHz samples themselves (what holding them would
// cost). Figures, each rate in a fresh child process: its peak resident memory (VmHWM,
// reset before the run) above its resident memory at the start of the run, and the time.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "application/speech/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Peak resident memory starts again from the current one.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

bool run_sox(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double mib(double bytes) { return bytes / 1048576.0; }

}  // namespace

int main() {
    constexpr int kSeconds = 300;
    const fs::path dir = fs::temp_directory_path() / ("qvx_audio_decode_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const bool peak_resets = reset_peak();
    std::printf("audio_decode_bench: %d s of sound, decoded to a 16 kHz WAV%s\n", kSeconds,
                peak_resets ? "" : " (peak memory cannot be reset here: each figure is the peak so far)");
    int failures = 0;
    for (const int rate : {16000, 384000}) {
        const fs::path file = dir / ("sound_" + std::to_string(rate) + ".flac");
        if (!run_sox({"sox", "-n", "-r", std::to_string(rate), "-c", "1", file.string(), "synth",
                      std::to_string(kSeconds), "sine", "300", "vol", "0.0001"})) {
            std::printf("  sox could not make the %d Hz file\n", rate);
            ++failures;
            continue;
        }
        // Each rate in a process of its own, so neither inherits the other's heap.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            ++failures;
            continue;
        }
        if (child == 0) {
            auto bytes = std::make_shared<const std::string>(read_all(file));
            const long start_kib = status_kib("VmRSS");
            reset_peak();
            const auto began = std::chrono::steady_clock::now();
            auto out = qvx::application::speech::decode_audio_samples(bytes, nullptr, "flac",
                                                                       std::vector<std::string>{"wav"}, "bench");
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const long peak_kib = status_kib("VmHWM");
            if (!out) {
                std::printf("  %6d Hz: failed: %s\n", rate, out.error().c_str());
                std::fflush(stdout);
                _exit(1);
            }
            const double at_rate = static_cast<double>(rate) * kSeconds * 2;
            std::printf("  %6d Hz file of %5.1f MiB: peak %6.1f MiB above the start (decoder module loaded with it); "
                        "WAV made %5.1f MiB; its samples at %d Hz would be %6.1f MiB; %.2f s\n",
                        rate, mib(static_cast<double>(bytes->size())), (peak_kib - start_kib) / 1024.0,
                        mib(static_cast<double>(out->bytes->size())), rate, mib(at_rate), seconds);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
