// The wait after a 60 s dictation, from the stop press to the text: with background
// transcription (segments sent while the user speaks, only the last one after the stop)
// and without it (the whole take sent after the stop). Both go to the same speech server
// on loopback, which answers /inference after 0.2 s per second of audio it was sent.
// The dictation is fed to the session in real time, 100 ms blocks as the capture worker
// hands them on, so the bench runs for about a minute and a half.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "application/pipeline/background_transcription.hpp"
#include "infrastructure/audio/wav.hpp"

using namespace qvx;
using namespace qvx::application::pipeline;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kBenchRate = 16000;
constexpr double kServerSecondsPerAudioSecond = 0.2;

// Sentences of 3 to 6 s of speaking-level tone with 0.8 s pauses between them.
std::vector<std::int16_t> dictation(double seconds) {
    std::vector<std::int16_t> out;
    const double sentence[] = {4.2, 5.5, 3.1, 6.0, 4.8, 3.7};
    std::size_t k = 0;
    while (out.size() < seconds * kBenchRate) {
        const auto speech = static_cast<std::size_t>(sentence[k++ % 6] * kBenchRate);
        for (std::size_t i = 0; i < speech; ++i)
            out.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 220 * out.size() / kBenchRate)));
        out.insert(out.end(), static_cast<std::size_t>(0.8 * kBenchRate), 0);
    }
    out.resize(static_cast<std::size_t>(seconds * kBenchRate));
    return out;
}

std::string transcribe_over_http(int port, const std::string& wav) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items = {{"file", wav, "audio.wav", "audio/wav"},
                                             {"response_format", "json", "", ""}};
    auto reply = client.Post("/inference", items);
    if (!reply || reply->status != 200) return {};
    return nlohmann::json::parse(reply->body).value("text", "");
}

class HttpSegmentTranscriber : public SegmentTranscriber {
public:
    explicit HttpSegmentTranscriber(int port) : port_(port) {}
    std::string request_id() const override { return "bench"; }
    tl::expected<void, ActionError> prepare() override { return {}; }
    tl::expected<SegmentTranscript, ActionError> transcribe(const std::string& wav) override {
        return SegmentTranscript{transcribe_over_http(port_, wav), 0, 0, false, std::nullopt};
    }
    std::optional<std::int64_t> remaining_calls() override { return std::nullopt; }

private:
    int port_;
};

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

}  // namespace

int main() {
    httplib::Server server;
    int uploads = 0;
    server.Post("/inference", [&](const httplib::Request& request, httplib::Response& response) {
        const auto file = request.get_file_value("file");
        const double audio_seconds = static_cast<double>(file.content.size() - 44) / 2 / kBenchRate;
        std::this_thread::sleep_for(std::chrono::duration<double>(audio_seconds * kServerSecondsPerAudioSecond));
        ++uploads;
        response.set_content(nlohmann::json{{"text", "words " + std::to_string(uploads)}}.dump(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto audio = dictation(60.0);
    const std::string wav = infrastructure::audio::encode_wav_pcm16_mono(audio, kBenchRate);

    // With background transcription.
    auto slot = make_background_slot();
    BackgroundBeginFacts facts;
    facts.setting_on = true;
    facts.sample_rate = kBenchRate;
    facts.request_id = "bench";
    facts.profile_fingerprint = "bench";
    auto id = begin_background_session(*slot, facts, [&] { return std::make_shared<HttpSegmentTranscriber>(port); });
    if (!id) return 1;
    BackgroundFeed feed{*id, slot};
    const auto started = Steady::now();
    for (std::size_t at = 0, block = 0; at < audio.size(); at += 1600, ++block) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(100 * block));
        feed.on_samples(std::span<const std::int16_t>(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)), false);
    }
    const int uploads_before_stop = uploads;
    const auto stop_bg = Steady::now();
    BackgroundFinishRequest finish;
    finish.session_id = *id;
    finish.wav = wav;
    finish.profile_fingerprint = "bench";
    BackgroundFinish done = finish_background_transcription(*slot, finish);
    const double background_wait = seconds_since(stop_bg);
    if (done.kind != BackgroundFinish::Kind::ready) {
        std::printf("background transcription fell back (%s)\n", std::string(session_status_name(done.reason)).c_str());
        return 1;
    }

    // Without: the whole take after the stop.
    const auto stop_whole = Steady::now();
    const std::string whole = transcribe_over_http(port, wav);
    const double whole_wait = seconds_since(stop_whole);

    std::printf("60 s dictation, server answering in %.1f s per 1 s of audio; stop press to text:\n",
                kServerSecondsPerAudioSecond);
    std::printf("  background transcription  %6.2f s  (%d segments, %d sent before the stop)\n", background_wait,
                done.transcript.segments, uploads_before_stop);
    std::printf("  whole take                %6.2f s  (1 upload)\n", whole_wait);
    std::printf("  background / whole take   %6.2f\n", background_wait / whole_wait);
    server.stop();
    serving.join();
    return whole.empty() ? 1 : 0;
}
