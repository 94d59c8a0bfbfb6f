// The capture engine against a private PulseAudio server:
//  1. from the start call to the first captured sample, p50/p95 over 100 starts,
//     through the standby and through a cold open, beside parecord's own cold start
//     measured the same way (spawn to its first recorded byte) in the same run;
//  2. the noise suppressors' effect: recognition (word error rate) of speech
//     mixed with noise, through the chain with WebRTC's suppressor, with
//     speexdsp's, and with none;
//  3. CPU of the signal chain per second of audio, with and without suppression,
//     and of the real worker thread recording from the server.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "infrastructure/audio/capture_worker.hpp"
#include "infrastructure/audio/dsp.hpp"
#include "infrastructure/audio/input_source.hpp"
#include "infrastructure/audio/wav.hpp"
#include "platform/linux/audio_input_pulse.hpp"
#include "support/pulse_server.hpp"

// Runs its measurements one after another from main against a PulseAudio server it starts itself,
// and prints each result as it is ready. The latency part takes turns between engine starts and
// parecord spawns and gathers elapsed milliseconds for the percentiles. The suppression part mixes
// noise into recorded utterances, sends the mix through a signal chain and scores the recogniser's
// text against the transcription. The last part records through the capture service and reads the
// recording thread's run time from /proc around a sleep. The engine starts and the service share
// one input context, whose standby is reset under its mutex.
extern char** environ;

using namespace qvx::infrastructure::audio;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One start through the engine's opener: the call to the first buffer's stamp.
std::optional<double> engine_start(AudioInputContext& context, bool through_standby) {
    // Both branches finish before t0, so preparing the standby is not part of the figure. The cold
    // branch drops any standby left by an earlier start.
    if (through_standby) {
        if (!prepare_standby_input(context, std::nullopt)) return std::nullopt;
    } else {
        std::lock_guard lock(context.standby_mutex);
        context.standby.reset();
    }
    auto channel = make_channel<CaptureMsg>();
    const auto t0 = Clock::now();
    auto log = new_start_phase_log("bench", t0, "recording_start");
    auto input = through_standby ? open_capture_input(context, std::nullopt, channel.tx, log)
                                 : open_fresh_input(context, std::nullopt, channel.tx, log);
    if (!input) return std::nullopt;
    std::optional<CaptureMsg> msg;
    // The two seconds apply to each message, not to the whole loop. Messages of other kinds are
    // skipped, and a wait that brings no message ends the loop.
    while (channel.rx.recv_for(std::chrono::seconds(2), msg) == RecvStatus::Message) {
        if (std::holds_alternative<capture_msg::Samples>(msg->body)) break;
    }
    // The figure comes from the stamp kept in the log, not from the moment this thread received
    // the message, so the receiver's own wake-up is not counted.
    auto first = log.first_sample->get();
    // Released before the stamp is checked, so a start without a sample lets go of its input too.
    input->reset();
    if (!first) return std::nullopt;
    return ms_between(t0, *first);
}

// This process's environment with the fixture's variables in place of its own (HOME finds
// the daemon's cookie).
std::vector<std::string> environment_with(const std::vector<std::string>& env_extra) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The key keeps its '=', so that HOME=/a gives way to an extra beginning HOME= but not to
        // one beginning HOMEPATH=. Searching with rfind from position 0 tests the prefix only.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : env_extra) replaced = replaced || x.rfind(key, 0) == 0;
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& x : env_extra) env_strings.push_back(x);
    return env_strings;
}

