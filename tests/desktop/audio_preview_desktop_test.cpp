// Speech generation through the real program: a text-to-speech action behind a hotkey
// reads the selection of a GTK field, an HTTPS server on loopback shaped like the speech
// service answers each take with a tone, and the audio-preview overlay offers the takes
// beside the cursor while the field keeps the focus. A take played in the page sounds on
// a private PulseAudio server (its null sink's monitor is recorded); the kept takes, an
// Escape and a quit decide what reaches the output folder; after a save a notice at the
// cursor names that folder and opens it (through a stand-in for xdg-open).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/pulse_server.hpp"
#include "text_field_support.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kPreviewSpeechKey = "xi-preview-5c0d2e";
constexpr const char* kSpeakChord = "ctrl+shift+alt+y";
constexpr int kToneRate = 22050;

// One second of a 440 Hz tone: 16-bit little-endian mono samples, as the service sends "pcm_22050".
std::string tone_pcm() {
    std::string pcm;
    for (int i = 0; i < kToneRate; ++i) {
        const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / kToneRate));
        pcm.push_back(static_cast<char>(s & 0xFF));
        pcm.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    return pcm;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The loudest sample of raw 16-bit little-endian audio.
int peak_of(const std::string& raw) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(raw[i]) |
                                                 (static_cast<unsigned char>(raw[i + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
}

// A stand-in for xdg-open first on the program's PATH: it writes what it was asked to open
// into opened.txt beside itself.
fs::path make_opener_folder(const fs::path& parent) {
    const fs::path folder = parent / "opener";
    fs::create_directories(folder);
    const fs::path opened = folder / "opened.txt";
    std::ofstream(folder / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened.string() << ".part\" && mv \""
                                       << opened.string() << ".part\" \"" << opened.string() << "\"\n";
    fs::permissions(folder / "xdg-open", fs::perms::owner_all);
    return folder;
}

struct ShownTake {
    int index = 0;
    std::string file_name;
};

class AudioPreviewDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        pulse_ = testing::PulseServer::start(&why);
        ASSERT_TRUE(pulse_) << "no private PulseAudio server: " << why;
        testing::ScriptedReply tone = testing::ScriptedReply::json(tone_pcm());
        tone.content_type = "application/octet-stream";
        speech_.script(tone);  // every request, the voice listing of a new connection included
        ca_file_ = pulse_->runtime_dir() / "speech-ca.pem";
        std::ofstream(ca_file_) << speech_.ca_pem();
        opener_ = make_opener_folder(pulse_->runtime_dir());
        const char* path = std::getenv("PATH");
        harness_ = std::make_unique<DesktopHarness>(HarnessOptions{
            .session_bus = true,
            .keyring = true,
            .extra_env = {"PULSE_SERVER=unix:" + (pulse_->runtime_dir() / "pulse" / "native").string(),
                          "QVX_AUTOMATION_TRUSTED_CA=" + ca_file_.string(),
                          "PATH=" + opener_.string() + ":" +
                              std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin")}});
        try {
            harness_->start();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        out_ = harness_->home() / "speech-out";
        fs::create_directories(out_);
        set_up_speech_action();
    }

    void TearDown() override {
        field_.reset();
        if (harness_) {
            EXPECT_EQ(harness_->sanitizer_report(), "") << "the program's output has a sanitizer report";
            if (HasFailure()) std::cerr << harness_->diagnostics();
            harness_->stop();
        }
        harness_.reset();
        pulse_.reset();
    }

    // A speech connection to the loopback service with its key in the keyring, and the
    // action "Speak" behind the hotkey: three takes of the selection, previewed, as WAV.
    void set_up_speech_action() {
        DesktopHarness& h = *harness_;
        json record = {{"display_name", "Speech loopback"},
                       {"provider_id", "elevenlabs"},
                       {"capabilities", {"tts"}},
                       {"model_id", "eleven_multilingual_v2"},
                       {"endpoint_url", speech_.url("/v1")}};
        auto created = h.invoke("create_connection", {{"connection", record}});
        ASSERT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.value["connection_id"];
        auto saved = h.invoke("save_connection_secret", {{"connectionId", id}, {"payload", {{"secret", kPreviewSpeechKey}}}});
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        json config = {{"generation_type", "text_to_speech"},
                       {"voice_id", "v1"},
                       {"output_format", "pcm_22050"},
                       {"num_takes", 3},
                       {"show_preview", true},
                       {"filename_template", "{name}_take{take}"},
                       {"save_config", {{"save_mode", "auto_folder"}, {"folder_path", out_.string()}}}};
        json action = {{"id", "speak_selection"},
                       {"kind", "user"},
                       {"mode", "audio_generation"},
                       {"name", "Speak"},
                       {"description", ""},
                       {"enabled", true},
                       {"sequence", -1},
                       {"auto_copy_before", true},
                       {"direct_hotkey", "<ctrl>+<alt>+<shift>+y"},
                       {"audio_gen_connection_id", id},
                       {"audio_gen_config", config},
                       {"capability_requirements", {{{"capability", "tts"}, {"min_sequence", 0}}}}};
        auto made = h.invoke("create_action", {{"action", action}});
        ASSERT_TRUE(made.ok) << made.value.dump();
        ASSERT_EQ(made.value["direct_hotkey"], "<ctrl>+<alt>+<shift>+y") << made.value.dump();
    }

    std::size_t speech_requests() const {
        const auto all = speech_.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
            return r.path.rfind("/v1/text-to-speech/", 0) == 0;
        }));
    }

    // The field holds the text, all selected, in front; the pointer rests at (x, y).
    void select_in_field(const std::string& text, int x, int y) {
        if (!field_) field_ = open_text_field(*harness_);
        ASSERT_TRUE(field_->set(text));
        ASSERT_TRUE(harness_->activate_window(field_id()));
        harness_->run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    }
    std::string field_id() const { return std::to_string(field_->window()); }

    // The takes the preview page lists, once it lists `count` of them.
    std::vector<ShownTake> wait_for_takes(std::size_t count) {
        std::vector<ShownTake> takes;
        wait_until(
            [&] {
                takes.clear();
                try {
                    auto listed = harness_->execute_in_page("audio-preview", R"JS(
return [...document.querySelectorAll('[data-testid=audio-preview-take]')].map(
  (e) => ({ index: Number(e.dataset.index), name: e.querySelector('.name').textContent }));)JS");
                    for (const auto& t : listed) takes.push_back({t["index"].get<int>(), t["name"].get<std::string>()});
                } catch (const std::exception&) {
                    return false;  // the page is not there yet
                }
                return takes.size() == count;
            },
            60s, 200ms);
        return takes;
    }

    bool click_in_preview(const std::string& testid) {
        return harness_->execute_in_page("audio-preview", "const e = document.querySelector('[data-testid=" + testid +
                                                              "]'); if (!e || e.disabled) return false; e.click(); "
                                                              "return true;") == true;
    }

    // The preview window once it is the one overlay showing (the processing indicator of the
    // run has gone): 480 x 304 logical pixels at the overlay scale 1.4.
    std::optional<std::string> shown_overlay() {
        std::optional<std::string> preview;
        wait_until(
            [&] {
                auto overlays = harness_->overlay_windows();
                if (overlays.size() != 1) return false;
                auto g = harness_->window_geometry(overlays[0]);
                if (!g || g->width != 672) return false;
                preview = overlays[0];
                return true;
            },
            60s);
        return preview;
    }

    // Whether the preview window has left the screen.
    bool preview_gone(const std::string& preview) {
        const auto shown = harness_->overlay_windows();
        return std::find(shown.begin(), shown.end(), preview) == shown.end();
    }

    // The text of the pop-up at the cursor ("" while it has none).
    std::string notice_text() {
        try {
            auto text = harness_->execute_in_page(
                "result-overlay", "const e = document.querySelector('[data-testid=result-text]'); return e ? e.textContent : '';");
            return text.is_string() ? text.get<std::string>() : std::string();
        } catch (const std::exception&) {
            return {};
        }
    }

    // The notice names the output folder, and its button opens that folder.
    void expect_folder_notice_opens_the_folder() {
        const std::string told = "Audio saved to " + out_.string();
        EXPECT_TRUE(wait_until([&] { return notice_text() == told; }, 30s)) << "the notice said: " << notice_text();
        const bool clicked = harness_->execute_in_page(
                                 "result-overlay",
                                 "const e = document.querySelector('[data-testid=result-open-folder]'); if (!e) return "
                                 "false; e.click(); return true;") == true;
        ASSERT_TRUE(clicked) << "the notice offers no folder to open";
        EXPECT_TRUE(wait_until([&] { return file_bytes(opener_ / "opened.txt") == out_.string(); }, 30s))
            << "opened: " << file_bytes(opener_ / "opened.txt");
    }

    std::set<std::string> saved_files() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out_, ec)) names.insert(e.path().filename().string());
        return names;
    }

    std::unique_ptr<testing::PulseServer> pulse_;
    testing::LoopbackServer speech_{testing::LoopbackServer::Scheme::Https};
    fs::path ca_file_;
    fs::path opener_;
    fs::path out_;
    std::unique_ptr<DesktopHarness> harness_;
    std::unique_ptr<x11_test::TextField> field_;
};

