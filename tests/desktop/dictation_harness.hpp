#pragma once
// The dictation road of the real program, ready to drive: a private PulseAudio with a
// virtual microphone the program records from (flite speaks into it), the built-in
// "audio to text" action behind Ctrl+Alt+Shift+M pointed at a loopback speech server
// whose key lives in the keyring, and a GTK text field in front to paste into.
//
//   class MyTest : public DictationRoadTest {};
//   TEST_F(MyTest, X) {
//       SpeechAnswerServer stt;
//       ASSERT_NO_FATAL_FAILURE(set_up_dictation(stt.endpoint()));
//       open_field();
//       ASSERT_TRUE(activate_field());
//       ASSERT_TRUE(start_dictation());          // hotkey, then waits until the take is live
//       ASSERT_TRUE(say("hello there"));         // blocks while it speaks
//       press_dictation_hotkey();                // stop: the transcript comes
//       wait_until([&] { return field_->text() == SpeechAnswerServer::transcript(1); }, 60s);
//   }
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "road_fixture.hpp"
#include "speech_answer_server.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_wav.hpp"

namespace qvx::desktop_test {

// The microphone's sound server, started before the program so its environment can name it.
struct ProgramMicrophone {
    ProgramMicrophone() : pulse(qvx::testing::PulseServer::start(&why_not)) {}
    // What the program needs to reach the daemon from its own HOME and runtime folder.
    std::vector<std::string> program_env() const {
        if (!pulse) return {};
        return {"PULSE_SERVER=unix:" + (pulse->runtime_dir() / "pulse" / "native").string(),
                "PULSE_COOKIE=" + (pulse->runtime_dir() / ".config" / "pulse" / "cookie").string()};
    }
    std::vector<std::string> with_program_env(std::vector<std::string> more) const {
        auto env = program_env();
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    std::string why_not;
    std::unique_ptr<qvx::testing::PulseServer> pulse;
};

// The facts of a 16-bit mono WAV image the tests compare.
struct WavFacts {
    bool valid = false;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    double seconds = 0;
    double voiced_seconds = 0;  // from the first to the last frame of sound (20 ms frames)
    double peak_rms = 0;        // loudest 20 ms frame, of 32768
};

inline WavFacts wav_facts(const std::string& wav) {
    using qvx::testing::wav_u16;
    using qvx::testing::wav_u32;
    WavFacts f;
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return f;
    // Walk the chunks: flite writes the canonical header, others may not.
    std::size_t at = 12, data_at = 0, data_size = 0;
    while (at + 8 <= wav.size()) {
        const std::string id = wav.substr(at, 4);
        const std::uint32_t size = wav_u32(wav, at + 4);
        if (id == "fmt " && at + 24 <= wav.size()) {
            f.channels = wav_u16(wav, at + 10);
            f.rate = wav_u32(wav, at + 12);
            f.bits = wav_u16(wav, at + 22);
        } else if (id == "data") {
            data_at = at + 8;
            data_size = std::min<std::size_t>(size, wav.size() - data_at);
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (!data_at || f.rate == 0 || f.channels != 1 || f.bits != 16) return f;
    f.valid = true;
    const std::size_t n = data_size / 2;
    f.seconds = static_cast<double>(n) / f.rate;
    const std::size_t frame = f.rate / 50;
    std::vector<double> rms;
    for (std::size_t start = 0; start + frame <= n; start += frame) {
        double sum = 0;
        for (std::size_t i = start; i < start + frame; ++i) {
            const double s = static_cast<std::int16_t>(wav_u16(wav, data_at + 2 * i));
            sum += s * s;
        }
        rms.push_back(std::sqrt(sum / static_cast<double>(frame)));
    }
    if (rms.empty()) return f;
    f.peak_rms = *std::max_element(rms.begin(), rms.end());
    const double threshold = std::max(150.0, f.peak_rms * 0.05);
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < rms.size(); ++i)
        if (rms[i] > threshold) {
            if (!first) first = i;
            last = i;
        }
    if (first) f.voiced_seconds = static_cast<double>(*last - *first + 1) * 0.02;
    return f;
}

// Points the dictation action at a speech connection to `endpoint` (key in the keyring),
// delivering in this execution mode, with `more` members in the action record. "" when
// done, else what went wrong. The new connection's id goes to *connection_id.
inline std::string set_up_dictation_road(DesktopHarness& harness, const std::string& endpoint,
                                         const std::string& mode = "paste",
                                         const nlohmann::json& more = nlohmann::json::object(),
                                         std::string* connection_id = nullptr) {
    nlohmann::json record = {{"display_name", "Loopback speech"}, {"provider_id", "localai"},
                             {"capabilities", {"stt"}},           {"model_id", "whisper-1"},
                             {"endpoint_url", endpoint}};
    auto created = harness.invoke("create_connection", {{"connection", record}});
    if (!created.ok) return "create_connection: " + created.value.dump();
    const std::string id = created.value["connection_id"];
    if (connection_id) *connection_id = id;
    auto saved = harness.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kSpeechServerKey}}}});
    if (!saved.ok) return "save_connection_secret: " + saved.value.dump();
    auto actions = harness.invoke("get_actions");
    if (!actions.ok) return "get_actions: " + actions.value.dump();
    nlohmann::json dictate;
    for (const auto& a : actions.value)
        if (a["id"] == "stt_paste") dictate = a;
    if (!dictate.is_object()) return "no dictation action in " + actions.value.dump();
    dictate["enabled"] = true;
    dictate["stt_connection_id"] = id;
    dictate["hotkey_execution_mode"] = mode;
    for (auto it = more.begin(); it != more.end(); ++it) dictate[it.key()] = it.value();
    auto updated = harness.invoke("update_action", {{"actionId", "stt_paste"}, {"action", dictate}});
    if (!updated.ok) return "update_action: " + updated.value.dump();
    if (updated.value["direct_hotkey"] != "<ctrl>+<alt>+<shift>+m") return "hotkey: " + updated.value.dump();
    return "";
}

