// Real FFT by packing even and odd samples into one complex FFT of half the length (radix 2, decimation
// in time) and separating the two spectra afterwards.
#include "dsp/RealFft.h"

#include "dsp/VectorClones.h"

#include <cmath>
#include <numbers>

namespace nx {

void RealFft::prepare(int size) {
    n_ = size;
    const int half = size / 2;
    workRe_.assign(static_cast<size_t>(half), 0.0);
    workIm_.assign(static_cast<size_t>(half), 0.0);

    stageRe_.assign(static_cast<size_t>(half), 0.0);
    stageIm_.assign(static_cast<size_t>(half), 0.0);
    for (int span = 2; span <= half; span <<= 1) {
        for (int k = 0; k < span / 2; ++k) {
            const double a = -2.0 * std::numbers::pi * k / span;
            stageRe_[static_cast<size_t>(span / 2 - 1 + k)] = std::cos(a);
            stageIm_[static_cast<size_t>(span / 2 - 1 + k)] = std::sin(a);
        }
    }
    splitRe_.resize(static_cast<size_t>(half));
    splitIm_.resize(static_cast<size_t>(half));
    for (int k = 0; k < half; ++k) {
        const double a = -2.0 * std::numbers::pi * k / size;
        splitRe_[static_cast<size_t>(k)] = std::cos(a);
        splitIm_[static_cast<size_t>(k)] = std::sin(a);
    }

    bitReverse_.resize(static_cast<size_t>(half));
    int bits = 0;
    while ((1 << bits) < half) ++bits;
    for (int i = 0; i < half; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bitReverse_[static_cast<size_t>(i)] = r;
    }
}

namespace {
// One group of a radix-2 stage: a[k], b[k] <- a[k] + w[k] b[k], a[k] - w[k] b[k] for k < h. The four
// halves never overlap, which lets the loop run several k at once.
[[gnu::always_inline]] inline void butterflies(double* __restrict ar, double* __restrict ai,
                                               double* __restrict br, double* __restrict bi,
                                               const double* __restrict wr, const double* __restrict wi,
                                               int h) noexcept {
    for (int k = 0; k < h; ++k) {
        const double vr = wr[k] * br[k] - wi[k] * bi[k];
        const double vi = wr[k] * bi[k] + wi[k] * br[k];
        const double ur = ar[k], ui = ai[k];
        ar[k] = ur + vr;
        ai[k] = ui + vi;
        br[k] = ur - vr;
        bi[k] = ui - vi;
    }
}
} // namespace

NX_VECTOR_CLONES void RealFft::transform(const double* in, double* re, double* im) noexcept {
    const int half = n_ / 2;
    double* zr = workRe_.data();
    double* zi = workIm_.data();
    const int* rev = bitReverse_.data();
    // The bit-reversed load and the first two stages (spans 2 and 4) together, four points at a time: the
    // same butterflies, in registers. Position p of the permuted sequence holds point rev[p] (the
    // permutation is its own inverse). Span 2 has the twiddle 1; span 4 has 1 and exp(-i pi / 2), kept as
    // their table values.
    if (half < 4) { // size 4: the single stage of span 2
        for (int i = 0; i < half; ++i) {
            zr[rev[i]] = in[2 * i];
            zi[rev[i]] = in[2 * i + 1];
        }
        const double ur = zr[0], ui = zi[0], vr = zr[1], vi = zi[1];
        zr[0] = ur + vr;
        zi[0] = ui + vi;
        zr[1] = ur - vr;
        zi[1] = ui - vi;
    } else {
        const double w1r = stageRe_[2], w1i = stageIm_[2], w0r = stageRe_[1], w0i = stageIm_[1];
        for (int i = 0; i + 3 < half; i += 4) {
            const double* p0 = in + 2 * rev[i];
            const double* p1 = in + 2 * rev[i + 1];
            const double* p2 = in + 2 * rev[i + 2];
            const double* p3 = in + 2 * rev[i + 3];
            const double a0r = p0[0] + p1[0], a0i = p0[1] + p1[1];
            const double a1r = p0[0] - p1[0], a1i = p0[1] - p1[1];
            const double b0r = p2[0] + p3[0], b0i = p2[1] + p3[1];
            const double b1r = p2[0] - p3[0], b1i = p2[1] - p3[1];
            const double v0r = w0r * b0r - w0i * b0i, v0i = w0r * b0i + w0i * b0r;
            const double v1r = w1r * b1r - w1i * b1i, v1i = w1r * b1i + w1i * b1r;
            zr[i] = a0r + v0r;
            zi[i] = a0i + v0i;
            zr[i + 2] = a0r - v0r;
            zi[i + 2] = a0i - v0i;
            zr[i + 1] = a1r + v1r;
            zi[i + 1] = a1i + v1i;
            zr[i + 3] = a1r - v1r;
            zi[i + 3] = a1i - v1i;
        }
    }
    for (int span = 8; span <= half; span <<= 1) {
        const int h = span / 2;
        const double* wr = stageRe_.data() + (h - 1);
        const double* wi = stageIm_.data() + (h - 1);
        for (int start = 0; start < half; start += span)
            butterflies(zr + start, zi + start, zr + start + h, zi + start + h, wr, wi, h);
    }
    // Split: E[k] = (Z[k] + conj(Z[h-k])) / 2, O[k] = (Z[k] - conj(Z[h-k])) / 2i, X[k] = E[k] + W^k O[k].
    re[0] = zr[0] + zi[0];
    im[0] = 0.0;
    re[half] = zr[0] - zi[0];
    im[half] = 0.0;
    for (int k = 1; k < half; ++k) {
        const double ar = zr[k], ai = zi[k];
        const double br = zr[half - k], bi = -zi[half - k]; // conj(Z[h-k])
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double dr = ar - br, di = ai - bi;
        const double orr = 0.5 * di, oi = -0.5 * dr; // (a - b) / 2i
        re[k] = er + splitRe_[static_cast<size_t>(k)] * orr - splitIm_[static_cast<size_t>(k)] * oi;
        im[k] = ei + splitRe_[static_cast<size_t>(k)] * oi + splitIm_[static_cast<size_t>(k)] * orr;
    }
}

} // namespace nx
