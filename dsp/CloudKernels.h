// Vector helpers of the harmonic cloud's resynthesis: an 8x8 transpose of eight-float vectors, so that
// eight samples' contributions can be summed lane by lane in the order one sample at a time would use.
// Any thread; no state.
#pragma once

#include "dsp/Vec8.h"

namespace nx {

// Picks eight lanes out of two vectors (0-7: a's lanes, 8-15: b's), in either compiler's spelling.
#if defined(__clang__)
#define NX_CLOUD_SHUFFLE8(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define NX_CLOUD_SHUFFLE8(a, b, ...) __builtin_shuffle(a, b, Mask8{__VA_ARGS__})
#endif

// Turns an 8x8 block: afterwards v[c][r] holds what v[r][c] held.
[[gnu::always_inline]] inline void cloudTranspose8x8(Vec8* v) noexcept {
    Vec8 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = NX_CLOUD_SHUFFLE8(v[k], v[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = NX_CLOUD_SHUFFLE8(v[k], v[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = NX_CLOUD_SHUFFLE8(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 1] = NX_CLOUD_SHUFFLE8(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[k + 2] = NX_CLOUD_SHUFFLE8(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 3] = NX_CLOUD_SHUFFLE8(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
        v[k] = NX_CLOUD_SHUFFLE8(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[k + 4] = NX_CLOUD_SHUFFLE8(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

#undef NX_CLOUD_SHUFFLE8

} // namespace nx
