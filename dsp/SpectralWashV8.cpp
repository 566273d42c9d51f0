// Spectral wash: coefficient rebuild on change, and the per-sample chain of resonators, breath, combs,
// allpasses, drift, low-pass and wow. Audio thread only.
#include "dsp/SpectralWashV8.h"

#include "dsp/PhaseJump.h"
#include "dsp/Vec8.h"
#include "dsp/VectorClones.h"
#include "dsp/XorshiftJump.h"

#include <algorithm>
#include <cmath>

namespace nx {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPiF = 6.28318530717958647692f;

constexpr int kPiece = 64; // samples per pass of process()

// The four breath bands side by side, their state held in lanes; every lane computes what Biquad::process
// does. The noise they filter is the generator's signed output scaled to [-1, 1).
struct BreathLanes {
    using Vec4 = float __attribute__((vector_size(16)));
    Vec4 b0, b1, b2, a1, a2, z1, z2;

    explicit BreathLanes(const std::array<Biquad, 4>& bands) noexcept {
        auto lane = [&bands](float Biquad::*field) {
            return Vec4{bands[0].*field, bands[1].*field, bands[2].*field, bands[3].*field};
        };
        b0 = lane(&Biquad::b0), b1 = lane(&Biquad::b1), b2 = lane(&Biquad::b2);
        a1 = lane(&Biquad::a1), a2 = lane(&Biquad::a2);
        z1 = lane(&Biquad::z1), z2 = lane(&Biquad::z2);
    }
    // One noise sample through the four bands; their outputs.
    Vec4 next(Xorshift32& noise) noexcept {
        const float nz = static_cast<float>(static_cast<int32_t>(noise.next())) * 4.6566129e-11f;
        const Vec4 x = {nz, nz, nz, nz};
        const Vec4 y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void storeState(std::array<Biquad, 4>& bands) const noexcept {
        for (size_t j = 0; j < bands.size(); ++j) {
            bands[j].z1 = z1[j];
            bands[j].z2 = z2[j];
        }
    }
};

uint64_t roundedLength(double v) noexcept {
    const long long r = std::llround(v); // halves away from zero
    return r < 1 ? 1u : static_cast<uint64_t>(r);
}

} // namespace

void SpectralWashV8::prepare(double sampleRate) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 44100.0;
    const double s = sampleRate_ / 44100.0;
    for (int i = 0; i < kCombs; ++i) combs_[i].buffer.assign(roundedLength(kCombSamples44k[i] * s), 0.0f);
    for (int i = 0; i < kAllpasses; ++i)
        allpasses_[i].buffer.assign(roundedLength(kAllpassSamples44k[i] * s), 0.0f);
    inputEnvCoef_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * sampleRate_)));

    const uint64_t wowMin = roundedLength(0.012 * sampleRate_);
    uint64_t wowLen = 1;
    while (wowLen < wowMin) wowLen <<= 1;
    wowBuffer_.assign(wowLen, 0.0f);
    wowMask_ = wowLen - 1;

    for (int k = 1; k <= 8; ++k)
        resonatorWeight_[static_cast<size_t>(k - 1)] = 1.0 / std::pow(static_cast<double>(k), 0.6);

    reset();
    dirty_ = combsDirty_ = true;
}

void SpectralWashV8::reset() noexcept {
    for (auto& b : resonators_) b.clear();
    for (auto& b : breathBands_) b.clear();
    lowpass_.clear();
    for (auto& c : combs_) {
        std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
        c.index = 0;
        c.store = 0.0f;
    }
    for (auto& a : allpasses_) {
        std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
        a.index = 0;
    }
    driftPhase_ = 0.0f;
    noiseState_ = 42;
    breathOwed_ = 0;
    inputEnv_ = 0.0f;
    wowPhase_ = 0.0f;
    std::fill(wowBuffer_.begin(), wowBuffer_.end(), 0.0f);
    wowWrite_ = 0;
}

void SpectralWashV8::setRootHz(float hz) noexcept {
    if (std::isnan(hz)) return;
    const float v = std::clamp(hz, 40.0f, 600.0f);
    if (v != rootHz_) {
        rootHz_ = v;
        dirty_ = true;
    }
}

void SpectralWashV8::setCharacter(float c) noexcept {
    if (std::isnan(c)) return;
    const float v = std::clamp(c, 0.0f, 1.0f);
    if (v != character_) {
        character_ = v;
        dirty_ = combsDirty_ = true;
    }
}

