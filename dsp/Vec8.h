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
// The first m (0 to 8) floats at p, the other lanes 0.
[[gnu::always_inline]] inline Vec8 loadPartial8(const float* p, int m) noexcept {
    float lanes[8] = {};
    std::memcpy(lanes, p, sizeof(float) * static_cast<size_t>(m));
    return load8(lanes);
}
// The first m (0 to 8) lanes of v to p; nothing after them is written.
[[gnu::always_inline]] inline void storePartial8(float* p, Vec8 v, int m) noexcept {
    float lanes[8];
    store8(lanes, v);
    std::memcpy(p, lanes, sizeof(float) * static_cast<size_t>(m));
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

// Turns an 8x8 block of lanes: afterwards v[c][r] holds what v[r][c] held (eight samples of eight parallel
// filters become eight filters' worth of eight samples, so that per-sample sums can run eight at a time).
[[gnu::always_inline]] inline void transposeBlock8(Vec8* v) noexcept {
    Vec8 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(v[k], v[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(v[k], v[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
        v[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}
// e^x - 1 of eight values in [-18, 18] (the caller limits them): x = k ln2 + r with |r| <= ln2/2, e^r - 1 as
// r times a degree-7 polynomial, so that values near 0 keep their relative precision. Within 4e-7 of the
// true value, relative. Exact zeros stay exact zeros.
[[gnu::always_inline]] inline Vec8 expm1_8(Vec8 x) noexcept {
    constexpr float kLog2e = 1.44269504088896341f;
    constexpr float kLn2Hi = 0.693145751953125f; // ln 2 split so that k * kLn2Hi is exact for |k| < 2^11
    constexpr float kLn2Lo = 1.42860682030941723212e-6f;
    constexpr float kRound = 12582912.0f; // 1.5 * 2^23: adding and subtracting it rounds to an integer
    const Vec8 kf = (x * kLog2e + kRound) - kRound;
    const Vec8 r = (x - kf * kLn2Hi) - kf * kLn2Lo;
    // (e^r - 1) / r
    const Vec8 q =
        1.0f + r * (1.0f / 2.0f +
                    r * (1.0f / 6.0f +
                         r * (1.0f / 24.0f +
                              r * (1.0f / 120.0f +
                                   r * (1.0f / 720.0f + r * (1.0f / 5040.0f + r * (1.0f / 40320.0f)))))));
    const Mask8 k = __builtin_convertvector(kf, Mask8);
    const Vec8 scale = reinterpret_cast<Vec8>((k + 127) << 23); // 2^k
    return scale * (r * q) + (scale - 1.0f);
}
// tanh of eight values, as expm1(2x) / (expm1(2x) + 2) with the argument limited to [-9, 9] (beyond it
// tanh is +-1 in float). Within 6e-7 of std::tanh, relative (1.5e-7 absolute); NaN stays NaN.
[[gnu::always_inline]] inline Vec8 tanh8(Vec8 x) noexcept {
    Vec8 v = select8(x > 9.0f, splat8(9.0f), x);
    v = select8(v < -9.0f, splat8(-9.0f), v);
    const Vec8 e = expm1_8(v + v);
    return e / (e + 2.0f);
}

} // namespace nx