// The strings as a null-terminated array for exec; valid while `strings` is unchanged.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// parecord started cold: spawn to its first byte of recorded audio on its output.
std::optional<double> parecord_start(const std::vector<std::string>& env_extra) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on descriptor 1
    // does not carry the flag, so the child's standard output stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Kept in a named variable because env holds only pointers into these strings, which must live
    // until the spawn has returned.
    std::vector<std::string> env_strings = environment_with(env_extra);
    auto env = c_string_array(env_strings);
    const char* argv[] = {"parecord", "--raw", "--latency-msec=20", "-d", "vmic", "--rate=16000", "--channels=1",
                          "--format=s16le", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawnp(&pid, "parecord", &actions, nullptr, const_cast<char**>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end, so that a child that exits early shows as end of file on
    // the pipe.
    close(fds[1]);
    std::optional<double> result;
    if (rc == 0) {
        pollfd p{fds[0], POLLIN, 0};
        // poll also returns above zero on a hang-up, so the start counts only if read then
        // delivers bytes. The time is taken before the read, which keeps the copy out of the
        // figure.
        if (poll(&p, 1, 3000) > 0) {
            const auto t1 = Clock::now();
            char b[64];
            if (read(fds[0], b, sizeof b) > 0) result = ms_between(t0, t1);
        }
        // Ended and reaped here, so no recorder is still running when the next measurement starts.
        // The pid is valid only after a successful spawn, hence the branch.
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return result;
}

// Failed starts are missing from v, so n shows how many values stand behind the figures. With 100
// values, p95 reads index 94 (0.95 * 99 + 0.5 = 94.55, cut to 94). With none, both figures print
// as 0.
void print_latency(const char* what, std::vector<double> v, const char* note = "") {
    std::printf("  %-34s p50 %7.1f ms  p95 %7.1f ms  (n=%zu)%s\n", what, qvx::bench::percentile(v, 0.5),
                qvx::bench::percentile(v, 0.95), v.size(), note);
}

// Skips a fixed 44-byte header without reading it, so the input must be a plain 16-bit WAV with
// exactly that header. An odd last byte is dropped: 47 bytes give (47 - 44) / 2 = 1 sample.
// Anything of 44 bytes or less gives no samples.
std::vector<std::int16_t> wav_samples(const std::string& wav) {
    std::vector<std::int16_t> pcm;
    if (wav.size() <= 44) return pcm;
    pcm.resize((wav.size() - 44) / 2);
    std::memcpy(pcm.data(), wav.data() + 44, pcm.size() * 2);
    return pcm;
}

// A file that cannot be opened gives an empty string, which wav_samples turns into an empty sample
// list.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Utterance {
    std::vector<std::int16_t> pcm;  // 16 kHz mono
    std::string text;
};

// Each line holds the text followed by the recording's name in parentheses: "<s> good day </s>
// (clip-1)" gives the text " good day " with its blanks and the file clip-1.wav. The last pair of
// parentheses is taken, and lines without one are skipped.
std::vector<Utterance> librivox_utterances() {
    const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/";
    std::ifstream in(dir + "transcription");
    std::vector<Utterance> out;
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string id = line.substr(open + 1, close - open - 1);
        std::string text = line.substr(0, open);
        for (const char* tag : {"<s>", "</s>"})
            for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag)) text.erase(at, std::strlen(tag));
        out.push_back({wav_samples(read_file(dir + id + ".wav")), text});
    }
    return out;
}

// Speech plus noise at the given SNR (white noise and a 50 Hz hum with harmonics).
std::vector<float> mix_noise(const std::vector<std::int16_t>& speech, double snr_db, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double speech_power = 0;
    for (auto s : speech) speech_power += static_cast<double>(s) * s;
    // Dividing by at least 1 keeps an empty utterance from dividing by zero; its mix is then empty
    // as well.
    speech_power /= std::max<std::size_t>(speech.size(), 1);
    std::vector<double> noise(speech.size());
    double noise_power = 0;
    for (std::size_t i = 0; i < noise.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        noise[i] = gauss(rng) + 0.7 * std::sin(2 * M_PI * 50 * t) + 0.4 * std::sin(2 * M_PI * 150 * t);
        noise_power += noise[i] * noise[i];
    }
    noise_power /= std::max<std::size_t>(noise.size(), 1);
    // Power grows with the square of the amplitude, hence the root. With speech power 1000, noise
    // power 1 and 10 dB, the scale is sqrt(1000 / 10) = 10, which raises the noise power to 100, a
    // tenth of the speech. At 0 dB both powers are equal.
    const double scale = std::sqrt(speech_power / (noise_power * std::pow(10.0, snr_db / 10.0)));
    std::vector<float> mixed(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i)
        mixed[i] = static_cast<float>((speech[i] + noise[i] * scale) / 32768.0);
    return mixed;
}