void SpectralWashV8::setWashLpHz(float hz) noexcept {
    if (std::isnan(hz)) return;
    const float v = std::min(std::max(hz, 200.0f), static_cast<float>(0.49 * sampleRate_));
    if (v != washLpHz_) {
        washLpHz_ = v;
        dirty_ = combsDirty_ = true;
    }
}

void SpectralWashV8::setWow(float depth) noexcept {
    if (!std::isnan(depth)) wow_ = std::clamp(depth, 0.0f, 1.0f);
}

void SpectralWashV8::setWowBeats(float beats) noexcept {
    if (!std::isnan(beats)) wowBeats_ = std::clamp(beats, 2.0f, 64.0f);
}

void SpectralWashV8::setBpm(float bpm) noexcept {
    bpm_ = (bpm > 0.0f && std::isfinite(bpm)) ? bpm : 0.0f;
}

void SpectralWashV8::rebuildIfDirty() noexcept {
    if (!dirty_) return;
    dirty_ = false;
    const double sr = sampleRate_;
    const double nyq = 0.49 * sr;
    const double fmax = 0.9 * nyq;
    const double root = rootHz_;
    const double character = character_;

    // Resonators: half a cent flat, exact, half a cent sharp on each harmonic.
    const double q = 30.0 + 60.0 * character;
    constexpr double kDetune[3] = {0.9997112154960632, 1.0, 1.0002888441085815};
    for (int k = 1; k <= 8; ++k) {
        const double weight = resonatorWeight_[static_cast<size_t>(k - 1)];
        const double f = root * k;
        for (int v = 0; v < 3; ++v) {
            const int j = 3 * (k - 1) + v;
            const double freq = f * kDetune[v];
            if (freq < 20.0 || freq > fmax) {
                resonatorGains_[j] = 0.0f; // coefficients stay as they were
                continue;
            }
            designBandPass(resonators_[j], std::min(freq, nyq), sr, q);
            resonatorGains_[j] = static_cast<float>(weight * 0.06 * q / 3.0);
        }
    }

    // Breath bands: 40 Hz wide, at most Q 8.
    for (int h = 1; h <= kBreathBands; ++h) {
        const double f = root * h;
        if (f < 20.0 || f > fmax) continue;
        designBandPass(breathBands_[h - 1], std::min(f, nyq), sr, f <= 320.0 ? f / 40.0 : 8.0);
    }

    // The rest follows the character and the wash low-pass alone: a root that glides (every block, while
    // the pitch moves) leaves it as it is.
    if (!combsDirty_) return;
    combsDirty_ = false;

    // Combs: a 60 dB decay over T samples (3 to 6 s); damping opens from 1 kHz to 6 kHz of wash low-pass.
    const double T = 3.0 * sr * (1.0 + character);
    const double t = std::clamp((static_cast<double>(washLpHz_) - 1000.0) / 5000.0, 0.0, 1.0);
    const double damp = 0.4 - 0.35 * t;
    for (auto& c : combs_) {
        const double L = static_cast<double>(c.buffer.size());
        c.feedback = static_cast<float>(std::clamp(std::pow(10.0, -3.0 * L / T), 0.5, 0.97));
        c.damp = static_cast<float>(damp);
        c.damp2 = static_cast<float>(1.0 - damp);
    }
    for (auto& a : allpasses_) a.feedback = 0.5f;

    const double fc = std::min(std::max(static_cast<double>(washLpHz_), 10.0), nyq);
    designLowPass(lowpass_, fc, sr, 1.0 / std::sqrt(2.0));
}