TEST_F(AudioPreviewDesktopTest, ThreeTakesShowBesideTheCursorPlayInThePageAndOnlyTheKeptOnesAreSaved) {
    DesktopHarness& h = *harness_;
    const std::string selected = "Read this sentence aloud";
    select_in_field(selected, 420, 260);
    h.run_tool({"xdotool", "key", "--clearmodifiers", kSpeakChord});

    auto overlay = shown_overlay();
    ASSERT_TRUE(overlay) << "no audio preview came up";
    auto takes = wait_for_takes(3);
    ASSERT_EQ(takes.size(), 3u);
    EXPECT_EQ(takes[0].index, 1);
    EXPECT_EQ(takes[2].index, 3);
    EXPECT_EQ(speech_requests(), 3u);
    const auto last = speech_.requests().back();
    EXPECT_NE(last.body.find(selected), std::string::npos) << "the selection is what is spoken: " << last.body;
    EXPECT_EQ(last.header("xi-api-key"), kPreviewSpeechKey);
    EXPECT_TRUE(saved_files().empty()) << "nothing is written before the choice";

    // Beside the cursor, on top, and the field keeps the keyboard.
    auto g = h.window_geometry(*overlay);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->height, 426, 1);
    const int dx = std::max({g->x - 420, 0, 420 - (g->x + g->width)});
    const int dy = std::max({g->y - 260, 0, 260 - (g->y + g->height)});
    EXPECT_LE(dx, 60) << g->x << "," << g->y << " " << g->width << "x" << g->height;
    EXPECT_LE(dy, 60) << g->x << "," << g->y << " " << g->width << "x" << g->height;
    EXPECT_TRUE(wait_until(
        [&] {
            return h.run_tool({"xprop", "-id", *overlay, "_NET_WM_STATE"}).output.find("_NET_WM_STATE_ABOVE") !=
                   std::string::npos;
        },
        30s))
        << "the preview stays on top";
    EXPECT_EQ(h.active_window(), field_id());

    // Take 1 played in the page reaches the sound server.
    const fs::path heard = h.home() / "monitor.raw";
    h.spawn({"sh", "-c",
             "exec parec -d vspk.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 > " +
                 heard.string()},
            "parec.log");
    // The recorder is connected once the monitor has a reader.
    ASSERT_TRUE(wait_until(
        [&] {
            auto outputs = pulse_->pactl({"list", "short", "source-outputs"});
            return outputs && !outputs->empty();
        },
        30s));
    ASSERT_TRUE(click_in_preview("audio-preview-play-1"));
    EXPECT_TRUE(wait_until([&] { return peak_of(file_bytes(heard)) > 2000; }, 60s, 200ms))
        << "the monitor heard only silence (" << file_bytes(heard).size() << " bytes, peak "
        << peak_of(file_bytes(heard)) << ")";

    // Keep takes 1 and 3.
    ASSERT_TRUE(click_in_preview("audio-preview-keep-2"));
    ASSERT_TRUE(click_in_preview("audio-preview-apply"));
    const std::set<std::string> kept{takes[0].file_name, takes[2].file_name};
    EXPECT_TRUE(wait_until([&] { return saved_files() == kept; }, 30s));
    EXPECT_EQ(saved_files(), kept);
    for (const auto& name : kept) {
        const std::string wav = file_bytes(out_ / name);
        EXPECT_EQ(wav.substr(0, 4), "RIFF") << name;
        EXPECT_EQ(wav.size(), 44u + 2 * kToneRate) << name;
    }
    EXPECT_TRUE(wait_until([&] { return preview_gone(*overlay); }, 30s)) << "the preview closes";
    expect_folder_notice_opens_the_folder();
    EXPECT_EQ(h.active_window(), field_id());
}

