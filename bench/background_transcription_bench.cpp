// The wait after a 60 s dictation, from the stop press to the text: with background
// transcription (segments sent while the user speaks, only the last one after the stop)
// and with it off (the whole take sent after the stop). Both run through the program's
// own state and commands (recording_start, recording_stop, transcribe_audio) on a scripted
// microphone fed in real time, against the same OpenAI-compatible speech server on
// loopback, which answers after 0.2 s per second of audio it was sent. Each dictation
// takes a minute, so the bench runs for about two and a half.
// Then a 62 s dictation of twelve sentences of uneven loudness, each followed by a 1 s
// pause of faint noise, with background transcription twice: pauses judged on their level
// before the automatic gain (the program's rule) and on the level after it (the former
// rule, got by dropping the gain factors the recording hands the segmenter). Each prints
// the audio sent after the stop and the stop-to-text wait; about two more minutes.
// Last, a take as a microphone in a room records it: twelve sentences spoken by flite, of
// drifting loudness, with the room's echo, a steady noise floor under everything and an
// inhalation in each 1 s pause before the next sentence; with background transcription and
// without it, each printing the audio sent after the stop and the stop-to-text wait.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/dictation/recording_sink.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/speech_server_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::background_bench {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kMicRate = 48000;
constexpr double kServerSecondsPerAudioSecond = 0.2;
constexpr double kDictationSeconds = 60.0;

// Sentences of 3 to 6 s of speaking-level tone with 0.8 s pauses between them.
std::vector<float> dictation(double seconds) {
    std::vector<float> out;
    const double sentence[] = {4.2, 5.5, 3.1, 6.0, 4.8, 3.7};
    std::size_t k = 0;
    while (out.size() < seconds * kMicRate) {
        const auto speech = static_cast<std::size_t>(sentence[k++ % 6] * kMicRate);
        for (std::size_t i = 0; i < speech; ++i)
            out.push_back(0.25f * static_cast<float>(std::sin(2 * 3.14159265 * 220 * out.size() / kMicRate)));
        out.insert(out.end(), static_cast<std::size_t>(0.8 * kMicRate), 0.0f);
    }
    out.resize(static_cast<std::size_t>(seconds * kMicRate));
    return out;
}

// Twelve sentences of 3.6 to 4.5 s, loud and quiet by turns, each followed by 1 s of faint
// noise (the same raw level in every pause).
std::vector<float> uneven_dictation() {
    const double loudness[] = {0.27, 0.018, 0.15, 0.021, 0.36, 0.015, 0.09, 0.02, 0.24, 0.017, 0.075, 0.018};
    std::vector<float> out;
    std::uint32_t noise = 777;
    auto hiss = [&] {
        noise = noise * 1103515245u + 12345u;
        return static_cast<float>(static_cast<int>((noise >> 16) % 105) - 52) / 32768.0f;
    };
    for (std::size_t k = 0; k < 12; ++k) {
        const auto speech = static_cast<std::size_t>((3.6 + 0.3 * static_cast<double>(k % 4)) * kMicRate);
        for (std::size_t i = 0; i < speech; ++i) {
            const double t = static_cast<double>(i) / kMicRate;
            const double syllables = 0.55 + 0.45 * std::sin(2 * 3.14159265 * 4 * t);
            out.push_back(static_cast<float>(loudness[k] * syllables * std::sin(2 * 3.14159265 * (180 + 40 * k) * t)) + hiss());
        }
        for (std::size_t i = 0; i < kMicRate; ++i) out.push_back(hiss());
    }
    return out;
}