NX_VECTOR_CLONES void SpectralWashV8::process(const float* in, float* out, int n) noexcept {
    // Settings that moved while the wash rested (a root still gliding, say) take effect first; the breath
    // bands then catch up on the noise they are owed with the coefficients they go on with.
    rebuildIfDirty();
    catchUpBreath();
    if (n <= 0) return;
    if (wowBuffer_.empty()) { // not prepared: no buffers to run on
        std::fill(out, out + n, 0.0f);
        return;
    }

    const double sr = sampleRate_;
    const float driftStep = static_cast<float>(2.0 * kPi * 0.07 / sr);
    const bool wowOn = wow_ > 0.001f;
    const double wb = wowBeats_ > 0.5f ? wowBeats_ : 0.5;
    const double omega = bpm_ > 0.0f ? 2.0 * kPi * (bpm_ / 60.0) / wb : kPi / 4.0;
    const float wowStep = static_cast<float>(omega / sr);
    const float wowScale = static_cast<float>(sr * 0.004) * wow_; // samples of delay per unit of (1 + sin)
    if (!(wowPhase_ >= 0.0f && wowPhase_ <= kTwoPiF))             // keep the phase bounded whatever the step
        wowPhase_ = std::isfinite(wowPhase_) ? std::fmod(std::fabs(wowPhase_), kTwoPiF) : 0.0f;

    // The resonators (three groups of eight) and the breath bands run side by side, their state held in
    // locals for the whole block. Every lane computes what Biquad::process does, and the sums add the
    // outputs in the banks' order, so the result is the same as filtering one at a time.
    static_assert(kResonators == 24 && kBreathBands == 4, "three vectors of resonators, one of bands");
    constexpr int kGroups = kResonators / 8;
    Vec8 rb0[kGroups], rb1[kGroups], rb2[kGroups], ra1[kGroups], ra2[kGroups], rz1[kGroups], rz2[kGroups],
        rg[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        for (int l = 0; l < 8; ++l) {
            const Biquad& q = resonators_[static_cast<size_t>(g * 8 + l)];
            rb0[g][l] = q.b0;
            rb1[g][l] = q.b1;
            rb2[g][l] = q.b2;
            ra1[g][l] = q.a1;
            ra2[g][l] = q.a2;
            rz1[g][l] = q.z1;
            rz2[g][l] = q.z2;
            rg[g][l] = resonatorGains_[static_cast<size_t>(g * 8 + l)];
        }
    }
    BreathLanes breathLanes(breathBands_);

    // In pieces no longer than the shortest comb or allpass, so that a piece reads nothing it writes.
    size_t shortest = kPiece;
    for (const auto& cb : combs_) shortest = std::min(shortest, cb.buffer.size());
    for (const auto& ap : allpasses_) shortest = std::min(shortest, ap.buffer.size());
    const int pieceLength = static_cast<int>(shortest);

    Xorshift32 noise(noiseState_);
    Biquad lowpass = lowpass_; // a local copy keeps its state out of reach of the stores to out
    float* combBuf[kCombs];
    uint64_t combAt[kCombs], combLen[kCombs];
    float combStore[kCombs], combDamp[kCombs], combDamp2[kCombs], combFeedback[kCombs];
    for (int j = 0; j < kCombs; ++j) {
        Comb& cb = combs_[j];
        combBuf[j] = cb.buffer.data();
        combAt[j] = cb.index;
        combLen[j] = cb.buffer.size();
        combStore[j] = cb.store;
        combDamp[j] = cb.damp;
        combDamp2[j] = cb.damp2;
        combFeedback[j] = cb.feedback;
    }
    float* apBuf[kAllpasses];
    uint64_t apAt[kAllpasses], apLen[kAllpasses];
    float apFeedback[kAllpasses];
    for (int j = 0; j < kAllpasses; ++j) {
        Allpass& a = allpasses_[j];
        apBuf[j] = a.buffer.data();
        apAt[j] = a.index;
        apLen[j] = a.buffer.size();
        apFeedback[j] = a.feedback;
    }
    alignas(32) float drive[kPiece], breath[kPiece], excitation[kPiece], sines[kPiece], shaped[kPiece];
    alignas(32) float phases[kPiece] = {}; // read eight at a time, past the end of a short piece too
    for (int base = 0; base < n; base += pieceLength) {
        const int m = std::min(pieceLength, n - base);

        // Per sample, the input envelope, the breath noise through its bands and the drift's phase: short
        // recurrences, interleaved with the resonators so that their latencies overlap.
        auto pre = [&](int k) {
            const float x = std::isfinite(in[base + k]) ? in[base + k] : 0.0f;
            inputEnv_ += (std::fabs(x) - inputEnv_) * inputEnvCoef_;
            drive[k] = std::min(12.0f * inputEnv_, 1.0f);

            const BreathLanes::Vec4 by = breathLanes.next(noise);
            float N = 0.0f;
            for (int l = 0; l < kBreathBands; ++l) N += by[l];
            breath[k] = N;

            phases[k] = driftPhase_;
            driftPhase_ += driftStep;
            if (driftPhase_ > kTwoPiF) driftPhase_ -= kTwoPiF;
            return x;
        };

        // The resonators, eight samples at a time: each group's outputs for the eight samples are turned so
        // that a vector holds one resonator over the eight samples, then added in the bank's order.
        int i = 0;
        for (; i + 8 <= m; i += 8) {
            Vec8 c[kGroups][8];
            for (int j = 0; j < 8; ++j) {
                const Vec8 xv = splat8(pre(i + j));
                for (int g = 0; g < kGroups; ++g) {
                    const Vec8 y = rb0[g] * xv + rz1[g];
                    rz1[g] = rb1[g] * xv - ra1[g] * y + rz2[g];
                    rz2[g] = rb2[g] * xv - ra2[g] * y;
                    c[g][j] = rg[g] * y;
                }
            }
            Vec8 R = splat8(0.0f);
            for (int g = 0; g < kGroups; ++g) {
                transposeBlock8(c[g]);
                for (int l = 0; l < 8; ++l) R += c[g][l];
            }
            store8(excitation + i, R + 0.18f * load8(breath + i) * load8(drive + i));
        }
        for (; i < m; ++i) {
            float R = 0.0f;
            const Vec8 xv = splat8(pre(i));
            for (int g = 0; g < kGroups; ++g) {
                const Vec8 y = rb0[g] * xv + rz1[g];
                rz1[g] = rb1[g] * xv - ra1[g] * y + rz2[g];
                rz2[g] = rb2[g] * xv - ra2[g] * y;
                const Vec8 c = rg[g] * y;
                for (int l = 0; l < 8; ++l) R += c[l];
            }
            excitation[i] = R + 0.18f * breath[i] * drive[i];
        }
        for (int k = 0; k < m; k += 8) store8(sines + k, fastSin8(load8(phases + k)));

        // Combs, allpasses, drift and low-pass over stretches in which no delay line wraps, their state in
        // locals (the stores into the lines cannot touch it).
        for (int k = 0; k < m;) {
            int stretch = m - k;
            for (int j = 0; j < kCombs; ++j)
                stretch = std::min(stretch, static_cast<int>(combLen[j] - combAt[j]));
            for (int j = 0; j < kAllpasses; ++j)
                stretch = std::min(stretch, static_cast<int>(apLen[j] - apAt[j]));
            float* cp[kCombs];
            float* ap[kAllpasses];
            for (int j = 0; j < kCombs; ++j) cp[j] = combBuf[j] + combAt[j];
            for (int j = 0; j < kAllpasses; ++j) ap[j] = apBuf[j] + apAt[j];
            for (int t = 0; t < stretch; ++t) {
                const float e = excitation[k + t];
                float c = 0.0f;
                for (int j = 0; j < kCombs; ++j) {
                    const float o = cp[j][t];
                    combStore[j] = combStore[j] * combDamp[j] + o * combDamp2[j];
                    cp[j][t] = e + combStore[j] * combFeedback[j];
                    c += o;
                }
                c *= 0.25f;

                float u = c;
                for (int j = 0; j < kAllpasses; ++j) {
                    const float bv = ap[j][t];
                    ap[j][t] = u + apFeedback[j] * bv;
                    u = bv - u;
                }

                const float mixed = 0.55f * e + 0.45f * u;
                const float v = mixed * (1.0f - 0.075f * (1.0f + sines[k + t]));
                shaped[k + t] = lowpass.process(v);
            }
            for (int j = 0; j < kCombs; ++j)
                if ((combAt[j] += static_cast<uint64_t>(stretch)) >= combLen[j]) combAt[j] = 0;
            for (int j = 0; j < kAllpasses; ++j)
                if ((apAt[j] += static_cast<uint64_t>(stretch)) >= apLen[j]) apAt[j] = 0;
            k += stretch;
        }

        for (int k = 0; k < m; ++k) {
            const float y = shaped[k];
            const int o = base + k;
            if (!wowOn) {
                out[o] = y;
                continue;
            }
            wowBuffer_[wowWrite_ & wowMask_] = y;
            ++wowWrite_;
            const float d = (1.0f + std::sin(wowPhase_)) * wowScale;
            wowPhase_ += wowStep;
            if (wowPhase_ > kTwoPiF) wowPhase_ -= kTwoPiF;
            if (d <= 1.0f) {
                out[o] = y;
            } else {
                const uint64_t f = static_cast<uint64_t>(d);
                const float t = d - static_cast<float>(f);
                out[o] = (1.0f - t) * wowBuffer_[(wowWrite_ - f) & wowMask_] +
                         t * wowBuffer_[(wowWrite_ - f - 1) & wowMask_];
            }
        }
    }
    for (int j = 0; j < kCombs; ++j) {
        combs_[j].index = combAt[j];
        combs_[j].store = combStore[j];
    }
    for (int j = 0; j < kAllpasses; ++j) allpasses_[j].index = apAt[j];
    noiseState_ = noise.state;
    lowpass_ = lowpass;
    for (int g = 0; g < kGroups; ++g) {
        for (int l = 0; l < 8; ++l) {
            resonators_[static_cast<size_t>(g * 8 + l)].z1 = rz1[g][l];
            resonators_[static_cast<size_t>(g * 8 + l)].z2 = rz2[g][l];
        }
    }
    breathLanes.storeState(breathBands_);

    // Backstop: input of absurd (finite) size can still overflow the feedback paths. Such a block is
    // dropped and the wash starts clean rather than carrying infinities or NaN for good.
    float probe = 0.0f;
    for (int i = 0; i < n; ++i) probe += out[i] * 0.0f; // NaN once any sample is not finite
    bool stateOk = std::isfinite(inputEnv_) && std::isfinite(lowpass_.z1) && std::isfinite(lowpass_.z2);
    for (const auto& cb : combs_) stateOk = stateOk && std::isfinite(cb.store);
    if (!std::isfinite(probe) || !stateOk) {
        reset();
        std::fill(out, out + n, 0.0f);
    }
}

