// Real FFT by packing even and odd samples into one complex FFT of half the length (radix 2, decimation
// in time) and separating the two spectra afterwards.
#include "dsp/RealFft.h"

#include "dsp/VectorClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
using Vec4d = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec4d load4d(const double* p) noexcept {
    Vec4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4d(double* p, Vec4d v) noexcept {
    std::memcpy(p, &v, sizeof v);
}
// p[3], p[2], p[1], p[0]: four points read backwards.
[[gnu::always_inline]] inline Vec4d load4dReversed(const double* p) noexcept {
    const Vec4d v = load4d(p);
    return Vec4d{v[3], v[2], v[1], v[0]};
}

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

// Two radix-2 stages in one pass over a group of 2L points (L = 2h): the stage of span L on the quarters
// (a, b) and (c, d) with the twiddles u[k], then the stage of span 2L on (a, c) with v[k] and on (b, d)
// with v[k + h]. Every butterfly is the one the stages make one after the other, on values kept in
// registers; the quarters never overlap.
[[gnu::always_inline]] inline void
butterfliesTwoStages(double* __restrict ar, double* __restrict ai, double* __restrict br,
                     double* __restrict bi, double* __restrict cr, double* __restrict ci,
                     double* __restrict dr, double* __restrict di, const double* __restrict ur,
                     const double* __restrict ui, const double* __restrict vr, const double* __restrict vi,
                     int h) noexcept {
    for (int k = 0; k < h; ++k) {
        // Span L.
        const double xr = ur[k] * br[k] - ui[k] * bi[k];
        const double xi = ur[k] * bi[k] + ui[k] * br[k];
        const double a1r = ar[k] + xr, a1i = ai[k] + xi;
        const double b1r = ar[k] - xr, b1i = ai[k] - xi;
        const double yr = ur[k] * dr[k] - ui[k] * di[k];
        const double yi = ur[k] * di[k] + ui[k] * dr[k];
        const double c1r = cr[k] + yr, c1i = ci[k] + yi;
        const double d1r = cr[k] - yr, d1i = ci[k] - yi;
        // Span 2L: a with c (twiddle k), b with d (twiddle k + h).
        const double pr = vr[k] * c1r - vi[k] * c1i;
        const double pi = vr[k] * c1i + vi[k] * c1r;
        ar[k] = a1r + pr;
        ai[k] = a1i + pi;
        cr[k] = a1r - pr;
        ci[k] = a1i - pi;
        const double qr = vr[k + h] * d1r - vi[k + h] * d1i;
        const double qi = vr[k + h] * d1i + vi[k + h] * d1r;
        br[k] = b1r + qr;
        bi[k] = b1i + qi;
        dr[k] = b1r - qr;
        di[k] = b1i - qi;
    }
}
// One bin of the split, X = E + W O with E = (a + b) / 2 and O = (a - b) / 2i, b = conj(Z[h-k]) (T: one
// double, or four bins side by side, each lane computing what one double does).
template <typename T>
[[gnu::always_inline]] inline void splitBin(T ar, T ai, T br, T bi, T wr, T wi, T& xr, T& xi) noexcept {
    const T er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    const T dr = ar - br, di = ai - bi;
    const T orr = 0.5 * di, oi = -0.5 * dr;
    xr = er + wr * orr - wi * oi;
    xi = ei + wr * oi + wi * orr;
}
} // namespace

// The packed sequence z[j] = in[2j] + i in[2j+1] transformed into workRe_, workIm_.
NX_VECTOR_CLONES double RealFft::complexFft(const double* in, int energyCount, double* prefix) noexcept {
    const int half = n_ / 2;
    // The running energy: a few steps of its chain in each pass of the first loop below, the rest after.
    double energy = 0.0;
    int energyAt = 0;
    const int energyEnd = prefix ? std::clamp(energyCount, 0, n_) : 0;
    if (prefix) prefix[0] = 0.0;
    const int energySteps = half >= 4 ? (energyEnd + half / 4 - 1) / (half / 4) : 0;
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
        for (; energyAt < energyEnd; ++energyAt) prefix[energyAt + 1] = energy += in[energyAt] * in[energyAt];
        return energy;
    }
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
        for (int e = 0; e < energySteps && energyAt < energyEnd; ++e, ++energyAt)
            prefix[energyAt + 1] = energy += in[energyAt] * in[energyAt];
    }
    for (; energyAt < energyEnd; ++energyAt) prefix[energyAt + 1] = energy += in[energyAt] * in[energyAt];
    // The remaining stages two at a time (one pass over the data for both), the last alone if their
    // number is odd.
    int span = 8;
    for (; 2 * span <= half; span *= 4) {
        const int h = span / 2;
        const double* ur = stageRe_.data() + (h - 1);
        const double* ui = stageIm_.data() + (h - 1);
        const double* vr = stageRe_.data() + (span - 1);
        const double* vi = stageIm_.data() + (span - 1);
        for (int start = 0; start < half; start += 2 * span)
            butterfliesTwoStages(zr + start, zi + start, zr + start + h, zi + start + h, zr + start + span,
                                 zi + start + span, zr + start + span + h, zi + start + span + h, ur, ui, vr,
                                 vi, h);
    }
    if (span <= half) {
        const int h = span / 2;
        const double* wr = stageRe_.data() + (h - 1);
        const double* wi = stageIm_.data() + (h - 1);
        for (int start = 0; start < half; start += span)
            butterflies(zr + start, zi + start, zr + start + h, zi + start + h, wr, wi, h);
    }
    return energy;
}

