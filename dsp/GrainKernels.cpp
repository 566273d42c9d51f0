// The grain renderer twice, for AVX2 (ring reads by gather instructions) and for the baseline (ring reads
// one lane at a time), from one body; both compute the same values. Which one runs is decided by the CPU.
#include "dsp/GrainKernels.h"

#include "dsp/Vec8.h"

#include <cstddef>

// The AVX2 variant is built by GCC, which inlines the baseline helpers into it; clang rejects 32-byte vector
// arguments between functions of different targets, so its builds keep the baseline alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define NX_GRAIN_HAVE_AVX2 1
#endif

namespace nx::grain {

namespace {

[[gnu::always_inline]] inline Mask8 splatInt8(int32_t x) noexcept {
    return Mask8{x, x, x, x, x, x, x, x};
}

// exp(x) for x in [-87, 88] (clamped there): x = n*ln2 + r with n the nearest integer to x/ln2 (by the
// 1.5*2^23 rounding trick) and |r| <= ln2/2 (ln2 split in two parts so that n*ln2 is exact), a degree-7
// polynomial for exp(r), and 2^n put into the exponent bits. Within one unit in the last place of std::exp
// on the envelope's range [-4, 0] (relative error below 7.3e-8).
[[gnu::always_inline]] inline Vec8 exp8(Vec8 x) noexcept {
    const Vec8 lo = splat8(-87.0f), hi = splat8(88.0f);
    x = x > lo ? x : lo;
    x = x < hi ? x : hi;
    constexpr float kRound = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer in the low bits
    const Vec8 shifted = x * 1.44269504088896341f + kRound;
    const Vec8 nf = shifted - kRound;
    const Mask8 n = reinterpret_cast<Mask8>(shifted) - reinterpret_cast<Mask8>(splat8(kRound));
    Vec8 r = x - nf * 0.693359375f;
    r = r - nf * -2.12194440e-4f;
    const Vec8 r2 = r * r;
    Vec8 y = splat8(1.9875691500e-4f);
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    y = y * r2 + r + 1.0f;
    return y * reinterpret_cast<Vec8>((n + 127) << 23);
}

[[gnu::always_inline]] inline Vec8 gatherLanes(const float* ring, Mask8 index) noexcept {
    return Vec8{ring[index[0]], ring[index[1]], ring[index[2]], ring[index[3]],
                ring[index[4]], ring[index[5]], ring[index[6]], ring[index[7]]};
}

} // namespace

namespace base {
#define NX_GRAIN_TARGET
#define gather8 gatherLanes
#include "dsp/GrainKernelBody.h"
#undef gather8
#undef NX_GRAIN_TARGET
} // namespace base

#if defined(NX_GRAIN_HAVE_AVX2)
namespace avx2 {
#define NX_GRAIN_TARGET __attribute__((target("avx2")))
[[gnu::always_inline]] NX_GRAIN_TARGET inline Vec8 gather8(const float* ring, Mask8 index) noexcept {
    return reinterpret_cast<Vec8>(_mm256_i32gather_ps(ring, reinterpret_cast<__m256i>(index), 4));
}
#include "dsp/GrainKernelBody.h"
#undef NX_GRAIN_TARGET
} // namespace avx2
#endif

void renderBaseline(const Stretch& s, float* acc, int count) noexcept {
    base::renderStretch(s, acc, count);
}

Renderer avx2Renderer() noexcept {
#if defined(NX_GRAIN_HAVE_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &avx2::renderStretch;
#endif
    return nullptr;
}

Renderer pickRenderer() noexcept {
    const Renderer fast = avx2Renderer();
    return fast != nullptr ? fast : &renderBaseline;
}

void expKernel(const float* x, float* y, int n) noexcept {
    for (int i = 0; i < n; i += 8) {
        const int m = n - i < 8 ? n - i : 8;
        storePartial8(y + i, exp8(loadPartial8(x + i, m)), m);
    }
}

} // namespace nx::grain
