#pragma once
// The level meter and take accumulator of one recording: keeps the take within
// the recording limit, feeds the sink, measures the overlay's level twenty times
// a second, notes activity and counts down the last two minutes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "infrastructure/audio/capture_records.hpp"

namespace qvx::infrastructure::audio {

struct LevelMeter {
    std::uint32_t rate = 16000;
    std::vector<std::int16_t> take;
    std::uint64_t limit_seconds = 0;
    std::uint64_t limit_samples = 0;
    std::uint64_t window_samples = 1;
    double window_sum = 0;
    std::uint64_t window_count = 0;
    std::size_t frame_length = 1;
    std::vector<float> window;
    std::size_t bin_count = 1;
    std::vector<float> cos_table;
    std::vector<float> sin_table;
    std::vector<float> smoothed;
    std::optional<std::uint64_t> countdown_sent;
    bool limit_reached = false;
    bool discontinuity = false;
    bool had_activity = false;
    std::unique_ptr<CaptureSink> sink;
};

std::uint64_t recording_limit_seconds(std::uint32_t rate);
LevelMeter new_level_meter(std::uint32_t rate, std::unique_ptr<CaptureSink> sink);
// `gain`: the gain-stage factor of each sample of the block, or empty.
void meter_and_append(LevelMeter& meter, std::span<const std::int16_t> block, std::span<const float> gain = {});

}  // namespace qvx::infrastructure::audio
