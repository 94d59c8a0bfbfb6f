/*
 * Collects the instants a capture start passes through and writes them as one log line. Callers
 * append phases to a StartPhaseLog, and note_first_voiced looks through the raw buffers until one
 * is loud enough, which fixes the lead silence and writes the line at once. finish_start_phase_log
 * writes it for starts that never got that far, and the `logged` flag keeps the two from both
 * writing.
 */
#include "infrastructure/audio/start_phases.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"

namespace qvx::infrastructure::audio {

namespace {

// An instant before t0 counts as 0, so the line never shows negative times. Fractions are cut:
// 12.9 ms gives 12.
std::int64_t phase_ms_since(MonoTime t0, MonoTime t) {
    if (t <= t0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
}

}  // namespace

std::string_view capture_phase_name(CapturePhase phase) {
    switch (phase) {
        case CapturePhase::worker: return "worker";
        case CapturePhase::host: return "host";
        case CapturePhase::device: return "device";
        case CapturePhase::config: return "config";
        case CapturePhase::build: return "build";
        case CapturePhase::standby: return "standby";
        case CapturePhase::play: return "play";
        case CapturePhase::claim: return "claim";
        case CapturePhase::dsp: return "dsp";
        case CapturePhase::ready: return "ready";
    }
    return "?";
}

StartPhaseLog new_start_phase_log(std::string id, MonoTime t0, std::string t0_label) {
    StartPhaseLog log;
    log.id = std::move(id);
    log.t0 = t0;
    log.t0_label = std::move(t0_label);
    return log;
}

void push_capture_phase(StartPhaseLog& log, CapturePhase phase) {
    log.phases.emplace_back(phase, std::chrono::steady_clock::now());
}

void push_capture_phase_at(StartPhaseLog& log, CapturePhase phase, MonoTime at) { log.phases.emplace_back(phase, at); }

void note_first_voiced(StartPhaseLog& log, std::span<const float> buffer, std::uint32_t rate, std::uint16_t channels) {
    // A set lead_silence means the search is over, so later buffers cost nothing. An empty buffer
    // would also make the mean below divide by zero.
    if (buffer.empty() || log.lead_silence) return;
    double sum = 0;
    for (float s : buffer) sum += static_cast<double>(s) * s;
    // The level is put on the 16-bit scale, so the threshold of 50 equals a float level of about
    // 0.0015.
    const double rms = std::sqrt(sum / static_cast<double>(buffer.size())) * 32768.0;
    if (rms < 50.0) {
        log.silent_samples += buffer.size();
        return;
    }
    // silent_samples counts the samples of all channels, so the rate is multiplied by the channels
    // too. At 48000 Hz in stereo, 9600 silent samples are 9600 / 96000 s = 100 ms. The buffer that
    // ends the silence is not counted.
    const std::uint64_t per_second = static_cast<std::uint64_t>(rate) * std::max<std::uint16_t>(channels, 1);
    const std::uint64_t micros = per_second ? log.silent_samples * 1'000'000 / per_second : 0;
    log.lead_silence = std::chrono::microseconds(micros);
    log_start_phases(log);
}

std::string format_start_phases(const StartPhaseLog& log) {
    std::string phases;
    // Phases appear in the order they were pushed, not sorted by time.
    for (const auto& [phase, at] : log.phases)
        phases += fmt::format(" {}={}ms", capture_phase_name(phase), phase_ms_since(log.t0, at));
    const auto first = log.first_sample->get();
    const std::string first_text = first ? fmt::format("{}ms", phase_ms_since(log.t0, *first)) : "-";
    std::string voiced = "-";
    // The voiced instant is derived: a first sample at 120 ms and 100 ms of silence give 220 ms.
    // It needs both values, otherwise a dash stands in.
    if (first && log.lead_silence) voiced = fmt::format("{}ms", phase_ms_since(log.t0, *first + *log.lead_silence));
    const std::string lead =
        log.lead_silence
            ? fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*log.lead_silence).count())
            : "-";
    const std::string saved = log.saved_device ? (*log.saved_device ? "true" : "false") : "-";
    return fmt::format("[recording] start_phases id={} t0={} saved_device={}{} first_sample={} first_voiced={} "
                       "lead_silence={}",
                       log.id, log.t0_label, saved, phases, first_text, voiced, lead);
}

void log_start_phases(StartPhaseLog& log) {
    if (log.logged) return;
    log.logged = true;
    log::info("{}", format_start_phases(log));
}

void finish_start_phase_log(StartPhaseLog& log) { log_start_phases(log); }

}  // namespace qvx::infrastructure::audio
