#pragma once
// A microphone tests can speak into, with no sound card: a private PulseAudio
// daemon (started by the test in a temporary XDG_RUNTIME_DIR, ended by its PID)
// with a null sink "vspk" and a virtual source "vmic" recording what is played
// into vspk; both are the defaults. flite speaks into it; pocketsphinx reads a
// recording back.
//
//   auto pulse = PulseServer::start();            // nullptr (and a reason) when it cannot run
//   pulse->say("hello world this is a test");     // blocks while it speaks
//   auto speaking = pulse->say_async("…", 50ms);  // starts after a delay, on a thread
//   recognise_speech(wav) / word_errors(heard, expected)
//
// start() points this process's XDG_RUNTIME_DIR at the daemon, so libpulse
// clients in the test (the program's own backend included) find it.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace qvx::testing {

struct ProgramRun {
    int exit_code = -1;
    std::string output;  // standard output
};

// Runs a program by its argument vector (never a shell) with extra environment
// entries, waiting at most `limit`; a program still running then is killed.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

class PulseServer {
public:
    static std::unique_ptr<PulseServer> start(std::string* why_not = nullptr);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& runtime_dir() const { return dir_; }
    std::vector<std::string> client_env() const;

    // Speaks into the microphone (flite's "slt" voice, played with a 1 s buffer); *playing gets
    // how long the playing took, which grows when a loaded machine stalls the player.
    bool say(const std::string& text, std::chrono::milliseconds* playing = nullptr) const;
    // Starts speaking after `delay` on a thread of its own; the future tells whether it played.
    std::future<bool> say_async(const std::string& text, std::chrono::milliseconds delay = {}) const;
    // A WAV file flite made of the text (kept in the runtime folder).
    std::optional<std::filesystem::path> synthesise(const std::string& text) const;
    bool play(const std::filesystem::path& wav) const;
    // pactl with these arguments; its output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;

private:
    PulseServer() = default;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<std::string> previous_runtime_dir_;
};

// What pocketsphinx (the packaged English model) hears in a 16 kHz mono 16-bit WAV, in lower case.
std::string recognise_speech(std::string_view wav);
// Word-level edit distance between what was heard and what was said, in any case (one
// definition for the audio and speech-server tests, in speech_server_support.cpp).
std::size_t word_errors(const std::string& heard, const std::string& expected);

}  // namespace qvx::testing
