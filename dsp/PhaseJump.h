// Advancing a float phase accumulator by many samples at once, bit for bit as sample by sample would.
// The accumulators of the engine run `phase += step; if (phase > wrap) phase -= wrap;` in float. Inside one
// binade [2^(e-1), 2^e) every sum phase + step rounds to phase + d for the same d (phase is a multiple of
// the binade's spacing, so only the step is rounded; a step exactly halfway between two multiples is the
// exception, its rounding depends on the phase). So whole runs of steps inside one binade, below the wrap,
// are one multiplication; binade crossings, wraps and halfway steps are taken one at a time. The cost grows
// with the number of binades crossed and wraps taken, not with n. Any thread; no state.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nx {

// 2^k for the exponents a float phase and its step can give (-1022 <= k <= 1023), exactly.
inline double powerOfTwo(int k) noexcept {
    return std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
}

// Whether x >= 0 lies exactly halfway between two integers.
inline bool isHalfway(double x) noexcept {
    if (!(x < 4503599627370496.0)) return false; // from 2^52 on every double is an integer
    return x - static_cast<double>(static_cast<int64_t>(x)) == 0.5;
}

// One step of the accumulator, exactly as the per-sample loops write it.
inline float stepPhase(float phase, float step, float wrap) noexcept {
    phase += step;
    if (phase > wrap) phase -= wrap;
    return phase;
}

// The phase after n steps (n <= 0: phase as it is). Phases below 0, steps below 0 and values that are not
// finite take the plain loop.
inline float advancePhase(float phase, float step, float wrap, int64_t n) noexcept {
    const bool regular = phase >= 0.0f && step >= 0.0f && wrap > 0.0f && std::isfinite(phase) &&
                         std::isfinite(step) && std::isfinite(wrap);
    while (n > 0) {
        if (!regular || phase < std::numeric_limits<float>::min()) {
            phase = stepPhase(phase, step, wrap);
            --n;
            continue;
        }
        // phase in [2^(e-1), 2^e), read off its exponent bits (a positive normal float).
        const int e = static_cast<int>(std::bit_cast<uint32_t>(phase) >> 23) - 126;
        const double hi = powerOfTwo(e);
        const double spacing = powerOfTwo(e - 24);
        const float next = phase + step;
        const double inUnits = static_cast<double>(step) * powerOfTwo(24 - e); // exact: a power of two
        if (!(next < hi) || next > wrap || isHalfway(inUnits)) {
            phase = stepPhase(phase, step, wrap);
            --n;
            continue;
        }
        const double delta = static_cast<double>(next) - static_cast<double>(phase); // exact
        if (delta == 0.0) return phase; // the step is lost in rounding: the phase never moves
        // Steps that keep the phase below the binade's top and at most at the wrap: all that are left when
        // they fit (the usual case, without a division), else as many as fit.
        const double limit = std::min(hi - spacing, static_cast<double>(wrap));
        const double all = static_cast<double>(phase) + static_cast<double>(n) * delta;
        if (all <= limit) return static_cast<float>(all);
        int64_t k = static_cast<int64_t>(std::min((limit - phase) / delta, static_cast<double>(n)));
        while (k > 0 && static_cast<double>(phase) + static_cast<double>(k) * delta > limit) --k;
        if (k == 0) {
            phase = stepPhase(phase, step, wrap);
            --n;
            continue;
        }
        phase = static_cast<float>(static_cast<double>(phase) + static_cast<double>(k) * delta);
        n -= k;
    }
    return phase;
}

} // namespace nx
