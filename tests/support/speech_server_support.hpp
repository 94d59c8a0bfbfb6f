#pragma once
// Helpers for the tests of the local speech server: child processes started by argv, the
// /health wait, speech made by flite, the LibriVox utterances of pocketsphinx-testdata with
// their transcripts, and word error counts.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvx::testing {

// Starts argv[0] (searched on PATH) with stdin and stdout on /dev/null and stderr kept;
// `fd3` becomes the child's descriptor 3. Throws when the program cannot start.
pid_t spawn_program(const std::vector<std::string>& argv, std::optional<int> fd3 = std::nullopt);
// SIGTERM, then SIGKILL after two seconds; reaps the child.
void stop_program(pid_t pid);
// True once no process (or only a zombie, which is reaped) has this id.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout);

struct TimedProgramRun {
    std::optional<int> exit_code;  // nullopt: killed at the time-out
    std::string output;            // stdout and stderr
};
TimedProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A TCP port of 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Sends `request` to 127.0.0.1:port as it is and returns what comes back until the server
// closes or five seconds pass.
std::string raw_exchange(int port, const std::string& request);
// Polls GET /health every 50 ms until it answers 200 or the time runs out; the statuses
// seen in order (0 for no answer), empty when 200 never came.
std::vector<int> health_until_ok(int port, std::chrono::milliseconds timeout);

// The WAV bytes of `text` spoken by flite's "slt" voice (16 kHz mono), converted by sox with
// `sox_args` when given (for example {"-r", "44100", "-c", "2"}); empty when that failed.
std::string flite_wav(const std::string& text, const std::filesystem::path& scratch,
                      const std::vector<std::string>& sox_args = {});
// The five LibriVox utterances: (WAV path, transcript).
std::vector<std::pair<std::filesystem::path, std::string>> librivox_utterances();

std::vector<std::string> split_words(const std::string& text);
// Word-level edit distance (substitutions, insertions, deletions), lower-case.
std::size_t word_errors(const std::string& reference, const std::string& heard);

}  // namespace qvx::testing
