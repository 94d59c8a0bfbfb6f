// iFlytek dictation against a TLS WebSocket fake on loopback.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "infrastructure/maintenance/crypto_text.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"
#include "infrastructure/providers/iflytek.hpp"
#include "infrastructure/providers/iflytek_wire.hpp"
#include "infrastructure/providers/provider_network.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_server.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::ActionErrorKind;
using qvx::testing::WebSocketScript;
using qvx::testing::WebSocketServer;

// Runs the iFlytek dictation adapter against a TLS WebSocket server on loopback and checks the
// signed URL, the audio frames sent and the transcript or error returned. put16 and put32 write
// little-endian numbers for the WAV builder, and reply makes the service's JSON messages. SetUp
// points the default provider network at the test server, and the provider shares a manual clock
// with the fixture, so dates and pauses can be checked. Sessions add up within a test, so later
// checks use a higher index.
void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A 16-bit PCM WAV with a LIST chunk before "fmt " (so the header is not 44 bytes).
std::string wav(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
    std::string data;
    // Writes the same sample to all channels of a frame, so averaging them to mono leaves the wave
    // unchanged.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.05))));
    std::string out = "RIFF";
    // Counts what follows this field: 4 for WAVE, 8 + 5 + 1 for LIST with its pad byte, 8 + 16 for
    // fmt, and 8 plus the samples for data. One second of 48 kHz mono has 96000 sample bytes, so
    // the field holds 96050.
    put32(out, static_cast<std::uint32_t>(4 + 8 + 5 + 1 + 8 + 16 + 8 + data.size()));
    out += "WAVE";
    out += "LIST";
    // States 5 although 6 bytes follow, since RIFF leaves the pad byte out of a chunk's size; a
    // reader has to skip it to find "fmt ".
    put32(out, 5);
    out += std::string("INFOx", 5) + '\0';  // odd size, padded
    out += "fmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

// Puts each word in its own ws entry, as the w of a single cw element. Status 2 marks the last
// message; after a 1 the client keeps reading.
std::string reply(int status, std::vector<std::string> words) {
    nlohmann::json ws = nlohmann::json::array();
    for (auto& w : words) ws.push_back({{"cw", {{{"w", w}}}}});
    return nlohmann::json{{"code", 0}, {"message", "success"}, {"data", {{"status", status}, {"result", {{"ws", ws}}}}}}
        .dump();
}

struct IFlytek : ::testing::Test {
    qvx::test::EnglishLocaleGuard english;
    WebSocketServer server;
    qvx::testing::TempDir dir;
    std::shared_ptr<qvx::testing::ManualClock> clock = std::make_shared<qvx::testing::ManualClock>();
    IFlytekProvider provider{clock};

    // Makes clients trust the server's certificate and connect to its address. TearDown clears
    // this again, because the setting outlives the fixture and would reach other tests.
    void SetUp() override { set_default_provider_network({server.ca_pem(), server.address()}); }
    void TearDown() override { set_default_provider_network({}); }

    domain::ProviderConfig config() {
        domain::ProviderConfig c;
        c.api_key = "key-1";
        c.language = "en";
        c.custom_fields = {{"app_id", "app-9", domain::FieldTransport::Body, false},
                           {"api_secret", "secret-1", domain::FieldTransport::Body, true}};
        return c;
    }
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        qvx::testing::write_file(dir / name, bytes);
        return dir / name;
    }
    // Loops over its own copy of the sessions. at() throws if the session doesn't exist, so
    // callers first wait for the session count.
    std::vector<nlohmann::json> frames(std::size_t session = 0) {
        std::vector<nlohmann::json> out;
        const auto sessions = server.sessions();
        for (const auto& f : sessions.at(session).frames) out.push_back(nlohmann::json::parse(f));
        return out;
    }
};

TEST_F(IFlytek, SignedUrlPacedFramesAndTranscriptFromPartials) {
    // The words arrive in three messages and are joined in order with nothing added, so the blank
    // in "Hello world" is the one sent as a word.
    server.script({{reply(1, {"Hello", " "}), reply(1, {"wor"}), reply(2, {"ld"})}, std::nullopt, false});
    auto text = provider.transcribe(file("a.wav", wav(48000, 1, 48000)), config());
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "Hello world");
    ASSERT_TRUE(server.wait_for_sessions(1));
    const auto session = server.sessions()[0];
    EXPECT_TRUE(session.client_closed);

    // The URL is signed over the host it names and the clock's date.
    const std::string date = "Thu, 01 Jan 1970 00:00:00 GMT";
    // Recomputes the signature from the same secret and the origin string for host and date. The
    // manual clock stands at the Unix epoch, which fixes the date.
    const std::string signature =
        maintenance::base64_encode(maintenance::hmac_sha256("secret-1", iflytek_signature_origin(server.address(), date)));
    const std::string authorization = maintenance::base64_encode(
        R"(api_key="key-1", algorithm="hmac-sha256", headers="host date request-line", signature=")" + signature + "\"");
    EXPECT_EQ(session.target, "/v2/iat?authorization=" + percent_encode(authorization) + "&date=" + percent_encode(date) +
                                  "&host=" + percent_encode(server.address()));

    // One second at 48 kHz becomes one second at 16 kHz: 32000 bytes, 25 frames of 1280.
    auto sent = frames();
    ASSERT_EQ(sent.size(), 25u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["data"]["status"], i == 0 ? 0 : (i + 1 == sent.size() ? 2 : 1)) << i;
        // Indexing a non-const JSON object adds a null member if the name is absent, so is_null
        // also holds for a frame that came without common.
        EXPECT_EQ(sent[i]["common"].is_null(), i != 0);
    }
    EXPECT_EQ(sent[0]["common"]["app_id"], "app-9");
    EXPECT_EQ(sent[0]["business"]["language"], "en_us");
    EXPECT_EQ(sent[0]["data"]["format"], "audio/L16;rate=16000");
    // Paced at the speed of speech: 40 ms after every frame but the last.
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::Duration>(24, std::chrono::milliseconds(40)));
}