// The 16-bit samples of a WAV file's data chunk as floats (-1..1); empty without one.
std::vector<float> wav_floats(const std::string& wav) {
    std::vector<float> out;
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[i])); };
        const std::uint32_t size = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
        if (wav.compare(at, 4, "data") == 0) {
            for (std::size_t i = at + 8; i + 1 < std::min<std::size_t>(wav.size(), at + 8 + size); i += 2)
                out.push_back(static_cast<float>(static_cast<std::int16_t>(byte(i) | byte(i + 1) << 8)) / 32768.0f);
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// Twelve sentences spoken by flite at a brisk pace, each with 1 s of pause after it, as a
// microphone in a room takes them: the loudness drifts from sentence to sentence, the room
// echoes each sentence into its pause (sox's reverb), a breath is drawn in the pause
// before the next sentence (band-limited noise, about 20 dB under the speech), and a steady
// noise floor of about -55 dBFS lies under everything. Empty when flite or sox failed.
std::vector<float> room_dictation(const std::filesystem::path& scratch) {
    const char* sentences[] = {
        "The quarterly report shows that our sales grew faster than we expected in the northern region.",
        "Please send the updated figures to the finance team before the meeting on Thursday morning.",
        "We should also review the marketing budget, because several campaigns ran over their limits.",
        "I think the new product line needs another round of testing with real customers.",
        "Could you ask the design group whether the packaging changes are ready for print.",
        "Our shipping partner has raised prices again, so we need to compare other offers.",
        "The support team answered almost every ticket within a day last month.",
        "Remember that the office will be closed on Monday for the public holiday.",
        "Let us schedule a short call with the engineers to talk about the delays.",
        "The training sessions for new staff will start in the second week of March.",
        "Everyone agreed that the website needs a cleaner layout and faster pages.",
        "Thank you all for your hard work, and I will see you at the next meeting.",
    };
    const double drift[] = {1.0, 0.7, 1.2, 0.5, 0.9, 0.6, 1.3, 0.8, 0.55, 1.1, 0.65, 0.9};
    std::uint32_t seed = 2024;
    auto noise = [&] {  // roughly normal, unit deviation
        double sum = 0.0;
        for (int i = 0; i < 4; ++i) {
            seed = seed * 1664525u + 1013904223u;
            sum += static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 0.5;
        }
        return static_cast<float>(sum * std::sqrt(3.0));
    };
    std::vector<float> out;
    for (std::size_t k = 0; k < 12; ++k) {
        const auto spoken = scratch / "sentence.wav";
        const auto shaped = scratch / "shaped.wav";
        if (qvx::testing::run_program({"flite", "-voice", "slt", "-t", sentences[k], "-o", spoken.string()},
                                      std::chrono::seconds(30)).exit_code != 0)
            return {};
        // Trim flite's silent ends, speak 10 % faster, add the pause, let the room ring into it.
        if (qvx::testing::run_program({"sox", spoken.string(), "-r", std::to_string(kMicRate), shaped.string(), "tempo",
                                       "1.1", "silence", "1", "0.01", "0.3%", "reverse", "silence", "1", "0.01", "0.3%",
                                       "reverse", "vol", std::to_string(0.7 * drift[k]), "pad", "0", "1", "reverb", "25",
                                       "50", "30"},
                                      std::chrono::seconds(30)).exit_code != 0)
            return {};
        std::ifstream in(shaped, std::ios::binary);
        std::vector<float> sentence = wav_floats(std::string(std::istreambuf_iterator<char>(in), {}));
        if (sentence.size() < kMicRate * 2) return {};
        double power = 0.0;
        const std::size_t speech_end = sentence.size() - kMicRate;
        for (std::size_t i = 0; i < speech_end; ++i) power += static_cast<double>(sentence[i]) * sentence[i];
        const double speech_rms = std::sqrt(power / static_cast<double>(speech_end));
        // The breath: 0.35 s starting 0.45 s into the pause, noise through a band of a few
        // hundred hertz to a few kilohertz, under a half-sine envelope.
        const std::size_t breath_from = speech_end + kMicRate * 45 / 100;
        const std::size_t breath_len = kMicRate * 35 / 100;
        float low = 0.0f, high = 0.0f;
        for (std::size_t i = 0; i < breath_len && breath_from + i < sentence.size(); ++i) {
            const float white = noise();
            low += 0.3f * (white - low);     // keeps below about 3 kHz
            high += 0.03f * (low - high);    // what lies below about 250 Hz, taken away
            const double envelope = std::sin(3.14159265 * static_cast<double>(i) / static_cast<double>(breath_len));
            sentence[breath_from + i] += static_cast<float>(0.25 * speech_rms * envelope * (low - high));
        }
        out.insert(out.end(), sentence.begin(), sentence.end());
    }
    float pink = 0.0f;
    for (float& s : out) {
        pink += 0.05f * (noise() - pink);  // a darker noise, of deviation about 0.16
        s += 0.0111f * pink;               // about -55 dBFS
    }
    return out;
}

// The speech server: each upload is answered after 0.2 s per second of its audio.
struct SlowSpeechServer {
    httplib::Server server;
    std::thread thread;
    std::atomic<int> uploads{0};
    std::atomic<std::uint64_t> audio_ms{0};  // all audio received, counted as each upload arrives
    int port = 0;

    SlowSpeechServer() {
        server.Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
            const auto file = request.get_file_value("file");
            const double audio_seconds = file.content.size() > 44 ? (file.content.size() - 44) / 2.0 / 16000.0 : 0.0;
            audio_ms += static_cast<std::uint64_t>(audio_seconds * 1000);
            std::this_thread::sleep_for(std::chrono::duration<double>(audio_seconds * kServerSecondsPerAudioSecond));
            const int n = ++uploads;
            response.set_content(json{{"text", "Words of upload " + std::to_string(n) + "."}}.dump(), "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SlowSpeechServer() {
        server.stop();
        thread.join();
    }
};

// The program's state and commands over a temp data folder and a scripted microphone.
struct Program {
    test::EnglishLocaleGuard english;
    testing::TempDir dir;
    std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;

    explicit Program(int server_port) {
        testing::add_default_microphone(*audio, kMicRate);
        testing::write_dictation_action(dir.path());

        auto clipboard = testing::use_fake_platform(app, windows, secrets);
        app->platform.keys = std::make_shared<platform::fake::FakeKeySender>(app->platform.clock, clipboard);
        app->platform.audio_input = audio;
        testing::open_command_program(app, state, table, *windows, dir.path(), 3);
        platform::WindowConfig config;
        config.label = "main";
        (void)windows->create_window(config);
        testing::add_speech_connection(*state, *secrets, "http://127.0.0.1:" + std::to_string(server_port) + "/v1",
                                       "sk-bench");
    }
    ~Program() { testing::close_command_program(app); }
    json call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), std::chrono::seconds(300));
        if (!reply || !reply->ok) {
            std::printf("%s failed: %s\n", command.c_str(), reply ? reply->value.dump().c_str() : "no reply");
            return nullptr;
        }
        return reply->value;
    }
};