TEST_F(AudioPreviewDesktopTest, EscapeKeepsEveryTakeAndAPreviewOpenAtQuitIsSaved) {
    DesktopHarness& h = *harness_;
    select_in_field("First words to speak", 300, 200);
    h.run_tool({"xdotool", "key", "--clearmodifiers", kSpeakChord});
    auto overlay = shown_overlay();
    ASSERT_TRUE(overlay) << "no audio preview came up";
    auto first = wait_for_takes(3);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(h.active_window(), field_id());

    // Escape while the overlay shows: it closes and every take is written.
    h.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(wait_until([&] { return preview_gone(*overlay); }, 30s)) << "Escape closes the preview";
    expect_folder_notice_opens_the_folder();
    EXPECT_EQ(h.active_window(), field_id()) << "the field keeps the focus it never lost";
    const std::set<std::string> all{first[0].file_name, first[1].file_name, first[2].file_name};
    EXPECT_TRUE(wait_until([&] { return saved_files() == all; }, 30s));
    EXPECT_EQ(saved_files(), all);

    // A second preview left open when the program quits.
    select_in_field("Second words to speak", 300, 200);
    h.run_tool({"xdotool", "key", "--clearmodifiers", kSpeakChord});
    ASSERT_TRUE(shown_overlay()) << "no second audio preview came up";
    auto second = wait_for_takes(3);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(saved_files(), all) << "the open preview is still only in memory";
    const pid_t program = h.program_pid();
    ASSERT_GT(program, 0);
    // The program ends under the command: no answer to wait for.
    try {
        (void)h.execute("window.qvx.invoke('quit_application').catch(() => {}); return true;");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 60s)) << "the program did not end";
    EXPECT_EQ(saved_files().size(), 6u);
    for (const auto& name : saved_files()) EXPECT_EQ(file_bytes(out_ / name).substr(0, 4), "RIFF") << name;
    EXPECT_NE(h.log_text().find("[audio_gen] saved 3 takes of the preview session (open at exit)"), std::string::npos)
        << h.log_text();
}

}  // namespace
}  // namespace qvx::desktop_test