TEST_F(IFlytek, AudioIsBroughtTo16kMonoWhateverTheInput) {
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t pcm_bytes;
    };
    const std::string raw(3000, '\x01');
    // 16000 stereo frames are 64000 bytes and halve to 32000 as mono. Input without the RIFF tag
    // passes unchanged, and the 44-byte one keeps its size although it has the tag.
    for (const auto& c : std::vector<Case>{{"stereo16k.wav", wav(16000, 2, 16000), 32000},
                                           {"mono16k.wav", wav(16000, 1, 8000), 16000},
                                           {"raw.pcm", raw, 3000},
                                           {"tiny.wav", std::string("RIFF") + std::string(40, '\0'), 44}}) {
        auto prepared = prepare_iflytek_audio(c.bytes);
        ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
        EXPECT_EQ(prepared->size(), c.pcm_bytes) << c.name;
    }
    EXPECT_EQ(*prepare_iflytek_audio(raw), raw);
    // 64 bytes with the RIFF tag but no WAV structure are an error, unlike the 44-byte case above.
    EXPECT_FALSE(prepare_iflytek_audio(std::string("RIFF") + std::string(60, 'x')));
}

TEST_F(IFlytek, OneFrameAndTheEndsOfAConnection) {
    // One chunk: a single frame with status 0; the service closes before any status 2.
    server.script({{reply(1, {"part"})}, std::size_t{1}, true});
    // 1000 bytes fit in one frame of 1280, so the first frame is also the last, and it keeps
    // status 0 rather than 2. The text received so far counts as the result when the connection
    // closes.
    auto text = provider.transcribe(file("short.pcm", std::string(1000, '\0')), config());
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "part");
    ASSERT_TRUE(server.wait_for_sessions(1));
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0]["data"]["status"], 0);

    // An empty file sends nothing and goes straight to reading.
    server.script({{reply(2, {})}, std::size_t{0}, false});
    auto empty = provider.transcribe(file("empty.pcm", ""), config());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, "");
    ASSERT_TRUE(server.wait_for_sessions(2));
    EXPECT_TRUE(server.sessions()[1].frames.empty());

    // A nonzero code fails the call, and both the code and the service's message are carried into
    // the error; data is null here, so there is no result to read.
    server.script({{R"({"code":10165,"message":"invalid handle","data":null})"}, std::size_t{1}, false});
    auto refused = provider.transcribe(file("b.pcm", std::string(100, '\0')), config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "iFlytek transcription failed: code=10165, msg=invalid handle");
    EXPECT_EQ(refused.error().kind, ActionErrorKind::ProviderError);
}

TEST_F(IFlytek, RefusalsBeforeAnyConnection) {
    auto c = config();
    // Field names are matched with their case, so App_ID does not count as app_id and the
    // credentials are incomplete.
    c.custom_fields[0].name = "App_ID";
    auto missing = provider.transcribe(file("a.pcm", "x"), c);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ActionErrorKind::AuthMissing);
    EXPECT_EQ(missing.error().message, "iFlytek authentication failed \xE2\x80\x94 check App ID, API Key, and API Secret");
    EXPECT_EQ(provider.chat({}, config()).error().message, "iFlytek supports STT only");
    EXPECT_TRUE(server.sessions().empty());

    // The provider already exists, so this setting takes effect because it is read when transcribe
    // runs, not at construction.
    set_default_provider_network({server.ca_pem(), "127.0.0.1:" + std::to_string(qvx::testing::LoopbackServer::closed_port())});
    auto closed = provider.transcribe(file("a.pcm", "x"), config());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message.rfind("Failed to connect to iFlytek WebSocket: ", 0), 0u) << closed.error().message;

    // A server whose certificate the client does not trust gets no audio.
    set_default_provider_network({std::nullopt, server.address()});
    auto untrusted = provider.transcribe(file("a.pcm", "x"), config());
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message.rfind("Failed to connect to iFlytek WebSocket: ", 0), 0u);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