// Builds a new chain for each call, so no filter state passes from one utterance to the next. If
// the chain cannot be made, the result is empty and cpu_ms is left as the caller set it.
std::vector<std::int16_t> run_chain(const std::vector<float>& input, bool ns, SuppressorKind kind, double* cpu_ms) {
    auto chain = new_dsp_chain_with(16000, 1, 16000, ns, false, kind);
    if (!chain) return {};
    timespec a{}, b{};
    // The thread's CPU clock leaves out time spent waiting or used by other threads. It starts
    // after the chain is built, so construction is not counted.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at < input.size(); at += 320) {  // 20 ms buffers, as the server sends them
        // The last buffer may be shorter: 700 samples go in as 320, 320 and 60.
        const std::size_t n = std::min<std::size_t>(320, input.size() - at);
        auto part = dsp_process_interleaved(*chain, std::span<const float>(input).subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
    }
    // Must follow the last buffer: it fetches what the chain still holds, without which the end of
    // the utterance could be missing from the recogniser's input.
    auto tail = dsp_flush(*chain);
    out.insert(out.end(), tail.begin(), tail.end());
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // The nanosecond difference may be negative and still add up: from 1.9 s to 2.1 s gives 1000 -
    // 800 = 200 ms.
    if (cpu_ms) *cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    return out;
}

// SNR of the output against the clean speech (least-squares gain, no delay: the chain keeps alignment).
double snr_db(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& out) {
    const std::size_t n = std::min(clean.size(), out.size());
    double cc = 0, co = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cc += static_cast<double>(clean[i]) * clean[i];
        co += static_cast<double>(clean[i]) * out[i];
    }
    const double g = cc > 0 ? co / cc : 0;
    double sig = 0, err = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = g * clean[i];
        sig += s * s;
        err += (out[i] - s) * (out[i] - s);
    }
    return err > 0 ? 10 * std::log10(sig / err) : 99;
}

// Splits on white space, so the extra blanks left where the sentence tags were removed add no
// words.
std::size_t count_words(const std::string& s) {
    std::istringstream in(s);
    std::size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

// Runtime (ns) of the calling process's thread named `name`, from /proc.
std::optional<std::uint64_t> thread_runtime_ns(const std::string& name) {
    // Stays empty until a thread matches, which tells a missing thread from one that has not run
    // yet. Threads sharing the name are added together.
    std::optional<std::uint64_t> total;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        // The first field of schedstat is the time spent on the CPU, in nanoseconds.
        std::ifstream sched(entry.path() / "schedstat");
        std::uint64_t run = 0;
        sched >> run;
        total = total.value_or(0) + run;
    }
    return total;
}

}  // namespace

