/*
 * Runs helper programs as child processes and builds on them a private PulseAudio daemon whose
 * virtual microphone records whatever is played into its sink. Children start through one spawn
 * helper; run_program adds a pipe, a time limit and reaping, and the server's pactl, flite and
 * paplay calls go through it. start() creates the folder, spawns the daemon, waits until it
 * answers and only then changes this process's environment; the destructor stops the daemon before
 * removing the folder. Speech travels as text to a WAV file, into the sink, and back as text
 * through the recogniser.
 */
#include "support/pulse_server.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pocketsphinx.h>

extern char** environ;

namespace qvx::testing {

namespace {

// Copies this process's environment, leaving out the variables that `extra` sets, so that no name
// appears twice. Names are compared up to and including the '=': an extra "HOME=/tmp/a" replaces
// "HOME=/root" but leaves "HOMEPAGE=x" alone.
std::vector<std::string> pulse_base_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& x : extra)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts a child with stdin and stderr on /dev/null, and stdout on out_fd or, when that is
// negative, on /dev/null too. The caller must reap the returned PID.
pid_t pulse_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = pulse_base_env(extra_env);
    std::vector<char*> env;
    // These pointers lead into env_strings, which therefore has to stay alive and unchanged until
    // the spawn has returned.
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 clears close-on-exec on its copy, so descriptors 0 to 2 survive the exec while the
    // O_CLOEXEC originals do not leak into the child.
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    return rc == 0 ? pid : -1;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       std::chrono::milliseconds limit) {
    // exit_code starts at -1 and keeps that value when the pipe or the spawn fails, or when the
    // time limit strikes.
    ProgramRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    // The parent closes its own copy of the write end right after the spawn; while it stayed open,
    // the read loop below would never see the end of the output.
    const pid_t pid = pulse_spawn(argv, extra_env, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return run;
    }
    // One deadline covers both reading the output and waiting for the exit, so the two together
    // share `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // The end of the output is not the end of the program, which may close stdout and run on. Its
    // exit is therefore polled without blocking, so that the deadline still applies.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::unique_ptr<PulseServer> PulseServer::start(std::string* why_not) {
    auto say_why = [&](std::string text) {
        if (why_not) *why_not = std::move(text);
        return nullptr;
    };
    char pattern[] = "/tmp/qvx-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) return say_why("no temporary folder");
    // From here on, a failing return destroys `server`, and its destructor ends the daemon if one
    // was started and removes the folder.
    std::unique_ptr<PulseServer> server(new PulseServer());
    server->dir_ = pattern;
    ::chmod(pattern, 0700);
    const auto env = server->client_env();
    const std::string log_target = "file:" + (server->dir_ / "pa.log").string();
    // The daemon is our own child (no daemonizing), so its PID is the one we spawned.
    server->pid_ = pulse_spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=" + log_target,
                                "-L", "module-native-protocol-unix", "-L",
                                "module-null-sink sink_name=vspk rate=16000 channels=1", "-L",
                                "module-virtual-source source_name=vmic master=vspk.monitor"},
                               env, -1);
    if (server->pid_ < 0) return say_why("pulseaudio could not be started");
    bool up = false;
    // At most 250 tries with 20 ms between them, so about 5 s of pauses, plus the time the pactl
    // runs take (each limited to 2 s).
    for (int i = 0; i < 250 && !up; ++i) {
        up = run_program({"pactl", "info"}, env, std::chrono::seconds(2)).exit_code == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) return say_why("pulseaudio did not come up");
    server->pactl({"set-default-sink", "vspk"});
    server->pactl({"set-default-source", "vmic"});
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) server->previous_runtime_dir_ = old;
    ::setenv("XDG_RUNTIME_DIR", server->dir_.c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    return server;
}

// Gives the daemon 200 polls of 10 ms, about 2 s, to end after SIGTERM before SIGKILL. Either way
// it is reaped, and gone before its folder is deleted.
PulseServer::~PulseServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (previous_runtime_dir_)
        ::setenv("XDG_RUNTIME_DIR", previous_runtime_dir_->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> PulseServer::client_env() const {
    return {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string()};
}

// A successful command that prints nothing gives an empty string, which differs from the nullopt
// of a failed or timed-out one.
std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, client_env(), std::chrono::seconds(10));
    if (run.exit_code != 0) return std::nullopt;
    return run.output;
}

std::optional<std::filesystem::path> PulseServer::synthesise(const std::string& text) const {
    // Atomic and shared by all servers, so calls from several threads get different names:
    // say-0.wav, say-1.wav and so on.
    static std::atomic<int> counter{0};
    const auto wav = dir_ / ("say-" + std::to_string(counter++) + ".wav");
    if (run_program({"flite", "-voice", "slt", "-t", text, "-o", wav.string()}, {}, std::chrono::seconds(30)).exit_code != 0)
        return std::nullopt;
    return wav;
}

bool PulseServer::play(const std::filesystem::path& wav) const {
    // The null sink's default latency is 2 s, which delivers speech in 2 s blocks and underruns for
    // 20 ms at a time on a loaded machine. A 100 ms buffer runs dry whenever a loaded machine holds
    // the player back for longer: silence lands inside the words and pocketsphinx hears other words.
    // A second of buffer rides out those stalls; the recorder's own low latency still sets how often
    // the sink hands the audio on.
    return run_program({"paplay", "--latency-msec=1000", "-d", "vspk", wav.string()}, client_env(), std::chrono::seconds(60))
               .exit_code == 0;
}

bool PulseServer::say(const std::string& text, std::chrono::milliseconds* playing) const {
    auto wav = synthesise(text);
    if (!wav) return false;
    // The clock starts after the synthesis, so *playing covers the player's run only. When the
    // synthesis fails, *playing is left untouched.
    const auto t0 = std::chrono::steady_clock::now();
    const bool played = play(*wav);
    if (playing)
        *playing = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return played;
}

// The synthesis runs on the caller's thread before this returns, so flite's time does not add to
// `delay`. The task uses `this`, so the server must outlive it; a future from std::async also
// blocks in its destructor, so dropping it waits for the playing to end.
std::future<bool> PulseServer::say_async(const std::string& text, std::chrono::milliseconds delay) const {
    auto wav = synthesise(text);
    return std::async(std::launch::async, [this, wav, delay] {
        if (!wav) return false;
        std::this_thread::sleep_for(delay);
        return play(*wav);
    });
}

std::string recognise_speech(std::string_view wav) {
    const std::string dir = std::string(POCKETSPHINX_MODELDIR) + "/en-us";
    const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!config) return {};
    ps_decoder_t* ps = ps_init(config);
    if (!ps) {
        cmd_ln_free_r(config);
        return {};
    }
    std::vector<int16> pcm;
    // Skips a 44-byte header and takes the rest as 16-bit samples: 32044 bytes give 16000 samples,
    // one second at 16 kHz. An odd last byte is dropped, and input of 44 bytes or fewer leaves no
    // samples.
    if (wav.size() > 44) {
        pcm.resize((wav.size() - 44) / 2);
        std::memcpy(pcm.data(), wav.data() + 44, pcm.size() * 2);
    }
    ps_start_utt(ps);
    // The last two flags ask for the search to run now and say that this one call holds the whole
    // utterance.
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    // The hypothesis belongs to the decoder, so it is copied before ps_free; it is null when
    // nothing was recognised.
    std::string text = hyp ? hyp : "";
    ps_free(ps);
    cmd_ln_free_r(config);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace qvx::testing