// Counts, in the recording overlay's page, the level events it receives and keeps the
// loudest; false while the page is not loaded yet.
inline bool listen_for_levels(DesktopHarness& harness) {
    try {
        return harness.execute_in_page(
                   "recording-overlay",
                   "if (document.readyState !== 'complete' || !window.qvx) return false;"
                   "if (!window.__level) { window.__level = {n: 0, max: 0};"
                   "  window.qvx.listen('overlay-amplitude', (e) => {"
                   "    const p = e && e.payload !== undefined ? e.payload : e;"
                   "    window.__level.n++;"
                   "    if (p && typeof p.level === 'number' && p.level > window.__level.max) window.__level.max = p.level;"
                   "  }); }"
                   "return true;") == true;
    } catch (const std::exception&) {
        return false;
    }
}
// How many level events the overlay's page has received (-1 when it cannot tell).
inline int level_events(DesktopHarness& harness) {
    try {
        auto n = harness.execute_in_page("recording-overlay", "return window.__level ? window.__level.n : -1;");
        return n.is_number() ? n.get<int>() : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

class DictationRoadTest : protected ProgramMicrophone, public ActionRoadTest {
protected:
    DictationRoadTest()
        : ActionRoadTest(HarnessOptions{.session_bus = true, .keyring = true, .extra_env = program_env()}) {}
    // The same with files laid into the program's HOME before it starts, and more environment.
    DictationRoadTest(std::function<void(const std::filesystem::path& home)> prepare_home,
                      std::vector<std::string> more_env = {})
        : ActionRoadTest(HarnessOptions{.session_bus = true,
                                        .keyring = true,
                                        .prepare_home = std::move(prepare_home),
                                        .extra_env = with_program_env(std::move(more_env))}) {}

    void SetUp() override {
        if (!pulse) GTEST_SKIP() << "no private sound server: " << why_not;
        ActionRoadTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until(
            [&] { return harness_.log_text().find("Overlay windows pre-warmed") != std::string::npos; },
            kStartupTimeout))
            << harness_.diagnostics();
        ASSERT_TRUE(wait_until([&] { return listen_in_overlay(); }, kStartupTimeout))
            << "the recording overlay's page did not load\n" << harness_.diagnostics();
    }

    // A speech connection to `endpoint` (key in the keyring) behind the dictation action, which
    // delivers in this execution mode; `more` adds members to the action record.
    void set_up_dictation(const std::string& endpoint, const std::string& mode = "paste",
                          const nlohmann::json& more = nlohmann::json::object()) {
        const std::string error = set_up_dictation_road(harness_, endpoint, mode, more, &stt_connection_id_);
        ASSERT_EQ(error, "");
    }

    void press_dictation_hotkey() { harness_.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+m"}); }
    void press_escape() { harness_.run_tool({"xdotool", "key", "--clearmodifiers", "Escape"}); }

    // Presses the hotkey and waits until the recording's level reaches the overlay (the take
    // is live: what is said from now on is in it). The microphone is open from the press on.
    bool start_dictation(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const int before = amplitude_events();
        press_dictation_hotkey();
        return wait_until([&] { return amplitude_events() > before + 2; }, timeout, std::chrono::milliseconds(50));
    }

    // Speaks into the microphone and returns once it is said.
    bool say(const std::string& text) { return pulse->say(text, &last_playing_); }
    // How much longer the last say() took to play than its clip lasts: a player starved by a
    // loaded machine leaves silence inside the speech (the take is longer, nothing is lost).
    double playback_stall(const WavFacts& clip) const {
        return std::max(0.0, std::chrono::duration<double>(last_playing_).count() - clip.seconds);
    }
    // The clip flite makes of the text (what say() plays).
    WavFacts spoken_clip(const std::string& text) {
        auto path = pulse->synthesise(text);
        if (!path) return {};
        std::ifstream in(*path, std::ios::binary);
        return wav_facts(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    // ---- the recording overlay's page ----

    nlohmann::json in_overlay(const std::string& script) {
        try {
            return harness_.execute_in_page("recording-overlay", script);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    bool listen_in_overlay() { return listen_for_levels(harness_); }
    int amplitude_events() { return level_events(harness_); }
    // Forgets the loudest level seen so far; the loudest since then.
    void reset_loudest_level() { in_overlay("if (window.__level) window.__level.max = 0; return true;"); }
    double loudest_level() {
        auto v = in_overlay("return window.__level ? window.__level.max : 0;");
        return v.is_number() ? v.get<double>() : 0;
    }
    // The overlay's state ("recording", "processing", ... or "" when idle).
    std::string overlay_state() {
        auto v = in_overlay("const e = document.querySelector('[data-testid=\"recording-overlay\"]');"
                            "return e ? (e.getAttribute('data-state') || '') : null;");
        return v.is_string() ? v.get<std::string>() : std::string("?");
    }
    // The heights of the level meter's bars, in per cent (empty when it is not shown).
    std::vector<int> meter_bars() {
        auto v = in_overlay("return Array.from(document.querySelectorAll('[data-testid=\"recording-meter\"] .meter-bar'))"
                            ".map((b) => parseInt(b.style.height, 10));");
        return v.is_array() ? v.get<std::vector<int>>() : std::vector<int>{};
    }

    std::string stt_connection_id_;
    std::chrono::milliseconds last_playing_{0};
};

}  // namespace qvx::desktop_test