struct DictationRun {
    double stop_to_text = 0;
    int uploads_before_stop = 0;
    int uploads_after_stop = 0;
    double audio_after_stop = 0;  // seconds of audio whose upload was sent after the stop press
    std::string text;
};

// One dictation spoken in real time in 20 ms buffers; the stop press is timed to the text.
DictationRun dictate(Program& program, SlowSpeechServer& server, const std::vector<float>& speech, bool background) {
    (*program.state->settings->lock())->audio.stt_background_transcription = background;
    const int before = server.uploads;
    json started = program.call("recording_start", {{"scope", "action"},
                                                    {"actionId", "dict"},
                                                    {"overlay", false},
                                                    {"background", {{"language", ""}, {"output_language", ""}}}});
    const std::string id = started.is_object() ? started.value("recording_id", "") : "";
    constexpr std::size_t kBuffer = kMicRate / 50;
    const auto t0 = Steady::now();
    for (std::size_t at = 0, n = 0; at < speech.size(); at += kBuffer, ++n) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * n));
        program.audio->push(std::vector<float>(speech.begin() + at, speech.begin() + std::min(speech.size(), at + kBuffer)));
    }
    DictationRun run;
    run.uploads_before_stop = server.uploads - before;
    const std::uint64_t sent_ms = server.audio_ms;
    const auto stop = Steady::now();
    program.call("recording_stop", {{"recordingId", id}});
    json text = program.call("transcribe_audio", {{"recordingId", id}, {"target", "text"}, {"language", ""},
                                                  {"outputLanguage", ""}, {"actionId", "dict"}, {"fromHotkey", false},
                                                  {"isPromptbar", false}});
    run.stop_to_text = std::chrono::duration<double>(Steady::now() - stop).count();
    run.uploads_after_stop = server.uploads - before - run.uploads_before_stop;
    run.audio_after_stop = static_cast<double>(server.audio_ms - sent_ms) / 1000.0;
    run.text = text.is_object() ? text.value("result", "") : "";
    return run;
}

}  // namespace
}  // namespace qvx::background_bench