// Silence played into the null sink at 20 ms latency: without a stream the null sink renders in
// 2 s blocks, and every recording of its monitor (ours and parecord's) waits for the next block.
pid_t play_silence(const std::vector<std::string>& env_extra) {
    std::vector<std::string> env_strings = environment_with(env_extra);
    auto env = c_string_array(env_strings);
    const char* argv[] = {"pacat", "--playback", "--raw", "--latency-msec=20", "-d", "vspk", "--rate=16000",
                          "--channels=1", "--format=s16le", "/dev/zero", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "pacat", nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0) return -1;
    // Gives the player time to connect before the first measurement. The caller owns the returned
    // pid and has to end and reap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // Line buffering makes each finished line appear at once even when the output goes to a file
    // or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    auto pulse = qvx::testing::PulseServer::start(&why);
    if (!pulse) {
        std::printf("capture_bench: no PulseAudio server (%s)\n", why.c_str());
        return 1;
    }
    auto context = make_audio_input_context(qvx::platform::make_pulse_audio_input());

    std::printf("Start call to first captured sample (PulseAudio, virtual microphone, 20 ms fragments):\n");
    std::vector<double> standby, cold, parecord;
    const pid_t silence = play_silence(pulse->client_env());
    // The three kinds of start alternate within each round, so a change in machine load during the
    // run touches them all alike.
    for (int i = 0; i < 100; ++i) {
        if (auto v = engine_start(*context, true)) standby.push_back(*v);
        if (auto v = engine_start(*context, false)) cold.push_back(*v);
        if (auto v = parecord_start(pulse->client_env())) parecord.push_back(*v);
    }
    print_latency("through the standby", standby, "   aim: within one 20 ms fragment");
    print_latency("cold open", cold);
    print_latency("parecord cold start (same run)", parecord);
    // The check matters because play_silence returns -1 on failure, and kill with -1 would signal
    // every process this user may signal.
    if (silence > 0) {
        kill(silence, SIGTERM);
        int status;
        waitpid(silence, &status, 0);
    }
    if (only == "latency") return 0;

    std::printf("\nNoise suppression on speech mixed with noise (pocketsphinx-testdata librivox, 16 kHz):\n");
    const auto utterances = librivox_utterances();
    // The "none" variant still runs through the chain with suppression off, so its CPU figure is
    // the base the other two are compared with.
    struct Variant {
        const char* name;
        bool ns;
        SuppressorKind kind;
    } variants[] = {{"none", false, SuppressorKind::WebRtc},
                    {"webrtc-audio-processing", true, SuppressorKind::WebRtc},
                    {"speexdsp preprocess", true, SuppressorKind::Speex}};
    for (double snr : {10.0, 5.0, 0.0}) {
        std::printf("  input SNR %4.1f dB:\n", snr);
        for (const auto& v : variants) {
            std::size_t errors = 0, words = 0;
            double snr_sum = 0, cpu_total = 0, audio_s = 0;
            // Restarts for every variant, so each one gets exactly the same noise on the same
            // utterance.
            std::uint32_t seed = 1;
            for (const auto& u : utterances) {
                const auto mixed = mix_noise(u.pcm, snr, seed++);
                double cpu = 0;
                const auto out = run_chain(mixed, v.ns, v.kind, &cpu);
                cpu_total += cpu;
                audio_s += static_cast<double>(u.pcm.size()) / 16000.0;
                snr_sum += snr_db(u.pcm, out);
                const auto heard = qvx::testing::recognise_speech(encode_wav_pcm16_mono(std::span<const std::int16_t>(out), 16000));
                // Errors and words are summed over all utterances before dividing, so longer
                // utterances weigh more than short ones.
                errors += qvx::testing::word_errors(heard, u.text);
                words += count_words(u.text);
            }
            // The suppressor path delays the signal, so a sample-aligned SNR says nothing: recognition decides.
            (void)snr_sum;
            std::printf("    %-26s WER %5.1f %%   chain CPU %5.2f ms per s of audio\n", v.name,
                        100.0 * errors / std::max<std::size_t>(words, 1), cpu_total / audio_s);
        }
    }
    {
        // The recogniser's own error rate on the untouched recordings, to set the noisy figures
        // against.
        std::size_t errors = 0, words = 0;
        for (const auto& u : utterances) {
            errors += qvx::testing::word_errors(
                qvx::testing::recognise_speech(encode_wav_pcm16_mono(std::span<const std::int16_t>(u.pcm), 16000)), u.text);
            words += count_words(u.text);
        }
        std::printf("  clean speech, no chain:      WER %5.1f %%\n", 100.0 * errors / std::max<std::size_t>(words, 1));
    }

    std::printf("\nCPU of the worker thread per second of audio (recording the silent virtual microphone 5 s):\n");
    for (bool ns : {false, true}) {
        auto service = make_capture_service(context);
        CaptureRequest request;
        request.recording_id = ns ? "bench-ns" : "bench";
        request.start_instant = Clock::now();
        request.options.noise_suppression = ns;
        request.options.auto_gain_control = true;
        if (!start_capture(service, std::move(request))) {
            std::printf("  recording did not start\n");
            continue;
        }
        // Read once the recording has started, so only work done during the sleep is counted. The
        // name has 14 characters and so fits the 15 that Linux keeps for a thread.
        const auto before = thread_runtime_ns("qvlx-recording").value_or(0);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const auto after = thread_runtime_ns("qvlx-recording").value_or(0);
        auto take = stop_capture(*service, ns ? "bench-ns" : "bench");
        // Falls back to the 5 s slept when there is no take or its duration is 0, which also
        // avoids dividing by zero. A rise of 150,000,000 ns over 5 s prints as 30 ms per second.
        const double take_s = take && take->duration_ms ? take->duration_ms / 1000.0 : 5.0;
        std::printf("  16 kHz, gain on, suppression %-3s  %6.2f ms CPU per s of audio  (take %llu ms)\n",
                    ns ? "on" : "off", (after - before) / 1e6 / take_s,
                    static_cast<unsigned long long>(take ? take->duration_ms : 0));
    }
    {
        std::lock_guard lock(context->standby_mutex);
        context->standby.reset();
    }
    return 0;
}
