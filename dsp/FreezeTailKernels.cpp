// Freeze-tail kernels: eight partials per vector; blocks of eight samples turned so that the partials add
// lane by lane in partial order.
#include "dsp/FreezeTailKernels.h"

#include "dsp/Vec8.h"
#include "dsp/VectorClones.h"

#include <algorithm>
#include <cstddef>
#include <numbers>

namespace nx::tail {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// sin(phase), phase in [0, 2*pi]: above pi the sine of phase - pi negated; the argument folded onto
// [0, pi/2] as min(h, pi - h) (both differences exact), then an odd degree-9 polynomial fitted to the sine
// on [0, pi/2] for the least relative error (below 1.8e-7 there in float arithmetic). Error below 3e-7
// with the float pi. No select and no branch.
[[gnu::always_inline]] inline Vec8 sinPhase8(Vec8 phase) noexcept {
    const Mask8 upper = phase > kPi;
    const Vec8 h = phase - reinterpret_cast<Vec8>(upper & reinterpret_cast<Mask8>(splat8(kPi)));
    const Vec8 mirrored = kPi - h;
    const Vec8 x = h < mirrored ? h : mirrored;
    const Vec8 x2 = x * x;
    const Vec8 y =
        x *
        (1.0f + x2 * (-0.166666567f + x2 * (0.0083330255f + x2 * (-0.000198074194f + x2 * 2.60190313e-06f))));
    return reinterpret_cast<Vec8>(reinterpret_cast<Mask8>(y) ^ (upper & static_cast<int32_t>(0x80000000u)));
}

// phase + step, less 2*pi where that exceeds 2*pi (subtracting 0 elsewhere changes nothing).
[[gnu::always_inline]] inline Vec8 advance(Vec8 phase, Vec8 step) noexcept {
    const Vec8 advanced = phase + step;
    const Mask8 over = advanced > kTwoPi;
    return advanced - reinterpret_cast<Vec8>(over & reinterpret_cast<Mask8>(splat8(kTwoPi)));
}

// The partial sums of eight samples from the phases at their first one (phase is left at the ninth).
[[gnu::always_inline]] inline Vec8 partialSums(Vec8 amp, Vec8 step, Vec8& phase) noexcept {
    Vec8 v[8];
    for (int j = 0; j < 8; ++j) {
        v[j] = amp * sinPhase8(phase);
        phase = advance(phase, step);
    }
    transposeBlock8(v);
    return ((((((v[0] + v[1]) + v[2]) + v[3]) + v[4]) + v[5]) + v[6]) + v[7];
}

// gain * (1 - pos/length)^3 for eight positions from pos on.
[[gnu::always_inline]] inline Vec8 envelope(float gain, int32_t pos, float length) noexcept {
    Vec8 at;
    for (int j = 0; j < 8; ++j) at[j] = static_cast<float>(pos + j);
    const Vec8 e = 1.0f - at / length;
    return gain * (e * e * e);
}

} // namespace

NX_VECTOR_CLONES bool render(RhythmicEcho::FreezeTail& tail, int from, int to, float* acc) noexcept {
    static_assert(RhythmicEcho::kMaxPeaks == 8, "one vector holds the partials of a tail");
    const Vec8 amp = load8(tail.amp);
    const Vec8 step = load8(tail.phaseStep);
    Vec8 phase = load8(tail.phase);
    const float length = static_cast<float>(tail.length);
    int32_t pos = tail.pos;
    bool active = true;
    int i = from;
    for (; to - i >= 8 && tail.length - pos >= 8; i += 8, pos += 8) {
        const Vec8 sum = partialSums(amp, step, phase);
        store8(acc + i, load8(acc + i) + envelope(tail.gain, pos, length) * sum);
    }
    for (; i < to; ++i) {
        if (pos >= tail.length) {
            active = false;
            break;
        }
        const Vec8 v = amp * sinPhase8(phase);
        phase = advance(phase, step);
        const float s = ((((((v[0] + v[1]) + v[2]) + v[3]) + v[4]) + v[5]) + v[6]) + v[7];
        const float e = 1.0f - static_cast<float>(pos) / length;
        acc[i] += tail.gain * (e * e * e) * s;
        ++pos;
    }
    store8(tail.phase, phase);
    tail.pos = pos;
    return active;
}

// Phase chains side by side keep the processor busy while each waits for its previous sample.
// Eight samples at a time while every tail lasts that long; per sample the tails add in their order.
template <int N>
[[gnu::always_inline]] inline int renderSideBySide(RhythmicEcho::FreezeTail* const* tails, int from, int to,
                                                   float* acc) noexcept {
    Vec8 amp[N], step[N], phase[N];
    float length[N];
    int32_t pos[N];
    int32_t playable = to - from; // samples every tail still plays
    for (int k = 0; k < N; ++k) {
        amp[k] = load8(tails[k]->amp);
        step[k] = load8(tails[k]->phaseStep);
        phase[k] = load8(tails[k]->phase);
        length[k] = static_cast<float>(tails[k]->length);
        pos[k] = tails[k]->pos;
        playable = std::min(playable, tails[k]->length - pos[k]);
    }
    int i = from;
    for (const int end = from + (playable > 0 ? playable / 8 * 8 : 0); i < end; i += 8) {
        Vec8 v[N][8];
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < N; ++k) {
                v[k][j] = amp[k] * sinPhase8(phase[k]);
                phase[k] = advance(phase[k], step[k]);
            }
        }
        Vec8 sum = load8(acc + i);
        for (int k = 0; k < N; ++k) {
            transposeBlock8(v[k]);
            const Vec8 partials =
                ((((((v[k][0] + v[k][1]) + v[k][2]) + v[k][3]) + v[k][4]) + v[k][5]) + v[k][6]) + v[k][7];
            sum = sum + envelope(tails[k]->gain, pos[k], length[k]) * partials;
            pos[k] += 8;
        }
        store8(acc + i, sum);
    }
    for (int k = 0; k < N; ++k) {
        store8(tails[k]->phase, phase[k]);
        tails[k]->pos = pos[k];
    }
    return i;
}

NX_VECTOR_CLONES int renderPair(RhythmicEcho::FreezeTail& a, RhythmicEcho::FreezeTail& b, int from, int to,
                                float* acc) noexcept {
    RhythmicEcho::FreezeTail* const tails[2] = {&a, &b};
    return renderSideBySide<2>(tails, from, to, acc);
}

void sineKernel(const float* phase, float* y, int n) noexcept {
    for (int i = 0; i < n; i += 8) {
        const int m = n - i < 8 ? n - i : 8;
        storePartial8(y + i, sinPhase8(loadPartial8(phase + i, m)), m);
    }
}

} // namespace nx::tail
