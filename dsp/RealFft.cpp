// Real FFT by packing even and odd samples into one complex FFT of half the length (radix 2, decimation
// in time) and separating the two spectra afterwards.
#include "dsp/RealFft.h"

#include "dsp/VectorClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

namespace nx {

struct RealFft::Tables {
    // Twiddles of each stage, contiguous per stage: the stage of span L uses entries L/2 - 1 .. L - 2,
    // exp(-2 pi i k / L) for k = 0 .. L/2 - 1.
    std::vector<double> stageRe, stageIm;
    // exp(-2 pi i k / size), k = 0 .. size/2 - 1, for separating the two packed real spectra.
    std::vector<double> splitRe, splitIm;
    std::vector<int> bitReverse; // permutation of size/2 points, its own inverse

    explicit Tables(int size) {
        const int half = size / 2;
        stageRe.assign(static_cast<size_t>(half), 0.0);
        stageIm.assign(static_cast<size_t>(half), 0.0);
        for (int span = 2; span <= half; span <<= 1) {
            for (int k = 0; k < span / 2; ++k) {
                const double a = -2.0 * std::numbers::pi * k / span;
                stageRe[static_cast<size_t>(span / 2 - 1 + k)] = std::cos(a);
                stageIm[static_cast<size_t>(span / 2 - 1 + k)] = std::sin(a);
            }
        }
        splitRe.resize(static_cast<size_t>(half));
        splitIm.resize(static_cast<size_t>(half));
        for (int k = 0; k < half; ++k) {
            const double a = -2.0 * std::numbers::pi * k / size;
            splitRe[static_cast<size_t>(k)] = std::cos(a);
            splitIm[static_cast<size_t>(k)] = std::sin(a);
        }
        bitReverse.resize(static_cast<size_t>(half));
        int bits = 0;
        while ((1 << bits) < half) ++bits;
        for (int i = 0; i < half; ++i) {
            int r = 0;
            for (int b = 0; b < bits; ++b)
                if (i & (1 << b)) r |= 1 << (bits - 1 - b);
            bitReverse[static_cast<size_t>(i)] = r;
        }
    }
};

namespace {
// The tables of each size in use: built by the first object prepared for the size, kept while any object
// holds them. Only prepare() comes here.
std::shared_ptr<const RealFft::Tables> sharedTables(int size) {
    static std::mutex mutex;
    static std::map<int, std::weak_ptr<const RealFft::Tables>> cache;
    const std::lock_guard<std::mutex> lock(mutex);
    std::weak_ptr<const RealFft::Tables>& entry = cache[size];
    if (std::shared_ptr<const RealFft::Tables> held = entry.lock()) return held;
    auto built = std::make_shared<const RealFft::Tables>(size);
    entry = built;
    return built;
}
} // namespace

void RealFft::prepare(int size) {
    if (size != n_ || !tables_) {
        tables_ = sharedTables(size);
        n_ = size;
    }
    stageRe_ = tables_->stageRe.data();
    stageIm_ = tables_->stageIm.data();
    splitRe_ = tables_->splitRe.data();
    splitIm_ = tables_->splitIm.data();
    bitReverse_ = tables_->bitReverse.data();
    workRe_.assign(static_cast<size_t>(size / 2), 0.0);
    workIm_.assign(static_cast<size_t>(size / 2), 0.0);
}

namespace {
using Vec4d = double __attribute__((vector_size(32)));
using Vec8f = float __attribute__((vector_size(32)));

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

// The running energy prefix[j + 1] = prefix[j] + in[j]^2 (in[j] taken as a double): a serial chain of
// additions, advanced a few steps at a time between butterflies so that their work hides its latency.
template <typename In>
struct EnergyChain {
    const In* in = nullptr;
    double* prefix = nullptr;
    double energy = 0.0;
    int at = 0, end = 0, perStep = 0;

