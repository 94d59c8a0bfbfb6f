/*
 * Collects a recording's 16-bit samples up to a length limit and reports to a sink as they arrive.
 * new_level_meter derives sizes and tables from the rate once; meter_and_append then appends a
 * block, hands it to the sink, and closes a level window every twentieth of a second, with the
 * countdown and limit checks last. Window sums and smoothed bins live in the meter, so they carry
 * over from block to block.
 */
#include "infrastructure/audio/level_meter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.hpp"

namespace qvx::infrastructure::audio {

std::uint64_t recording_limit_seconds(std::uint32_t rate) {
    if (rate <= 16000) return 783;
    // Above 16000 Hz the limit is a sample count, 783 * 16000 = 12528000, so 48000 Hz gets 261 s.
    // Rate 0 takes the branch above and never divides.
    return 12528000ull / rate;
}

LevelMeter new_level_meter(std::uint32_t rate, std::unique_ptr<CaptureSink> sink) {
    LevelMeter m;
    m.rate = std::max<std::uint32_t>(rate, 1);
    m.limit_seconds = recording_limit_seconds(m.rate);
    m.limit_samples = m.limit_seconds * m.rate;
    m.window_samples = std::max<std::uint64_t>(m.rate / 20, 1);
    // Scales 256 samples at 48000 Hz to this rate, rounded to nearest: 16000 Hz gives 85.
    m.frame_length = std::max<std::size_t>(1, (static_cast<std::size_t>(m.rate) * 256 + 24000) / 48000);
    const std::size_t n = m.frame_length;
    m.window.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        // A Blackman window: 0 at the first sample, 1 in the middle, which limits leakage between
        // bins.
        m.window[i] = static_cast<float>(0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x));
    }
    // Bins lie 187.5 Hz apart and stay below half the rate: 43 at 16000 Hz, 128 at 48000 Hz.
    std::size_t bins = 1;
    while (static_cast<double>(bins) * 187.5 < m.rate / 2.0 && bins < 128) ++bins;
    m.bin_count = bins;
    m.cos_table.resize(bins * n);
    m.sin_table.resize(bins * n);
    for (std::size_t k = 0; k < bins; ++k)
        for (std::size_t j = 0; j < n; ++j) {
            const double a = 2.0 * std::numbers::pi * static_cast<double>(k) * 187.5 / m.rate * static_cast<double>(j);
            m.cos_table[k * n + j] = static_cast<float>(std::cos(a));
            m.sin_table[k * n + j] = static_cast<float>(std::sin(a));
        }
    m.smoothed.assign(bins, 0.0f);
    m.sink = std::move(sink);
    return m;
}

namespace {

// The analysis frame is the N take samples ending just before `end`.
float meter_window_level(LevelMeter& m, std::size_t end) {
    const std::size_t n = m.frame_length;
    std::vector<float> x(n, 0.0f);
    // If the take is shorter than the frame, its samples sit at the end and zeros fill the front.
    const std::size_t have = std::min(n, end);
    for (std::size_t i = 0; i < have; ++i) {
        const std::size_t at = n - have + i;
        x[at] = static_cast<float>(m.take[end - have + i]) * (1.0f / 32768.0f) * m.window[at];
    }
    double sum = 0;
    for (std::size_t k = 0; k < m.bin_count; ++k) {
        float re = 0, im = 0;
        const float* c = &m.cos_table[k * n];
        const float* s = &m.sin_table[k * n];
        for (std::size_t j = 0; j < n; ++j) {
            re += x[j] * c[j];
            im -= x[j] * s[j];
        }
        const float magnitude = std::hypot(re, im) / static_cast<float>(n);
        // One fifth new value, four fifths old, so a bin fades over several windows after the
        // sound stops.
        m.smoothed[k] = magnitude * 0.19999999f + m.smoothed[k] * 0.8f;
        if (m.smoothed[k] > 0) {
            // Maps decibels to 0 to 255, starting at -100 dB: a magnitude of 0.001 is -60 dB and
            // gives 145. Zero is skipped above because it has no logarithm.
            double v = std::floor((20.0 * std::log10(m.smoothed[k]) + 100.0) * 3.642857);
            sum += std::clamp(v, 0.0, 255.0);
        }
    }
    // The divisor is 128 whatever the bin count, so 43 bins reach at most about 0.34.
    return static_cast<float>(sum * (1.0 / 128.0) / 255.0);
}

}  // namespace

void meter_and_append(LevelMeter& m, std::span<const std::int16_t> block, std::span<const float> gain) {
    if (block.empty() || m.limit_reached) return;
    const std::uint64_t length = m.take.size();
    const std::uint64_t room = m.limit_samples > length ? m.limit_samples - length : 0;
    // Cuts the block to the room left, so the take never exceeds the limit.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), room));
    const std::size_t start = m.take.size();
    m.take.insert(m.take.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
    // The span points into the take, which a later append may reallocate, so it is good only
    // during the call. Gains are passed only if they match the block one to one.
    if (m.sink)
        m.sink->on_gained_samples(std::span<const std::int16_t>(m.take.data() + start, k),
                                  gain.size() == block.size() ? gain.first(k) : std::span<const float>(), m.discontinuity);
    m.discontinuity = false;
    if (room > 0) {
        for (std::size_t i = 0; i < k; ++i) {
            const double s = m.take[start + i];
            m.window_sum += s * s;
            if (++m.window_count == m.window_samples) {
                // Activity means an RMS of at least 50 on the 16-bit scale in one window; once
                // set, it is not cleared here.
                if (std::sqrt(m.window_sum / static_cast<double>(m.window_samples)) >= 50.0) m.had_activity = true;
                const float level = meter_window_level(m, start + i + 1);
                if (m.sink) m.sink->on_level(level);
                m.window_sum = 0;
                m.window_count = 0;
            }
        }
    }
    const std::uint64_t elapsed = m.take.size() / m.rate;
    const std::uint64_t remaining = m.limit_seconds > elapsed ? m.limit_seconds - elapsed : 0;
    // Sends each remaining second once: with a 783 s limit, 120 goes out when 663 s are full. At
    // the limit, 0 is sent before on_limit_reached.
    if (remaining <= 120 && (!m.countdown_sent || *m.countdown_sent != remaining)) {
        m.countdown_sent = remaining;
        if (m.sink) m.sink->on_countdown(remaining);
    }
    if (m.take.size() >= m.limit_samples) {
        m.limit_reached = true;
        log::info("[recording] limit reached after {} s", m.limit_seconds);
        if (m.sink) m.sink->on_limit_reached();
    }
}

}  // namespace qvx::infrastructure::audio
