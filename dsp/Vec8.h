// Eight floats as one value (the compilers' generic vectors: one AVX register in the AVX2 clones of
// dsp/VectorClones.h, two SSE registers otherwise), with the selects and the polynomial sine the vector
// kernels need. Every lane computes exactly what the scalar expression does. Any thread; no state.
#pragma once

#include <cstdint>
#include <cstring>
#include <numbers>

namespace nx {

using Vec8 = float __attribute__((vector_size(32)));
using Mask8 = int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec8 load8(const float* p) noexcept {
    Vec8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(float* p, Vec8 v) noexcept {
    std::memcpy(p, &v, sizeof v);
}
[[gnu::always_inline]] inline Vec8 splat8(float x) noexcept {
    return Vec8{x, x, x, x, x, x, x, x};
}
// m ? a : b, lane by lane (m: all ones or all zeros per lane, as comparisons give).
[[gnu::always_inline]] inline Vec8 select8(Mask8 m, Vec8 a, Vec8 b) noexcept {
    return reinterpret_cast<Vec8>((reinterpret_cast<Mask8>(a) & m) | (reinterpret_cast<Mask8>(b) & ~m));
}
// fastSinPhase (dsp/FastSine.h) of eight phases in [0, 2*pi], bit for bit.
[[gnu::always_inline]] inline Vec8 fastSin8(Vec8 phase) noexcept {
    constexpr float kPi = std::numbers::pi_v<float>;
    constexpr float kHalfPi = 0.5f * std::numbers::pi_v<float>;
    Vec8 x = select8(phase > kPi, phase - 2.0f * kPi, phase);
    x = select8(x > kHalfPi, kPi - x, x);
    x = select8(x < -kHalfPi, -kPi - x, x);
    const Vec8 x2 = x * x;
    return x * (1.0f +
                x2 * (-1.0f / 6.0f +
                      x2 * (1.0f / 120.0f +
                            x2 * (-1.0f / 5040.0f + x2 * (1.0f / 362880.0f + x2 * (-1.0f / 39916800.0f))))));
}

} // namespace nx
