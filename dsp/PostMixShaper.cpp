// Post-mix shaper: per-block settings with hysteresis, per-sample chain with the decisions hoisted out of
// the loop. Audio thread only.
#include "dsp/PostMixShaper.h"

#include "dsp/Vec8.h"
#include "dsp/VectorClones.h"

#include <algorithm>
#include <cmath>

namespace nx {

namespace {

uint64_t nextPowerOfTwo(uint64_t v) noexcept {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Clamp that maps NaN to lo, so a value that reaches a formula is always inside [lo, hi].
float clampf(float v, float lo, float hi) noexcept {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

float finiteOrZero(float v) noexcept {
    return std::isfinite(v) ? v : 0.0f;
}

bool finiteState(const Biquad& b) noexcept {
    return std::isfinite(b.z1) && std::isfinite(b.z2);
}

} // namespace

void PostMixShaper::prepare(double sampleRate, int /*maxBlockSize*/) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 44100.0;
    const double sr = sampleRate_;

    const uint64_t predelayLen =
        std::max<uint64_t>(2, nextPowerOfTwo(std::max<uint64_t>(std::llround(0.6 * sr), 1024)));
    predelayBuffer_.assign(predelayLen, 0.0f);
    predelayMask_ = predelayLen - 1;
    predelayWrite_ = 0;

    const uint64_t haasLen = nextPowerOfTwo(std::max<uint64_t>(std::llround(0.01 * sr), 64));
    haasBuffer_.assign(haasLen, 0.0f);
    haasMask_ = haasLen - 1;
    haasWrite_ = 0;

    envelopeCoefficient_ = static_cast<float>(1.0 - std::exp(-1.0 / (sr * 0.05)));
    peakDecay_ = static_cast<float>(std::exp(-1.0 / (0.5 * sr)));
    delayCoefficient_ = static_cast<float>(1.0 - std::exp(-1.0 / (sr * 0.03)));

    constexpr double kButterworthQ = 1.41421356 / 2.0;
    designLowPass(saturationSmoother_, std::min(0.49 * sr, 10000.0), sr, kButterworthQ);
    designLowPass(haasLowPass_, std::min(0.49 * sr, 9000.0), sr, kButterworthQ);

    reset();
    dirty_ = true;
}

void PostMixShaper::reset() noexcept {
    std::fill(predelayBuffer_.begin(), predelayBuffer_.end(), 0.0f);
    std::fill(haasBuffer_.begin(), haasBuffer_.end(), 0.0f);
    predelayWrite_ = haasWrite_ = 0;
    skippedRun_ = 0;
    highPass_.clear();
    lowPass_.clear();
    darkShelf_.clear();
    saturationSmoother_.clear();
    haasLowPass_.clear();
    envelope_ = 0.0f;
    peak_ = 0.000001f;
    firstBlock_ = true;
}

void PostMixShaper::setAnchorParams(const AnchorParams& a) noexcept {
    // A NaN field fails every comparison and is therefore never taken over.
    auto take = [this](float& stored, float v, float threshold) {
        if (std::fabs(stored - v) > threshold) {
            stored = v;
            dirty_ = true;
        }
    };
    take(hpHz_, a.hpHz, 0.5f);
    take(lpHz_, a.lpHz, 0.5f);
    take(saturation_, a.saturation, 0.001f);
    take(darkness_, a.darkness, 0.001f);
    take(ducking_, a.ducking, 0.001f);
    take(stereoWidth_, a.stereoWidth, 0.001f);
    take(predelayMs_, a.predelayMs, 0.5f);
}

void PostMixShaper::rebuildIfDirty() noexcept {
    if (!dirty_) return;
    dirty_ = false;
    const double sr = sampleRate_;
    const double nyq = 0.49 * sr;
    constexpr double kButterworthQ = 1.41421356 / 2.0;

    designHighPass(highPass_, std::min(std::max(static_cast<double>(hpHz_), 20.0), nyq), sr, kButterworthQ);
    designLowPass(lowPass_, std::min(std::max(static_cast<double>(lpHz_), 200.0), nyq), sr, kButterworthQ);
    const double d = clampf(darkness_, 0.0f, 1.0f);
    designHighShelf(darkShelf_, std::min(2000.0, nyq), sr, -12.0 * d);

    const double s = clampf(saturation_, 0.0f, 1.0f);
    const double drive = 1.0 + 4.0 * s;
    const double th = std::tanh(0.5 * drive);
    drive_ = static_cast<float>(drive);
    makeup_ = th > 0.000001 ? static_cast<float>(0.5 / th) : 1.0f;
}

PostMixShaper::BlockTargets PostMixShaper::beginBlock() noexcept {
    rebuildIfDirty();
    BlockTargets t;
    t.duck = clampf(ducking_, 0.0f, 1.0f);
    // The predelay is limited to what the ring holds; longer requests would read wrapped, stale audio.
    const float predelayMax = static_cast<float>(predelayMask_);
    t.predelay = clampf(static_cast<float>(0.001 * predelayMs_ * sampleRate_), 0.0f, predelayMax);
    const float haasMs = clampf(1.5f + 3.0f * stereoWidth_, 0.5f, 10.0f);
    const float haasMax = haasMask_ > 1 ? static_cast<float>(haasMask_ - 1) : 0.0f;
    t.haas = std::min(static_cast<float>(0.001 * sampleRate_ * haasMs), haasMax);
    t.width = 0.5f * clampf(stereoWidth_, 0.0f, 2.0f);
    // The smoothers start at their targets.
    if (firstBlock_) {
        firstBlock_ = false;
        predelaySamples_ = t.predelay;
        haasSamples_ = t.haas;
        widthWeight_ = t.width;
    }
    return t;
}

void PostMixShaper::process(const float* in, const float* dry, float* outL, float* outR, int n) noexcept {
    const BlockTargets t = beginBlock();
    const float duck = t.duck;
    const float predelayTarget = t.predelay;
    const float haasTarget = t.haas;
    const float widthTarget = t.width;
    const float sat = clampf(saturation_, 0.0f, 1.0f);
    if (n < 1) return;
    if (predelayBuffer_.empty()) { // not prepared: no rings to run on
        std::fill(outL, outL + n, 0.0f);
        std::fill(outR, outR + n, 0.0f);
        return;
    }

    const bool saturate = sat > 0.001f;
    const bool ducked = duck > 0.001f && dry != nullptr; // without a key there is nothing to duck against
    if (saturate) {
        if (ducked)
            run<true, true>(in, dry, outL, outR, n, duck, predelayTarget, haasTarget, widthTarget);
        else
            run<true, false>(in, dry, outL, outR, n, duck, predelayTarget, haasTarget, widthTarget);
    } else {
        if (ducked)
            run<false, true>(in, dry, outL, outR, n, duck, predelayTarget, haasTarget, widthTarget);
        else
            run<false, false>(in, dry, outL, outR, n, duck, predelayTarget, haasTarget, widthTarget);
    }
    haasWrite_ += static_cast<uint64_t>(n);
    skippedRun_ = 0;

    // Backstop: extreme (finite) input can still overflow a filter. Such a block is dropped and the
    // shaper starts clean, instead of carrying infinities or NaN in its state for good.
    float probe = 0.0f;
    for (int k = 0; k < n; ++k) probe += outL[k] * 0.0f + outR[k] * 0.0f; // NaN once any sample is not finite
    const bool stateOk = finiteState(highPass_) && finiteState(lowPass_) && finiteState(darkShelf_) &&
                         finiteState(saturationSmoother_) && finiteState(haasLowPass_) &&
                         std::isfinite(envelope_) && std::isfinite(peak_);
    if (!std::isfinite(probe) || !stateOk) {
        reset();
        std::fill(outL, outL + n, 0.0f);
        std::fill(outR, outR + n, 0.0f);
    }
}

namespace {
// Saturation curve of a block: tanh(1.1 u) for u >= 0, tanh(0.92 u) below, u = y * drive; eight samples at a
// time through the vector tanh (within 6e-7 of std::tanh, relative).
NX_VECTOR_CLONES void saturateBlock(const float* y, float drive, float* t, int n) noexcept {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const Vec8 u = load8(y + k) * drive;
        store8(t + k, tanh8(u * select8(u >= 0.0f, splat8(1.1f), splat8(0.92f))));
    }
    if (k < n) {
        const Vec8 u = loadPartial8(y + k, n - k) * drive;
        storePartial8(t + k, tanh8(u * select8(u >= 0.0f, splat8(1.1f), splat8(0.92f))), n - k);
    }
}
} // namespace

// In pieces of up to kPiece samples: the predelay and the high- and low-pass first, then the saturation
// curve over the whole piece (vectorised), then the rest of the chain sample by sample.
template <bool Saturate, bool Duck>
void PostMixShaper::run(const float* in, const float* dry, float* outL, float* outR, int n, float duck,
                        float predelayTarget, float haasTarget, float widthTarget) noexcept {
    constexpr int kPiece = 64;
    float* const pre = predelayBuffer_.data();
    float* const haas = haasBuffer_.data();
    const uint64_t pmask = predelayMask_, hmask = haasMask_;
    const float dc = delayCoefficient_;
    const float drive = drive_, makeup = makeup_;
    alignas(32) float filtered[kPiece];
    alignas(32) float curve[kPiece];

    for (int base = 0; base < n; base += kPiece) {
        const int m = std::min(kPiece, n - base);
        float predelay = predelaySamples_;
        uint64_t write = predelayWrite_;
        Biquad hp = highPass_, lp = lowPass_;
        for (int k = 0; k < m; ++k) {
            const float x = finiteOrZero(in[base + k]);
            predelay += (predelayTarget - predelay) * dc;
            const uint64_t p = write & pmask;
            pre[p] = x;
            ++write;
            float y = x;
            if (predelay >= 1.0f) {
                const uint64_t D = static_cast<uint64_t>(predelay);
                const float f = predelay - static_cast<float>(D);
                y = (1.0f - f) * pre[(p + 1 - D) & pmask] + f * pre[(p - D) & pmask];
            }
            filtered[k] = lp.process(hp.process(y));
        }
        predelaySamples_ = predelay;
        predelayWrite_ = write;
        highPass_ = hp;
        lowPass_ = lp;

        if constexpr (Saturate) saturateBlock(filtered, drive, curve, m);

        Biquad smoother = saturationSmoother_, shelf = darkShelf_, haasLp = haasLowPass_;
        float envelope = envelope_, peak = peak_;
        float haasSamples = haasSamples_, width = widthWeight_;
        const uint64_t haasBase = haasWrite_ + static_cast<uint64_t>(base);
        for (int k = 0; k < m; ++k) {
            haasSamples += (haasTarget - haasSamples) * dc;
            width += (widthTarget - width) * dc;
            float y = filtered[k];
            if constexpr (Saturate) {
                const float t = curve[k];
                y = (0.75f * t + 0.25f * smoother.process(t)) * makeup;
            }
            y = shelf.process(y);

            if constexpr (Duck) {
                const float key = std::fabs(finiteOrZero(dry[base + k]));
                envelope += (key - envelope) * envelopeCoefficient_;
                peak = std::max(peak * peakDecay_, envelope);
                if (peak > kDuckPeakFloor) y *= 1.0f - duck * envelope / peak;
            } else {
                (void)dry;
                (void)duck;
            }

            // Stereo width. The mono shaped signal y is written to the Haas ring; a copy h, read back
            // haasSamples behind (1.5 + 3 * width ms, smoothed) and low-passed at 9 kHz, is the side signal:
            //     L = y + g * h,  R = y - g * h,  g = 0.5 * clamp(width, 0, 2) (smoothed like the delay
            //     times).
            // So L + R = 2y at every width (mono compatible), width 0 gives L = R = y, and width 2 gives a
            // side signal as strong as the mid, where uncorrelated material reaches L/R correlation near 0.
            const uint64_t w = (haasBase + static_cast<uint64_t>(k)) & hmask;
            haas[w] = y;
            const uint64_t D = static_cast<uint64_t>(haasSamples);
            const float f = haasSamples - static_cast<float>(D);
            const float delayed = (1.0f - f) * haas[(w - D) & hmask] + f * haas[(w - D - 1) & hmask];
            const float side = width * haasLp.process(delayed);
            outL[base + k] = y + side;
            outR[base + k] = y - side;
        }
        saturationSmoother_ = smoother;
        darkShelf_ = shelf;
        haasLowPass_ = haasLp;
        envelope_ = envelope;
        peak_ = peak;
        haasSamples_ = haasSamples;
        widthWeight_ = width;
    }
}

void PostMixShaper::skipSilence(int n, bool dryKey) noexcept {
    const BlockTargets t = beginBlock();
    const float duck = t.duck;
    const float predelayTarget = t.predelay;
    const float haasTarget = t.haas;
    const float widthTarget = t.width;
    if (n < 1 || predelayBuffer_.empty()) return;
    const float dc = delayCoefficient_;
    // The smoothers and followers stop moving once a step leaves them where they are (at their target, or
    // where the step rounds to nothing): from then on every further step would too.
    for (int k = 0; k < n; ++k) {
        const float p = predelaySamples_ + (predelayTarget - predelaySamples_) * dc;
        const float h = haasSamples_ + (haasTarget - haasSamples_) * dc;
        const float w = widthWeight_ + (widthTarget - widthWeight_) * dc;
        if (p == predelaySamples_ && h == haasSamples_ && w == widthWeight_) break;
        predelaySamples_ = p;
        haasSamples_ = h;
        widthWeight_ = w;
    }
    // The ducking peak acts only above kDuckPeakFloor (at or below it the gain is 1), and a peak started
    // lower stays lower (max(p * decay, e) grows with p): while a decaying peak stays at or below the floor
    // a peak of 0 gives the same gains, and the first envelope above the floor replaces both by itself. So
    // a resting peak there is set to 0 at once instead of decaying on for half a minute.
    const bool ducked = duck > 0.001f && dryKey;
    if (ducked)
        for (int k = 0; k < n; ++k) {
            const float e = envelope_ + (0.0f - envelope_) * envelopeCoefficient_;
            float p = std::max(peak_ * peakDecay_, e);
            if (p <= kDuckPeakFloor) p = 0.0f;
            if (e == envelope_ && p == peak_) break;
            envelope_ = e;
            peak_ = p;
        }
    // A ring that holds nothing but zeros already is left as it is.
    auto writeZeros = [this, n](std::vector<float>& ring, uint64_t write) {
        const uint64_t size = ring.size();
        uint64_t at = write & (size - 1);
        for (uint64_t left = skippedRun_ < size ? std::min<uint64_t>(static_cast<uint64_t>(n), size) : 0;
             left > 0;) {
            const uint64_t run = std::min(left, size - at);
            std::fill_n(ring.begin() + static_cast<std::ptrdiff_t>(at), run, 0.0f);
            left -= run;
            at = 0;
        }
    };
    writeZeros(predelayBuffer_, predelayWrite_);
    writeZeros(haasBuffer_, haasWrite_);
    predelayWrite_ += static_cast<uint64_t>(n);
    haasWrite_ += static_cast<uint64_t>(n);
    skippedRun_ = std::min(skippedRun_ + static_cast<uint64_t>(n), uint64_t{1} << 62);
}

} // namespace nx