    [[gnu::always_inline]] inline void step() noexcept {
        for (int e = 0; e < perStep && at < end; ++e, ++at) {
            const double v = in[at];
            prefix[at + 1] = energy += v * v;
        }
    }
    [[gnu::always_inline]] inline void finish() noexcept {
        for (; at < end; ++at) {
            const double v = in[at];
            prefix[at + 1] = energy += v * v;
        }
    }
};

// One radix-2 butterfly of four lanes: a, b <- a + w b, a - w b.
[[gnu::always_inline]] inline void butterfly4(Vec4d& ar, Vec4d& ai, Vec4d& br, Vec4d& bi, Vec4d wr,
                                              Vec4d wi) noexcept {
    const Vec4d vr = wr * br - wi * bi;
    const Vec4d vi = wr * bi + wi * br;
    const Vec4d ur = ar, ui = ai;
    ar = ur + vr;
    ai = ui + vi;
    br = ur - vr;
    bi = ui - vi;
}

// The stage of span 2h over groups of 2h points, four k at a time (h a multiple of 4).
template <typename Chain>
[[gnu::always_inline]] inline void oneStagePass(double* zr, double* zi, int half, int h,
                                                const double* stageRe, const double* stageIm,
                                                Chain& chain) noexcept {
    const double* wr = stageRe + (h - 1);
    const double* wi = stageIm + (h - 1);
    for (int start = 0; start < half; start += 2 * h) {
        double* ar = zr + start;
        double* ai = zi + start;
        double* br = ar + h;
        double* bi = ai + h;
        for (int k = 0; k < h; k += 4) {
            Vec4d a0 = load4d(ar + k), a1 = load4d(ai + k), b0 = load4d(br + k), b1 = load4d(bi + k);
            butterfly4(a0, a1, b0, b1, load4d(wr + k), load4d(wi + k));
            store4d(ar + k, a0);
            store4d(ai + k, a1);
            store4d(br + k, b0);
            store4d(bi + k, b1);
            chain.step();
        }
    }
}

// Two radix-2 stages in one pass over groups of 2L points (L = 2h, h a multiple of 4): the stage of span L
// on the quarters (a, b) and (c, d) with the twiddles u[k], then the stage of span 2L on (a, c) with v[k]
// and on (b, d) with v[k + h]. Every butterfly is the one the stages make one after the other, on values
// kept in registers.
template <typename Chain>
[[gnu::always_inline]] inline void twoStagePass(double* zr, double* zi, int half, int h,
                                                const double* stageRe, const double* stageIm,
                                                Chain& chain) noexcept {
    const int span = 2 * h;
    const double* ur = stageRe + (h - 1);
    const double* ui = stageIm + (h - 1);
    const double* vr = stageRe + (span - 1);
    const double* vi = stageIm + (span - 1);
    for (int start = 0; start < half; start += 2 * span) {
        double* ar = zr + start;
        double* ai = zi + start;
        double* br = ar + h;
        double* bi = ai + h;
        double* cr = ar + span;
        double* ci = ai + span;
        double* dr = cr + h;
        double* di = ci + h;
        for (int k = 0; k < h; k += 4) {
            Vec4d a0 = load4d(ar + k), a1 = load4d(ai + k), b0 = load4d(br + k), b1 = load4d(bi + k);
            Vec4d c0 = load4d(cr + k), c1 = load4d(ci + k), d0 = load4d(dr + k), d1 = load4d(di + k);
            const Vec4d u0 = load4d(ur + k), u1 = load4d(ui + k);
            butterfly4(a0, a1, b0, b1, u0, u1);
            butterfly4(c0, c1, d0, d1, u0, u1);
            butterfly4(a0, a1, c0, c1, load4d(vr + k), load4d(vi + k));
            butterfly4(b0, b1, d0, d1, load4d(vr + k + h), load4d(vi + k + h));
            store4d(ar + k, a0);
            store4d(ai + k, a1);
            store4d(br + k, b0);
            store4d(bi + k, b1);
            store4d(cr + k, c0);
            store4d(ci + k, c1);
            store4d(dr + k, d0);
            store4d(di + k, d1);
            chain.step();
        }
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

// Four consecutive packed points j..j+3 as their real and imaginary parts.
[[gnu::always_inline]] inline void loadPoints(const double* in, int j, Vec4d& re, Vec4d& im) noexcept {
    const Vec4d lo = load4d(in + 2 * j), hi = load4d(in + 2 * j + 4);
    re = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    im = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}
[[gnu::always_inline]] inline void loadPoints(const float* in, int j, Vec4d& re, Vec4d& im) noexcept {
    Vec8f v;
    std::memcpy(&v, in + 2 * j, sizeof v);
    re = Vec4d{v[0], v[2], v[4], v[6]};
    im = Vec4d{v[1], v[3], v[5], v[7]};
}

// Rows o0..o3 (one vector each, lane l of row r holding the value for position base[l] + r) turned so
// that out[l] holds positions base[l] .. base[l] + 3.
[[gnu::always_inline]] inline void transpose4(Vec4d o0, Vec4d o1, Vec4d o2, Vec4d o3, Vec4d out[4]) noexcept {
    const Vec4d t0 = __builtin_shufflevector(o0, o1, 0, 4, 2, 6);
    const Vec4d t1 = __builtin_shufflevector(o0, o1, 1, 5, 3, 7);
    const Vec4d t2 = __builtin_shufflevector(o2, o3, 0, 4, 2, 6);
    const Vec4d t3 = __builtin_shufflevector(o2, o3, 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The bit-reversed load and the stages of span 2 and 4, sixteen points at a time (half >= 16). The four
// positions p..p+3 (p = rev[j], j < half/4) hold the points j, j + half/2, j + half/4 and j + 3 half/4;
// four consecutive j are the four lanes, so every point comes from a plain load, and each lane computes
// the butterflies of its four positions exactly as one at a time. When upperHalfZero, the points from
// half/2 on are +0.0 and are not read.
template <bool upperHalfZero, typename In, typename Chain>
[[gnu::always_inline]] inline void firstTwoStages(const In* in, double* zr, double* zi, int half,
                                                  const int* rev, double w0r, double w0i, double w1r,
                                                  double w1i, Chain& chain) noexcept {
    const int quarter = half / 4;
    const Vec4d zero = {};
    for (int j = 0; j < quarter; j += 4) {
        Vec4d x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
        loadPoints(in, j, x0r, x0i);
        loadPoints(in, j + quarter, x2r, x2i);
        if constexpr (upperHalfZero) {
            x1r = x1i = x3r = x3i = zero;
        } else {
            loadPoints(in, j + 2 * quarter, x1r, x1i);
            loadPoints(in, j + 3 * quarter, x3r, x3i);
        }
        const Vec4d a0r = x0r + x1r, a0i = x0i + x1i;
        const Vec4d a1r = x0r - x1r, a1i = x0i - x1i;
        const Vec4d b0r = x2r + x3r, b0i = x2i + x3i;
        const Vec4d b1r = x2r - x3r, b1i = x2i - x3i;
        const Vec4d v0r = w0r * b0r - w0i * b0i, v0i = w0r * b0i + w0i * b0r;
        const Vec4d v1r = w1r * b1r - w1i * b1i, v1i = w1r * b1i + w1i * b1r;
        Vec4d re[4], im[4];
        transpose4(a0r + v0r, a1r + v1r, a0r - v0r, a1r - v1r, re);
        transpose4(a0i + v0i, a1i + v1i, a0i - v0i, a1i - v1i, im);
        for (int l = 0; l < 4; ++l) {
            const int p = rev[j + l];
            store4d(zr + p, re[l]);
            store4d(zi + p, im[l]);
        }
        chain.step();
    }
}

struct FftTables {
    const double* stageRe;
    const double* stageIm;
    const int* rev;
};

// The packed sequence z[j] = in[2j] + i in[2j+1] (j < half) transformed into zr, zi, with the energy chain
// advanced alongside. When upperHalfZero, in holds only half points (z[j] is +0.0 for j >= half / 2) and
// the zeros are never read: in the first stage they are the second point of every butterfly.
template <bool upperHalfZero, typename In>
[[gnu::always_inline]] inline void complexFft(const In* in, double* zr, double* zi, int half,
                                              const FftTables& t, EnergyChain<In>& chain) noexcept {
    const int* rev = t.rev;
    const double zero = 0.0;
    auto pointRe = [&](int j) -> double {
        return upperHalfZero && j >= half / 2 ? zero : static_cast<double>(in[2 * j]);
    };
    auto pointIm = [&](int j) -> double {
        return upperHalfZero && j >= half / 2 ? zero : static_cast<double>(in[2 * j + 1]);
    };
    if (half < 4) { // size 4: the single stage of span 2
        for (int i = 0; i < half; ++i) {
            zr[rev[i]] = pointRe(i);
            zi[rev[i]] = pointIm(i);
        }
        const double ur = zr[0], ui = zi[0], vr = zr[1], vi = zi[1];
        zr[0] = ur + vr;
        zi[0] = ui + vi;
        zr[1] = ur - vr;
        zi[1] = ui - vi;
        chain.finish();
        return;
    }
    // How many steps of the energy chain each unit of butterfly work carries, so that it ends well before
    // the last pass: one unit per iteration of the first pass and per vector of the later ones.
    {
        int units = half >= 16 ? half / 16 : half / 4;
        int span = 8;
        for (; 2 * span <= half; span *= 4) units += half / 16;
        if (span <= half) units += half / 8;
        chain.perStep = (chain.end - chain.at + units - 1) / units;
    }
    // The bit-reversed load and the first two stages (spans 2 and 4) together, four points at a time: the
    // same butterflies, in registers. Position p of the permuted sequence holds point rev[p]. Span 2 has
    // the twiddle 1; span 4 has 1 and exp(-i pi / 2), kept as their table values.
    const double w1r = t.stageRe[2], w1i = t.stageIm[2], w0r = t.stageRe[1], w0i = t.stageIm[1];
    if (half >= 16) {
        firstTwoStages<upperHalfZero>(in, zr, zi, half, rev, w0r, w0i, w1r, w1i, chain);
    } else {
        for (int i = 0; i + 3 < half; i += 4) {
            double x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
            if constexpr (upperHalfZero) {
                // rev[i + 1] = rev[i] + half / 2 for even i: every odd position holds a zero.
                const In* p0 = in + 2 * rev[i];
                const In* p2 = in + 2 * rev[i + 2];
                x0r = p0[0], x0i = p0[1], x2r = p2[0], x2i = p2[1];
                x1r = x1i = x3r = x3i = zero;
            } else {
                const In* p0 = in + 2 * rev[i];
                const In* p1 = in + 2 * rev[i + 1];
                const In* p2 = in + 2 * rev[i + 2];
                const In* p3 = in + 2 * rev[i + 3];
                x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
                x2r = p2[0], x2i = p2[1], x3r = p3[0], x3i = p3[1];
            }
            const double a0r = x0r + x1r, a0i = x0i + x1i;
            const double a1r = x0r - x1r, a1i = x0i - x1i;
            const double b0r = x2r + x3r, b0i = x2i + x3i;
            const double b1r = x2r - x3r, b1i = x2i - x3i;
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
            chain.step();
        }
    }
    // The remaining stages two at a time (one pass over the data for both), the last alone if their
    // number is odd.
    int span = 8;
    for (; 2 * span <= half; span *= 4) twoStagePass(zr, zi, half, span / 2, t.stageRe, t.stageIm, chain);
    if (span <= half) oneStagePass(zr, zi, half, span / 2, t.stageRe, t.stageIm, chain);
    chain.finish();
}
} // namespace

NX_VECTOR_CLONES void RealFft::transform(const double* in, double* re, double* im) noexcept {
    const int half = n_ / 2;
    double* zr = workRe_.data();
    double* zi = workIm_.data();
    EnergyChain<double> none;
    complexFft<false>(in, zr, zi, half, FftTables{stageRe_, stageIm_, bitReverse_}, none);
    const double* sr = splitRe_;
    const double* si = splitIm_;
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

namespace {
// The split as in transform(), each bin's power formed at once and stored at k and size - k (the second
// backwards, four at a time).
[[gnu::always_inline]] inline void powerSplit(const double* zr, const double* zi, const double* sr,
                                              const double* si, int n, double* data) noexcept {
    const int half = n / 2;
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
        store4d(data + (n - k - 3), Vec4d{p[3], p[2], p[1], p[0]});
    }
    for (; k < half; ++k) {
        double re, im;
        splitBin(zr[k], zi[k], zr[half - k], -zi[half - k], sr[k], si[k], re, im);
        data[k] = data[n - k] = re * re + im * im;
    }
}
} // namespace

NX_VECTOR_CLONES double RealFft::powerSpectrumWithEnergy(double* data, int energyCount,
                                                         double* prefix) noexcept {
    double* zr = workRe_.data();
    double* zi = workIm_.data();
    EnergyChain<double> chain;
    if (prefix) {
        chain.in = data;
        chain.prefix = prefix;
        chain.end = std::clamp(energyCount, 0, n_);
        prefix[0] = 0.0;
    }
    complexFft<false>(data, zr, zi, n_ / 2, FftTables{stageRe_, stageIm_, bitReverse_}, chain);
    powerSplit(zr, zi, splitRe_, splitIm_, n_, data);
    return chain.energy;
}

NX_VECTOR_CLONES double RealFft::powerSpectrumOfHalfFrame(const float* frame, double* out,
                                                          double* prefix) noexcept {
    double* zr = workRe_.data();
    double* zi = workIm_.data();
    EnergyChain<float> chain;
    chain.in = frame;
    chain.prefix = prefix;
    chain.end = n_ / 2;
    prefix[0] = 0.0;
    complexFft<true>(frame, zr, zi, n_ / 2, FftTables{stageRe_, stageIm_, bitReverse_}, chain);
    powerSplit(zr, zi, splitRe_, splitIm_, n_, out);
    return chain.energy;
}

NX_VECTOR_CLONES void RealFft::transformRealPart(const double* in, double* re, int lastBin) noexcept {
    const int half = n_ / 2;
    double* zr = workRe_.data();
    double* zi = workIm_.data();
    EnergyChain<double> none;
    complexFft<false>(in, zr, zi, half, FftTables{stageRe_, stageIm_, bitReverse_}, none);
    const int last = lastBin < half ? lastBin : half;
    const double* sr = splitRe_;
    const double* si = splitIm_;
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