// Split: E[k] = (Z[k] + conj(Z[h-k])) / 2, O[k] = (Z[k] - conj(Z[h-k])) / 2i, X[k] = E[k] + W^k O[k]. The
// vector loop runs four k at once, reading Z[h-k] backwards; each lane computes the scalar expression.
NX_VECTOR_CLONES void RealFft::transform(const double* in, double* re, double* im) noexcept {
    complexFft(in);
    const int half = n_ / 2;
    const double* zr = workRe_.data();
    const double* zi = workIm_.data();
    const double* sr = splitRe_.data();
    const double* si = splitIm_.data();
    re[0] = zr[0] + zi[0];
    im[0] = 0.0;
    re[half] = zr[0] - zi[0];
    im[half] = 0.0;
    int k = 1;
    for (; k + 3 < half; k += 4) {
        Vec4d xr, xi;
        splitBin(load4d(zr + k), load4d(zi + k), load4dReversed(zr + (half - k - 3)),
                 -load4dReversed(zi + (half - k - 3)), load4d(sr + k), load4d(si + k), xr, xi);
        store4d(re + k, xr);
        store4d(im + k, xi);
    }
    for (; k < half; ++k) splitBin(zr[k], zi[k], zr[half - k], -zi[half - k], sr[k], si[k], re[k], im[k]);
}

// The split as in transform(), each bin's power formed at once and stored at k and size - k (the second
// backwards, four at a time).
NX_VECTOR_CLONES double RealFft::powerSpectrumWithEnergy(double* data, int energyCount,
                                                         double* prefix) noexcept {
    const double energy = complexFft(data, energyCount, prefix);
    const int half = n_ / 2;
    const double* zr = workRe_.data();
    const double* zi = workIm_.data();
    const double* sr = splitRe_.data();
    const double* si = splitIm_.data();
    {
        const double r0 = zr[0] + zi[0], rh = zr[0] - zi[0], zero = 0.0;
        data[0] = r0 * r0 + zero * zero;
        data[half] = rh * rh + zero * zero;
    }
    int k = 1;
    for (; k + 3 < half; k += 4) {
        Vec4d re, im;
        splitBin(load4d(zr + k), load4d(zi + k), load4dReversed(zr + (half - k - 3)),
                 -load4dReversed(zi + (half - k - 3)), load4d(sr + k), load4d(si + k), re, im);
        const Vec4d p = re * re + im * im;
        store4d(data + k, p);
        store4d(data + (n_ - k - 3), Vec4d{p[3], p[2], p[1], p[0]});
    }
    for (; k < half; ++k) {
        double re, im;
        splitBin(zr[k], zi[k], zr[half - k], -zi[half - k], sr[k], si[k], re, im);
        data[k] = data[n_ - k] = re * re + im * im;
    }
    return energy;
}

NX_VECTOR_CLONES void RealFft::transformRealPart(const double* in, double* re, int lastBin) noexcept {
    complexFft(in);
    const int half = n_ / 2;
    const int last = lastBin < half ? lastBin : half;
    const double* zr = workRe_.data();
    const double* zi = workIm_.data();
    const double* sr = splitRe_.data();
    const double* si = splitIm_.data();
    if (last < 0) return;
    re[0] = zr[0] + zi[0];
    if (last == half) re[half] = zr[0] - zi[0];
    const int end = last < half ? last + 1 : half; // k in [1, end)
    int k = 1;
    // The imaginary parts splitBin computes are dropped unused.
    for (; k + 3 < end; k += 4) {
        Vec4d xr, xi;
        splitBin(load4d(zr + k), load4d(zi + k), load4dReversed(zr + (half - k - 3)),
                 -load4dReversed(zi + (half - k - 3)), load4d(sr + k), load4d(si + k), xr, xi);
        store4d(re + k, xr);
    }
    for (; k < end; ++k) {
        double xi;
        splitBin(zr[k], zi[k], zr[half - k], -zi[half - k], sr[k], si[k], re[k], xi);
    }
}

} // namespace nx
