#pragma once
// Synthetic dictation audio for the segmenter tests: "speech" is a tone of speaking
// loudness, a "pause" is faint noise; a plan lists the pieces in seconds.
#include <cmath>
#include <cstdint>
#include <vector>

namespace qvx::application::speech::test_signal {

struct SignalPiece {
    double seconds = 0.0;
    double amplitude = 0.0;  // peak of the tone; 0 gives faint noise
};

inline std::vector<std::int16_t> render_signal(const std::vector<SignalPiece>& plan, std::uint32_t rate = 16000) {
    std::vector<std::int16_t> out;
    std::uint32_t noise = 12345;
    for (const SignalPiece& piece : plan) {
        const auto n = static_cast<std::size_t>(std::llround(piece.seconds * rate));
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(out.size()) / rate;
            noise = noise * 1103515245u + 12345u;
            const double hiss = static_cast<double>(static_cast<int>((noise >> 16) % 61) - 30);
            const double tone = piece.amplitude * std::sin(2.0 * 3.14159265358979 * 220.0 * t);
            out.push_back(static_cast<std::int16_t>(std::lround(tone + hiss)));
        }
    }
    return out;
}

// Speech for `seconds` with a pause of `pause` seconds centred at each of `centres`.
inline std::vector<SignalPiece> speech_with_pauses(double seconds, std::vector<double> centres, double pause,
                                                   double amplitude = 8000.0, double pause_amplitude = 0.0) {
    std::vector<SignalPiece> plan;
    double at = 0.0;
    for (double c : centres) {
        plan.push_back({c - pause / 2 - at, amplitude});
        plan.push_back({pause, pause_amplitude});
        at = c + pause / 2;
    }
    plan.push_back({seconds - at, amplitude});
    return plan;
}

}  // namespace qvx::application::speech::test_signal
