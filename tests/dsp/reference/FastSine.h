// Sine of a phase in [0, 2*pi] by reflection into [-pi/2, pi/2] and a degree-11 Taylor polynomial.
// Absolute error below 3e-7 (the polynomial's own error is below 6e-8; the rest is float rounding of the
// reflection), several times cheaper than std::sin. Any thread; no state.
#pragma once

#include <numbers>

namespace nx::ref {

inline float fastSinPhase(float phase) noexcept {
    constexpr float kPi = std::numbers::pi_v<float>;
    constexpr float kHalfPi = 0.5f * std::numbers::pi_v<float>;
    // Every candidate is computed and then selected, with no branch and no conditional arithmetic, so
    // that loops over many phases vectorise.
    const float wrapped = phase - 2.0f * kPi;
    float x = phase > kPi ? wrapped : phase; // [-pi, pi]
    const float upper = kPi - x;
    x = x > kHalfPi ? upper : x;
    const float lower = -kPi - x;
    x = x < -kHalfPi ? lower : x;
    const float x2 = x * x;
    return x * (1.0f +
                x2 * (-1.0f / 6.0f +
                      x2 * (1.0f / 120.0f +
                            x2 * (-1.0f / 5040.0f + x2 * (1.0f / 362880.0f + x2 * (-1.0f / 39916800.0f))))));
}

} // namespace nx::ref
