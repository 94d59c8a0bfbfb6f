#pragma once
// Timing of one start of a capture input: the phases the opener and the worker
// pass, the first buffer and the first voiced buffer, written as one log line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qvx::infrastructure::audio {

using MonoTime = std::chrono::steady_clock::time_point;

enum class CapturePhase { worker, host, device, config, build, standby, play, claim, dsp, ready };
std::string_view capture_phase_name(CapturePhase phase);

// A once-only instant: the first write wins; any thread may read it.
class FirstSampleCell {
public:
    void set(MonoTime t) {
        std::int64_t expected = 0;
        std::int64_t value = t.time_since_epoch().count();
        if (value == 0) value = 1;
        ticks_.compare_exchange_strong(expected, value);
    }
    std::optional<MonoTime> get() const {
        const std::int64_t v = ticks_.load();
        if (v == 0) return std::nullopt;
        return MonoTime(MonoTime::duration(v));
    }

private:
    std::atomic<std::int64_t> ticks_{0};
};

struct StartPhaseLog {
    std::string id;
    MonoTime t0;
    std::string t0_label;
    std::vector<std::pair<CapturePhase, MonoTime>> phases;
    std::shared_ptr<FirstSampleCell> first_sample = std::make_shared<FirstSampleCell>();
    std::optional<std::chrono::microseconds> lead_silence;
    std::optional<bool> saved_device;
    bool logged = false;
    std::uint64_t silent_samples = 0;
};

StartPhaseLog new_start_phase_log(std::string id, MonoTime t0, std::string t0_label);
void push_capture_phase(StartPhaseLog& log, CapturePhase phase);
void push_capture_phase_at(StartPhaseLog& log, CapturePhase phase, MonoTime at);
// Lead-silence detection on one raw device buffer (floats in -1..1).
void note_first_voiced(StartPhaseLog& log, std::span<const float> buffer, std::uint32_t rate, std::uint16_t channels);
// The line as it would be written (for the writer and for tests).
std::string format_start_phases(const StartPhaseLog& log);
void log_start_phases(StartPhaseLog& log);
void finish_start_phase_log(StartPhaseLog& log);

}  // namespace qvx::infrastructure::audio
