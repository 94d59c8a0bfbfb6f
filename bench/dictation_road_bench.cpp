// Dictation through the whole program (the desktop tests' harness: Xvfb, openbox, a private
// PulseAudio with a virtual microphone, a GTK text field in front) with a zero-latency
// loopback speech server, over 50 runs:
//  - from the stop press (sent with xdotool) to the transcript standing in the field, p50
//    and p95, beside the fixed waits the road sleeps (750 ms after the stop, the paste
//    step's pauses around the paste chord);
//  - from the hotkey to the first captured sample (the prearm's figure in the program's
//    start-phase line), beside the time from the hotkey to the page's recording_start
//    (the "claim" phase), which a recording opened only by recording_start would start after;
//    the slowest start's phase line shows where its time went.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "desktop_harness.hpp"
#include "dictation_harness.hpp"
#include "text_field_support.hpp"

using namespace qvx::desktop_test;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr int kRuns = 50;
// The fixed sleeps of the road after the stop press: recording_stop's 750 ms, and the paste
// step's pauses (100 ms before the paste chord, 200 ms after it before the restore).
constexpr double kFixedWaitsMs = 750 + 100 + 200;

// Every "name=Nms" of the start-phase lines of the log, in order.
std::vector<double> phase_figures(const std::string& log, const std::string& name) {
    std::vector<double> out;
    const std::regex line("start_phases id=[^ ]+ t0=hotkey[^\\n]*");
    const std::regex field(" " + name + "=([0-9]+)ms");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        std::smatch m;
        if (std::regex_search(text, m, field)) out.push_back(std::stod(m[1].str()));
    }
    return out;
}

}  // namespace

int main() {
    ProgramMicrophone mic;
    if (!mic.pulse) {
        std::printf("dictation_road_bench: skipped, no private sound server (%s)\n", mic.why_not.c_str());
        return 0;
    }
    DesktopHarness harness(HarnessOptions{.session_bus = true, .keyring = true, .extra_env = mic.program_env()});
    try {
        harness.start();
    } catch (const std::exception& e) {
        std::printf("dictation_road_bench: the program did not start: %s\n%s\n", e.what(), harness.diagnostics().c_str());
        return 1;
    }
    SpeechAnswerServer stt;
    if (auto error = set_up_dictation_road(harness, stt.endpoint()); !error.empty()) {
        std::printf("dictation_road_bench: set-up failed: %s\n", error.c_str());
        return 1;
    }
    if (!wait_until([&] { return harness.log_text().find("Overlay windows pre-warmed") != std::string::npos; },
                    kStartupTimeout) ||
        !wait_until([&] { return listen_for_levels(harness); }, kStartupTimeout)) {
        std::printf("dictation_road_bench: the recording overlay did not load\n%s\n", harness.diagnostics().c_str());
        return 1;
    }
    auto field = open_text_field(harness);
    const std::string field_id = std::to_string(field->window());
    auto clip = mic.pulse->synthesise("hello world");
    if (!clip) {
        std::printf("dictation_road_bench: flite made no clip\n");
        return 1;
    }

    std::vector<double> stop_to_text;
    for (int run = 1; run <= kRuns; ++run) {
        if (!field->set("") || !harness.activate_window(field_id)) {
            std::printf("run %d: the field could not be prepared\n", run);
            return 1;
        }
        const int before = level_events(harness);
        harness.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+m"});
        if (!wait_until([&] { return level_events(harness) > before + 2; }, 60s, 20ms) || !mic.pulse->play(*clip)) {
            std::printf("run %d: the recording did not start\n%s\n", run, harness.diagnostics().c_str());
            return 1;
        }
        const std::string expected = SpeechAnswerServer::transcript(run);
        const auto t0 = std::chrono::steady_clock::now();
        harness.run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+shift+alt+m"});
        if (!wait_until([&] { return field->text() == expected; }, 60s, 5ms)) {
            std::printf("run %d: the field holds '%s'\n%s\n", run, field->text().value_or("?").c_str(),
                        harness.diagnostics().c_str());
            return 1;
        }
        stop_to_text.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        // The next press must not find this dictation still delivering.
        wait_until([&] { return harness.overlay_windows().empty(); }, 30s);
    }

    const std::string log = harness.log_text();
    auto first_sample = phase_figures(log, "first_sample");
    auto claim = phase_figures(log, "claim");
    using qvx::bench::percentile;
    std::printf("dictation stop press -> text in the field (%d runs, zero-latency speech server):\n", kRuns);
    std::printf("  p50 %.0f ms, p95 %.0f ms   beside the fixed waits of the road: %.0f ms\n",
                percentile(stop_to_text, 0.50), percentile(stop_to_text, 0.95), kFixedWaitsMs);
    if (first_sample.empty() || claim.empty()) {
        std::printf("hotkey -> first captured sample: no start-phase lines with a hotkey t0 in the log\n");
        return 0;
    }
    std::printf("hotkey -> first captured sample through the prearm (%zu runs):\n", first_sample.size());
    std::string slowest;
    double slowest_ms = -1;
    const std::regex line("start_phases id=[^ ]+ t0=hotkey[^\\n]*");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const auto figures = phase_figures(it->str(), "first_sample");
        if (!figures.empty() && figures[0] > slowest_ms) {
            slowest_ms = figures[0];
            slowest = it->str();
        }
    }
    std::printf("  p50 %.0f ms, p95 %.0f ms   beside hotkey -> recording_start (claim): p50 %.0f ms, p95 %.0f ms\n",
                percentile(first_sample, 0.50), percentile(first_sample, 0.95), percentile(claim, 0.50),
                percentile(claim, 0.95));
    std::printf("  slowest start: %s\n", slowest.c_str());
    return 0;
}
