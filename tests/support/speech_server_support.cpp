/*
 * Starts helper programs for the tests, waits for and kills them, and talks to a local server over
 * 127.0.0.1. Launches go through one posix_spawn wrapper, and a child's end is turned into an
 * optional exit code by a polling wait that the run and stop helpers share. The speech helpers
 * build on this: they run flite and sox to make a WAV, read reference transcripts from disk, and
 * count word errors over the same lower-cased splitting.
 */
#include "support/speech_server_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvx::testing {

namespace {

using namespace std::chrono_literals;

// `argv` must hold at least the program name, since its first element is both the file to search
// for and the name in the error.
pid_t spawn_with_output(const std::vector<std::string>& argv, std::optional<int> fd3, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file actions run in the order they were added, so descriptor 1 is already the file
        // here. Sharing one open file gives stdout and stderr a common offset, and neither
        // overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        // Descriptor 2 has no action in this branch, so the child's error messages still reach the
        // test's own stderr.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (fd3) posix_spawn_file_actions_adddup2(&actions, *fd3, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    // A child inherits the blocked and ignored signals of its parent. Emptying the mask and
    // restoring the defaults lets the SIGTERM from stop_program work whatever the test process had
    // set.
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> c_argv;
    // The pointers borrow from `argv`, which outlives the call; the array must end with a null
    // pointer.
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself. Throwing only after both destroy calls keeps
    // the attributes from leaking.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Polls without blocking, so the time limit needs no signal or extra thread. An empty result means
// still running; a death by signal gives 128 plus its number, so SIGKILL (9) gives 137. A failed
// waitpid, as for a pid that is not our child, gives -1.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "42 (a) b) S 1" the state letter S is two places after the last ')'.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, std::optional<int> fd3) {
    return spawn_with_output(argv, fd3, "");
}

void stop_program(pid_t pid) {
    // kill() treats 0 and negative ids as process groups or as every reachable process, so these
    // must not get through.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_for(pid, 2s)) {
        ::kill(pid, SIGKILL);
        (void)wait_for(pid, 5s);
    }
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it became our child (subreaper)
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TimedProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    char path[] = "/tmp/qvx-run-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    TimedProgramRun run;
    pid_t pid = spawn_with_output(argv, std::nullopt, path);
    run.exit_code = wait_for(pid, timeout);
    if (!run.exit_code) stop_program(pid);
    // The child has been waited for by now, so its output is read after it stopped writing; a
    // timed-out run still returns what it wrote before.
    std::ifstream in(path, std::ios::binary);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(path);
    return run;
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string raw_exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // A refused connection skips the exchange and leaves the reply empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

std::vector<int> health_until_ok(int port, std::chrono::milliseconds timeout) {
    std::vector<int> seen;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1, 0);
        auto res = client.Get("/health");
        int status = res ? res->status : 0;
        // Repeats are folded: 0, 0, 503, 503, 200 is returned as 0, 503, 200.
        if (seen.empty() || seen.back() != status) seen.push_back(status);
        if (status == 200) return seen;
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

std::string flite_wav(const std::string& text, const std::filesystem::path& scratch,
                      const std::vector<std::string>& sox_args) {
    const auto spoken = scratch / "flite.wav";
    auto made = run_program({"flite", "-voice", "slt", "-t", text, "-o", spoken.string()}, 30s);
    // An empty exit code also compares unequal to 0, so a time-out counts as failure.
    if (made.exit_code != 0) return {};
    auto file = spoken;
    if (!sox_args.empty()) {
        file = scratch / "converted.wav";
        std::vector<std::string> argv{"sox", spoken.string()};
        // Between the input and output names, sox applies the options to the output file.
        argv.insert(argv.end(), sox_args.begin(), sox_args.end());
        argv.push_back(file.string());
        if (run_program(argv, 30s).exit_code != 0) return {};
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::pair<std::filesystem::path, std::string>> librivox_utterances() {
    const std::filesystem::path folder = "/usr/share/pocketsphinx/test/data/librivox";
    std::vector<std::pair<std::filesystem::path, std::string>> out;
    std::ifstream in(folder / "transcription");
    std::string line;
    while (std::getline(in, line)) {
        // Each used line ends in an id in parentheses: "<s> A B </s> (x1)" yields x1.wav and "a
        // b". Lines without parentheses are skipped.
        auto open = line.rfind('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string id = line.substr(open + 1, close - open - 1);
        std::string words;
        for (const auto& w : split_words(line.substr(0, open)))
            if (w != "<s>" && w != "</s>") words += (words.empty() ? "" : " ") + w;
        out.emplace_back(folder / (id + ".wav"), words);
    }
    return out;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        // The unsigned char parameter matters, because tolower is undefined for negative values
        // other than EOF.
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        words.push_back(w);
    }
    return words;
}

std::size_t word_errors(const std::string& reference, const std::string& heard) {
    auto r = split_words(reference), h = split_words(heard);
    // One row of the edit-distance table is enough. After pass i, row[j] is the cost of turning
    // the first i reference words into the first j heard words; the starting row is j insertions.
    std::vector<std::size_t> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j) {
            // Saves the value from the previous pass before it is overwritten, as the next column
            // needs it as its diagonal.
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    // "a b c" heard as "a x c d" gives 2, one substitution and one insertion. With nothing heard,
    // the result is the number of reference words.
    return row[h.size()];
}

}  // namespace qvx::testing