int main() {
    using namespace qvx::background_bench;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SlowSpeechServer server;
    Program program(server.port);
    const auto speech = dictation(kDictationSeconds);

    const DictationRun with = dictate(program, server, speech, true);
    const DictationRun without = dictate(program, server, speech, false);

    std::printf("%.0f s dictation, server answering in %.1f s per 1 s of audio; stop press to text "
                "(includes the 0.75 s tail the stop keeps recording):\n",
                kDictationSeconds, kServerSecondsPerAudioSecond);
    std::printf("  background transcription  %6.2f s  (%d uploads before the stop, %d after)\n", with.stop_to_text,
                with.uploads_before_stop, with.uploads_after_stop);
    std::printf("  whole take                %6.2f s  (%d uploads before the stop, %d after)\n", without.stop_to_text,
                without.uploads_before_stop, without.uploads_after_stop);
    if (without.stop_to_text > 0)
        std::printf("  background / whole take   %6.2f\n", with.stop_to_text / without.stop_to_text);
    bool ok = !with.text.empty() && !without.text.empty() && with.uploads_before_stop >= 2 &&
                    without.uploads_before_stop == 0 && without.uploads_after_stop == 1;

    const auto uneven = uneven_dictation();
    const DictationRun mended = dictate(program, server, uneven, true);
    const auto hooks = qvx::commands::dictation::recording_background_hooks();
    auto gain_blind = hooks;
    gain_blind.feed_samples = [feed = hooks.feed_samples](const std::string& session, std::uint64_t chunk,
                                                          std::span<const std::int16_t> samples, std::span<const float>,
                                                          bool discontinuity) {
        return feed && feed(session, chunk, samples, {}, discontinuity);
    };
    qvx::commands::dictation::set_recording_background_hooks(gain_blind);
    const DictationRun former = dictate(program, server, uneven, true);
    qvx::commands::dictation::set_recording_background_hooks(hooks);
    std::printf("%.0f s dictation of 12 sentences of uneven loudness with 1 s pauses, background transcription, "
                "automatic gain on:\n", static_cast<double>(uneven.size()) / kMicRate);
    std::printf("  pauses judged before gain  %6.2f s sent after the stop, stop to text %6.2f s (%d uploads before)\n",
                mended.audio_after_stop, mended.stop_to_text, mended.uploads_before_stop);
    std::printf("  pauses judged after gain   %6.2f s sent after the stop, stop to text %6.2f s (%d uploads before)\n",
                former.audio_after_stop, former.stop_to_text, former.uploads_before_stop);

    const auto room = room_dictation(program.dir.path());
    if (room.empty()) {
        std::printf("room take: flite or sox failed, not run\n");
    } else {
        const DictationRun room_with = dictate(program, server, room, true);
        const DictationRun room_without = dictate(program, server, room, false);
        std::printf("%.0f s dictation of 12 sentences spoken by flite, drifting loudness, room echo, a breath in each "
                    "1 s pause, noise floor about -55 dBFS:\n", static_cast<double>(room.size()) / kMicRate);
        std::printf("  background transcription  %6.2f s sent after the stop, stop to text %6.2f s (%d uploads before, "
                    "%d after)\n", room_with.audio_after_stop, room_with.stop_to_text, room_with.uploads_before_stop,
                    room_with.uploads_after_stop);
        std::printf("  whole take                %6.2f s sent after the stop, stop to text %6.2f s\n",
                    room_without.audio_after_stop, room_without.stop_to_text);
        ok = ok && !room_with.text.empty() && !room_without.text.empty();
    }
    if (!ok) std::printf("unexpected run: texts '%s' / '%s'\n", with.text.c_str(), without.text.c_str());
    return ok ? 0 : 1;
}
