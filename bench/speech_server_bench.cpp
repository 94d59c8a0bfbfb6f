// The local speech server against the bare recogniser library doing the same work in the
// same run: start to healthy beside the library's model load, the time per request for a
// 4 s and an 18 s clip beside the library's decode of the same samples, the server's
// memory, and the word error rates of the LibriVox utterances both ways.
#include <httplib.h>
#include <pocketsphinx.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/speech_server_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Skips a header of exactly 44 bytes, so the file must be a plain 16-bit WAV with no extra chunks
// and no shorter than that. 128,044 bytes give 64,000 samples, which is 4 s at 16 kHz.
std::vector<std::int16_t> wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out((bytes.size() - 44) / 2);
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
    return out;
}

std::string wav_of(const std::vector<std::int16_t>& pcm) {
    const std::uint32_t data = static_cast<std::uint32_t>(pcm.size() * 2);
    std::string w = "RIFF";
    // WAV numbers are little-endian: the low byte goes first, so 16 becomes the bytes 16, 0, 0, 0.
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w += static_cast<char>(v >> (8 * i)); };
    auto put16 = [&](std::uint16_t v) { w += static_cast<char>(v); w += static_cast<char>(v >> 8); };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. A 4 s clip gives 128,036.
    put32(36 + data);
    w += "WAVEfmt ";
    // In order: format chunk length, PCM, one channel, 16,000 samples a second, 32,000 bytes a
    // second (16,000 times 2), 2 bytes a frame, 16 bits a sample.
    put32(16); put16(1); put16(1); put32(16000); put32(32000); put16(2); put16(16);
    w += "data";
    put32(data);
    w.append(reinterpret_cast<const char*>(pcm.data()), data);
    return w;
}

// Owns both raw pointers and frees them in its destructor, so an instance must not be copied.
struct Library {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
    explicit Library(const std::string& dir) {
        const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
        // The option list is variadic and has to end with a null pointer. Sending the log to
        // /dev/null keeps the library's messages out of the printed figures.
        config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                             "-logfn", "/dev/null", nullptr);
        decoder = ps_init(config);
    }
    ~Library() {
        ps_free(decoder);
        cmd_ln_free_r(config);
    }
    std::string decode(const std::vector<std::int16_t>& pcm) {
        ps_start_utt(decoder);
        // FALSE leaves the search on, and TRUE says that this one block is the whole utterance.
        ps_process_raw(decoder, pcm.data(), pcm.size(), FALSE, TRUE);
        ps_end_utt(decoder);
        int32 score;
        // Null when nothing was recognised. The text belongs to the decoder, so it is copied into
        // the returned string.
        const char* hyp = ps_get_hyp(decoder, &score);
        return hyp ? hyp : "";
    }
};

// The field name is passed with its colon; stol then skips the blanks and stops at the unit. Gives
// -1 when the process or the field is not there.
long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string model = QVX_POCKETSPHINX_MODELDIR "/en-us";
    const std::string librivox = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
    auto s0870 = wav_samples(librivox + "0870.wav"), s0890 = wav_samples(librivox + "0890.wav"),
         s0920 = wav_samples(librivox + "0920.wav");
    std::vector<std::int16_t> clip4(s0870.begin(), s0870.begin() + 4 * 16000);
    std::vector<std::int16_t> clip18 = s0870;
    clip18.insert(clip18.end(), s0890.begin(), s0890.end());
    clip18.insert(clip18.end(), s0920.begin(), s0920.end());
    // The minimum lets resize only shorten the clip, never pad it with silence; 18 s are 288,000
    // samples.
    clip18.resize(std::min<std::size_t>(clip18.size(), 18 * 16000));
    constexpr int kStarts = 3, kRequests = 3;

    // Start to healthy, and the library's model load.
    std::vector<double> starts, loads;
    pid_t pid = -1;
    int port = 0;
    // The server of the previous round is stopped first, and the last one stays up for the
    // requests below.
    for (int i = 0; i < kStarts; ++i) {
        if (pid > 0) qvx::testing::stop_program(pid);
        port = qvx::testing::free_loopback_port();
        const auto t0 = Clock::now();
        pid = qvx::testing::spawn_program({QVX_BENCH_SPEECH_SERVER, "--model", model, "--port", std::to_string(port)});
        // Until the server listens, the request comes back empty and is tried again after 5 ms, so
        // the start time is only about that precise.
        while (true) {
            httplib::Client client("127.0.0.1", port);
            auto res = client.Get("/health");
            if (res && res->status == 200) break;
            std::this_thread::sleep_for(5ms);
        }
        starts.push_back(ms_since(t0));
    }
    for (int i = 0; i < kStarts; ++i) {
        const auto t0 = Clock::now();
        // The time is taken before the closing brace destroys the decoder, so freeing the model is
        // not counted.
        Library lib(model);
        loads.push_back(ms_since(t0));
    }
    std::printf("start -> healthy: server %.0f ms (median of %d) | bare library model load %.0f ms\n",
                qvx::bench::percentile(starts, 0.5), kStarts, qvx::bench::percentile(loads, 0.5));

    // Loaded once and kept, so the decodes below are timed without a model load, like requests to
    // the running server.
    Library lib(model);
    httplib::Client client("127.0.0.1", port);
    // The reply comes only after recognition, so a long clip needs a generous read timeout.
    client.set_read_timeout(120, 0);
    for (auto* clip : {&clip4, &clip18}) {
        const std::string wav = wav_of(*clip);
        std::vector<double> served, decoded;
        // Server and library take turns within each round, so a change of load on the machine
        // touches both.
        for (int i = 0; i < kRequests; ++i) {
            auto t0 = Clock::now();
            auto res = client.Post("/inference", httplib::MultipartFormDataItems{{"file", wav, "clip.wav", "audio/wav"}});
            served.push_back(ms_since(t0));
            if (!res || res->status != 200) std::printf("request failed\n");
            t0 = Clock::now();
            (void)lib.decode(*clip);
            decoded.push_back(ms_since(t0));
        }
        const double s = qvx::bench::percentile(served, 0.5), d = qvx::bench::percentile(decoded, 0.5);
        std::printf("%.0f s clip: server request %.0f ms | bare library decode %.0f ms | server overhead %.0f ms\n",
                    clip->size() / 16000.0, s, d, s - d);
    }
    // Read after the timed requests, so the peak (VmHWM) includes them, and while the server still
    // runs, as its /proc entry goes with it.
    std::printf("server memory: VmRSS %ld KiB, VmHWM %ld KiB\n", status_kib(pid, "VmRSS:"), status_kib(pid, "VmHWM:"));

    // Errors and words are summed over all utterances before dividing, so longer ones weigh more:
    // 2 errors in 10 words and none in 30 give 5 %.
    std::size_t server_errors = 0, lib_errors = 0, words = 0;
    for (const auto& [file, reference] : qvx::testing::librivox_utterances()) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto res = client.Post("/inference", httplib::MultipartFormDataItems{{"file", bytes, "u.wav", "audio/wav"}});
        // Without a response the heard text is empty, so that utterance is still scored against
        // its reference.
        std::string heard = res ? nlohmann::json::parse(res->body).value("text", "") : "";
        server_errors += qvx::testing::word_errors(reference, heard);
        lib_errors += qvx::testing::word_errors(reference, lib.decode(wav_samples(file.string())));
        words += qvx::testing::split_words(reference).size();
    }
    std::printf("LibriVox word error rate: server %.1f %% | bare library %.1f %% (%zu words)\n",
                100.0 * server_errors / words, 100.0 * lib_errors / words, words);
    qvx::testing::stop_program(pid);
    return 0;
}
