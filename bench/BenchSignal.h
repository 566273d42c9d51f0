// The benchmarks' test signal: a harmonic tone (six partials falling as 1/h) under a 4 Hz decaying
// envelope, plus a little xorshift noise; the same kind of signal nembrix-bench feeds the plug-in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace nx::bench {

inline std::vector<float> toneWithNoise(size_t n, double rate, double hz, uint32_t seed) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double env = std::exp(-std::fmod(t, 0.25) * 12.0);
        double tone = 0.0;
        for (int h = 1; h <= 6; ++h) tone += std::sin(2 * std::numbers::pi * hz * h * t) / h;
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        x[i] = float(0.25 * env * tone + 0.02 * (double(seed) / 2147483648.0 - 1.0));
    }
    return x;
}

} // namespace nx::bench