void SpectralWashV8::catchUpBreath() noexcept {
    const uint64_t owed = breathOwed_;
    breathOwed_ = 0;
    if (owed == 0) return;
    // The narrowest band is 40 Hz wide: its impulse response falls by exp(-pi * 40 * t), below 1e-13 of
    // where it started after a quarter second.
    const uint64_t settle = static_cast<uint64_t>(std::ceil(0.25 * sampleRate_));
    BreathLanes lanes(breathBands_);
    uint64_t run = owed;
    if (owed > settle) {
        noiseState_ = jumpXorshift(noiseState_, owed - settle);
        lanes.z1 = lanes.z2 = BreathLanes::Vec4{};
        run = settle;
    }
    Xorshift32 noise(noiseState_);
    for (uint64_t i = 0; i < run; ++i) lanes.next(noise);
    lanes.storeState(breathBands_);
    noiseState_ = noise.state;
}

void SpectralWashV8::skipSilence(int n) noexcept {
    // Nothing is filtered while resting: moved settings are rebuilt when the wash next processes.
    if (n <= 0 || wowBuffer_.empty()) return;
    const double sr = sampleRate_;
    const float driftStep = static_cast<float>(2.0 * kPi * 0.07 / sr);
    const bool wowOn = wow_ > 0.001f;
    const double wb = wowBeats_ > 0.5f ? wowBeats_ : 0.5;
    const double omega = bpm_ > 0.0f ? 2.0 * kPi * (bpm_ / 60.0) / wb : kPi / 4.0;
    const float wowStep = static_cast<float>(omega / sr);
    if (!(wowPhase_ >= 0.0f && wowPhase_ <= kTwoPiF))
        wowPhase_ = std::isfinite(wowPhase_) ? std::fmod(std::fabs(wowPhase_), kTwoPiF) : 0.0f;

    // The breath bands keep filtering their noise whatever the input (their state is audible as soon as
    // the input returns): owed, and run when the wash next processes.
    breathOwed_ += static_cast<uint64_t>(n);
    // The follower stops once a step leaves it where it is (0, or where the step underflows to nothing).
    for (int i = 0; i < n; ++i) {
        const float e = inputEnv_ + (0.0f - inputEnv_) * inputEnvCoef_;
        if (e == inputEnv_) break;
        inputEnv_ = e;
    }
    driftPhase_ = advancePhase(driftPhase_, driftStep, kTwoPiF, n);
    if (wowOn) {
        const uint64_t size = wowBuffer_.size();
        uint64_t at = wowWrite_ & wowMask_;
        for (uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(n), size); left > 0;) {
            const uint64_t run = std::min(left, size - at);
            std::fill_n(wowBuffer_.begin() + static_cast<std::ptrdiff_t>(at), run, 0.0f);
            left -= run;
            at = 0;
        }
        wowWrite_ += static_cast<uint64_t>(n);
        wowPhase_ = advancePhase(wowPhase_, wowStep, kTwoPiF, n);
    }
}

} // namespace nx
