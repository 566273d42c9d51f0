// Rhythmic echo: transient detector, trigger and source rings, the grain pool with its tempo-spaced
// echoes, freeze tails from a 512-point FFT of the last source samples, and the output low-pass.
#include "dsp/RhythmicEcho.h"

#include "dsp/FreezeTailKernels.h"
#include "dsp/VectorClones.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nx {

namespace {
constexpr float kTwoPi = static_cast<float>(2.0 * std::numbers::pi);
constexpr double kMaxSampleRate = 768000.0;

// Nearest integer, halves away from zero.
int32_t roundToInt(double v) noexcept {
    return static_cast<int32_t>(std::lround(v));
}

float finiteOrZero(float v) noexcept {
    return std::isfinite(v) ? v : 0.0f;
}

// The butterfly stages of the 512-point FFT (input in bit-reversed order), twiddles from a table laid out
// stage by stage (span L: entries L/2 - 1 .. L - 2). Each butterfly of a stage touches its own pair of
// entries once, so the stage may run them in any order: block by block, k innermost, where the pairs and
// the twiddles lie side by side and the loop vectorises.
NX_VECTOR_CLONES void fftStages(float* __restrict re, float* __restrict im, const float* __restrict twiddleRe,
                                const float* __restrict twiddleIm) noexcept {
    for (int span = 2; span <= RhythmicEcho::kFftSize; span <<= 1) {
        const int half = span / 2;
        const float* __restrict wRe = twiddleRe + (half - 1);
        const float* __restrict wIm = twiddleIm + (half - 1);
        for (int start = 0; start < RhythmicEcho::kFftSize; start += span) {
            for (int k = 0; k < half; ++k) {
                const int a = start + k;
                const int b = a + half;
                const float vr = wRe[k] * re[b] - wIm[k] * im[b];
                const float vi = wRe[k] * im[b] + wIm[k] * re[b];
                const float ur = re[a];
                const float ui = im[a];
                re[a] = ur + vr;
                im[a] = ui + vi;
                re[b] = ur - vr;
                im[b] = ui - vi;
            }
        }
    }
}
} // namespace

void RhythmicEcho::prepare(double sampleRate) {
    const double sr = sampleRate > 0.0 ? std::min(sampleRate, kMaxSampleRate) : 44100.0;
    sampleRate_ = sr;
    peakDecay_ = static_cast<float>(std::exp(-1.0 / (0.5 * sr)));
    refractorySamples_ = roundToInt(0.06 * sr);
    slowCoef_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.2 * sr)));
    fastCoef_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * sr)));
    fallbackStepSamples_ = stepSamples_ = roundToInt(0.12 * sr);
    stepBpm_ = 0.0f;
    minGrainSamples_ = roundToInt(0.2 * sr);
    maxGrainSamples_ = roundToInt(0.45 * sr);
    jitterSamples_ = roundToInt(0.3 * sr);

    const int64_t needed = std::max<int64_t>(2 * int64_t{maxGrainSamples_}, roundToInt(2.0 * sr));
    uint64_t length = 1;
    while (length < static_cast<uint64_t>(needed)) length <<= 1;
    for (Ring* ring : {&bufA_, &bufB_}) {
        ring->data.assign(length, 0.0f);
        ring->mask = length - 1;
        ring->writePos = 0;
    }
    sourceEnvCoef_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.2 * sr)));

    // A pass writes its samples into the rings before any grain reads them, so the samples written ahead
    // must never reach what a grain or the freeze analysis still reads: the oldest sample a grain reads is
    // distance + 1 back (distance: jitter plus the detuned length, at most length - 1), the analysis reads
    // 512 back. With a pass of n samples that holds while n <= length + 1 - the oldest read. Only rings
    // shorter than about a thousand samples (rates of a few hundred hertz) make passes shorter.
    const int64_t maxDistance = std::min<int64_t>(
        static_cast<int64_t>(length) - 1,
        int64_t{jitterSamples_} + static_cast<int64_t>(std::ceil(maxGrainSamples_ * 1.3349)) + 1);
    const int64_t oldestRead = std::max<int64_t>(maxDistance + 1, kFftSize);
    chunkLimit_ =
        static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(length) + 1 - oldestRead, 1, kChunk));

    for (int span = 2, at = 0; span <= kFftSize; span <<= 1) {
        const float theta = -kTwoPi / static_cast<float>(span);
        for (int k = 0; k < span / 2; ++k, ++at) {
            const float angle = static_cast<float>(k) * theta;
            twiddleRe_[at] = std::cos(angle);
            twiddleIm_[at] = std::sin(angle);
        }
    }
    renderGrain_ = grain::pickRenderer();

    reset();
    dirty_ = true;
}

void RhythmicEcho::reset() noexcept {
    for (Ring* ring : {&bufA_, &bufB_}) {
        std::fill(ring->data.begin(), ring->data.end(), 0.0f);
        ring->writePos = 0;
        ring->zeroRun = ring->data.size();
    }
    samplesSinceOnset_ = refractorySamples_;
    sourceEnv_ = 0.0f;
    slowEnv_ = fastEnv_ = 0.0f;
    peakHold_ = 0.000001f;
    grains_.fill(Grain{});
    nextGrain_ = 0;
    lp_.clear();
    tails_.fill(FreezeTail{});
    nextTail_ = 0;
}

void RhythmicEcho::setCharacter(float character) noexcept {
    if (std::isnan(character)) return;
    character_ = std::clamp(character, 0.0f, 1.0f);
}

void RhythmicEcho::setGrainLpHz(float hz) noexcept {
    if (std::isnan(hz)) return;
    if (hz != grainLpHz_) {
        grainLpHz_ = hz;
        dirty_ = true;
    }
}

void RhythmicEcho::setGrainEchoes(int32_t echoes) noexcept {
    grainEchoes_ = std::clamp(echoes, 0, 8);
}

void RhythmicEcho::setGrainEchoDecay(float decay) noexcept {
    if (std::isnan(decay)) return;
    grainEchoDecay_ = std::clamp(decay, 0.0f, 0.95f);
}

void RhythmicEcho::setBpm(float bpm) noexcept {
    if (bpm > 1.0f && bpm == stepBpm_) return; // the engine sets the tempo every block; it rarely moves
    stepBpm_ = 0.0f;
    if (!(bpm > 0.0f)) {
        bpm_ = 0.0f;
        stepSamples_ = fallbackStepSamples_;
        return;
    }
    bpm_ = bpm;
    if (bpm > 1.0f) {
        stepSamples_ = std::max(32, roundToInt((15.0 / bpm) * sampleRate_));
        stepBpm_ = bpm;
    } else
        stepSamples_ = fallbackStepSamples_;
}

void RhythmicEcho::setFreeze(float freeze) noexcept {
    if (std::isnan(freeze)) return;
    freeze_ = std::clamp(freeze, 0.0f, 1.0f);
}

void RhythmicEcho::setFreezeTonality(float tonality) noexcept {
    if (std::isnan(tonality)) return;
    freezeTonality_ = tonality > 1.0f ? tonality : 1.0f;
}

void RhythmicEcho::setFreezePeaks(int32_t peaks) noexcept {
    freezePeaks_ = std::clamp(peaks, 1, 8);
}

void RhythmicEcho::rebuildIfDirty() noexcept {
    if (!dirty_) return;
    dirty_ = false;
    const double fc = std::min(std::max(static_cast<double>(grainLpHz_), 200.0), 0.49 * sampleRate_);
    const double w = 2.0 * std::numbers::pi * fc / sampleRate_;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    lp_.set((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

int32_t RhythmicEcho::randInt(int32_t lo, int32_t hi) noexcept {
    const uint32_t s = rng_.next();
    if (hi <= lo) return lo;
    const uint64_t span = static_cast<uint64_t>(int64_t{hi} - int64_t{lo}) + 1;
    return static_cast<int32_t>(int64_t{lo} + static_cast<int64_t>(s % span));
}

float RhythmicEcho::randUnit() noexcept {
    return static_cast<float>(static_cast<int32_t>(rng_.next())) * (1.0f / 2147483648.0f);
}

void RhythmicEcho::spawnGrain(int32_t startDelay, float gain, bool fromB) noexcept {
    Grain& g = grains_[static_cast<size_t>(nextGrain_)];
    nextGrain_ = (nextGrain_ + 1) % kNumGrains;

    const int32_t len = randInt(minGrainSamples_, maxGrainSamples_);
    const int32_t fade = std::max(16, roundToInt(0.003 * sampleRate_));
    const float decayRate = 4.0f / static_cast<float>(std::max(1, len - fade));
    const float rate = std::exp2(5.0f * character_ * randUnit() / 12.0f);
    const int32_t jitter = randInt(-jitterSamples_, jitterSamples_);
    const int64_t bufferLength = static_cast<int64_t>((fromB ? bufB_ : bufA_).data.size());
    int64_t distance = int64_t{jitter} + std::lround(static_cast<float>(len) * rate);
    distance = std::max<int64_t>(distance, 1);
    if (distance >= bufferLength) distance = bufferLength - 1;

    g.active = true;
    g.fromB = fromB;
    g.startDelay = startDelay;
    g.length = len;
    g.pos = 0;
    g.rate = rate;
    g.distance = static_cast<int32_t>(distance);
    g.gain = gain;
    g.fadeSamples = fade;
    g.decayRate = decayRate;
}

// The main grain of a transient and its echoes, a step apart, while their gain stays at 0.02 or more.
void RhythmicEcho::spawnTransientGrains(bool fromB) noexcept {
    spawnGrain(0, 0.28f, fromB);
    float g = 0.28f;
    for (int k = 1; k <= grainEchoes_; ++k) {
        g *= grainEchoDecay_;
        if (g < 0.02f) break;
        spawnGrain(k * stepSamples_, g, fromB);
    }
}

// Radix-2 decimation in time, in place, forward sign, no scaling; twiddles from the table of prepare().
void RhythmicEcho::fft512() noexcept {
    for (int i = 1, j = 0; i < kFftSize; ++i) {
        int bit = kFftSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(fftRe_[i], fftRe_[j]);
            std::swap(fftIm_[i], fftIm_[j]);
        }
    }
    fftStages(fftRe_, fftIm_, twiddleRe_, twiddleIm_);
}

void RhythmicEcho::spawnFreezeTail(bool fromB, uint64_t writePos, int at, float* acc) noexcept {
    if (freeze_ < 0.001f) return;

    const Ring& ring = fromB ? bufB_ : bufA_;
    for (int i = 0; i < kFftSize; ++i) {
        fftRe_[i] = ring.data[(writePos - kFftSize + static_cast<uint64_t>(i)) & ring.mask];
        fftIm_[i] = 0.0f;
    }
    fft512();

    constexpr int kBins = kFftSize / 2;
    float maxMag = 0.0f;
    float sum = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        const float m = std::sqrt(fftRe_[k] * fftRe_[k] + fftIm_[k] * fftIm_[k]);
        fftRe_[k] = m;
        maxMag = std::max(maxMag, m);
        sum += m;
    }
    const float mean = sum / static_cast<float>(kBins) + 0.000000001f;
    // Written so that a non-finite ratio (from non-finite samples) keeps the gate closed.
    if (!(freezeTonality_ <= maxMag / mean)) return;

    const int separation = std::max(2, roundToInt(76800.0 / sampleRate_));
    // Candidates: the magnitudes with bin 0 and the bins near a chosen peak set to 0, which never wins (a
    // peak must exceed 0). The strongest is the first bin holding the greatest candidate, as a scan that
    // takes only a strictly greater value finds it. The magnitudes are finite here: a non-finite one makes
    // the mean non-finite and closes the gate above.
    alignas(32) float candidate[kBins];
    std::copy_n(fftRe_, kBins, candidate);
    candidate[0] = 0.0f;
    int peaks[kMaxPeaks];
    int numPeaks = 0;
    const int wanted = std::min(freezePeaks_, kMaxPeaks);
    while (numPeaks < wanted) {
        float greatest[8] = {}; // eight running maxima side by side, so that the search vectorises
        for (int b = 0; b < kBins; b += 8)
            for (int j = 0; j < 8; ++j)
                greatest[j] = candidate[b + j] > greatest[j] ? candidate[b + j] : greatest[j];
        float bestMag = 0.0f;
        for (int j = 0; j < 8; ++j) bestMag = std::max(bestMag, greatest[j]);
        if (!(bestMag > 0.0f) || bestMag < 0.5f * mean) break;
        int best = 1;
        while (candidate[best] != bestMag) ++best;
        peaks[numPeaks++] = best;
        const int lo = std::max(0, best - (separation - 1));
        const int hi = std::min(kBins - 1, best + (separation - 1));
        std::fill(candidate + lo, candidate + hi + 1, 0.0f);
    }
    if (numPeaks == 0) return;

    const double beats = bpm_ > 1.0f ? (60.0 / bpm_) : 0.3;
    const int64_t len = std::lround(beats * sampleRate_ * freeze_);
    if (len <= 255) return;

    // Every tail sounds up to the sample before this one; then the slot's previous tail gives way.
    renderTails(at, acc);
    FreezeTail& tail = tails_[static_cast<size_t>(nextTail_)];
    nextTail_ = (nextTail_ + 1) % kNumTails;
    tail.active = true;
    tail.length = static_cast<int32_t>(std::min<int64_t>(len, std::numeric_limits<int32_t>::max()));
    tail.pos = 0;
    tail.gain = 0.08f * freeze_;
    tail.numPeaks = numPeaks;
    const float binHz = static_cast<float>(sampleRate_ / kFftSize);
    const float srF = static_cast<float>(sampleRate_);
    for (int p = 0; p < kMaxPeaks; ++p) {
        const bool used = p < numPeaks;
        tail.freqHz[p] = used ? static_cast<float>(peaks[p]) * binHz : 0.0f;
        tail.amp[p] = used ? fftRe_[peaks[p]] / 256.0f : 0.0f;
        tail.phase[p] = 0.0f;
        tail.phaseStep[p] = kTwoPi * tail.freqHz[p] / srF;
    }
}

void RhythmicEcho::process(const float* trigger, const float* source, float* out, int n) noexcept {
    rebuildIfDirty();
    if (n <= 0) return;
    if (bufA_.data.empty()) { // not prepared
        std::fill(out, out + n, 0.0f);
        return;
    }

    const float envKeep = 1.0f - sourceEnvCoef_;
    for (int base = 0; base < n; base += chunkLimit_) {
        const int m = std::min(chunkLimit_, n - base);
        processChunk(trigger + base, source != nullptr ? source + base : nullptr, out + base, m, envKeep);
    }
    // Extreme (finite) input can overflow the filter; never let that silence it for good.
    if (!std::isfinite(lp_.z1) || !std::isfinite(lp_.z2)) lp_.clear();
}

// Every sounding tail over [tailCursor_, to), added in slot order for every sample: two at a time (a tail
// on its own waits on its phase chain), each pair's remainder one tail after the other.
void RhythmicEcho::renderTails(int to, float* acc) noexcept {
    if (to <= tailCursor_) return;
    FreezeTail* sounding[kNumTails];
    int count = 0;
    for (FreezeTail& tail : tails_)
        if (tail.active) sounding[count++] = &tail;
    for (int k = 0; k < count; k += 2) {
        int from = tailCursor_;
        if (k + 1 < count) from = tail::renderPair(*sounding[k], *sounding[k + 1], from, to, acc);
        for (int j = k; j < k + 2 && j < count; ++j)
            if (!tail::render(*sounding[j], from, to, acc)) sounding[j]->active = false;
    }
    tailCursor_ = to;
}

int RhythmicEcho::renderGrains(int from, int to, float* acc, uint64_t writeA, uint64_t writeB,
                               bool sourceWritten, GrainEnd* ends) noexcept {
    int numEnds = 0;
    for (int slot = 0; slot < kNumGrains; ++slot) {
        Grain& g = grains_[static_cast<size_t>(slot)];
        if (!g.active) continue;
        int i = from + std::min(g.startDelay, to - from);
        g.startDelay -= i - from;
        if (i == to) continue;
        const int play = std::min(g.length - g.pos, to - i);
        if (play > 0) {
            const Ring& ring = g.fromB ? bufB_ : bufA_;
            const bool advancing = !g.fromB || sourceWritten;
            const uint64_t write = g.fromB ? writeB : writeA;
            grain::Stretch s;
            s.ring = ring.data.data();
            s.mask = static_cast<int32_t>(ring.mask);
            s.writeStep = advancing ? 1 : 0;
            s.writeAt =
                static_cast<int32_t>((write + (advancing ? static_cast<uint64_t>(i) + 1 : 0)) & ring.mask);
            s.pos = g.pos;
            s.fadeSamples = g.fadeSamples;
            s.decayRate = g.decayRate;
            s.rate = g.rate;
            s.distance = static_cast<float>(g.distance);
            s.gain = g.gain;
            renderGrain_(s, acc + i, play);
            g.pos += play;
            i += play;
        }
        if (i < to) { // played to its end: silent from this sample on
            g.active = false;
            GrainEnd e{i, slot, g.fromB};
            int k = numEnds++;
            for (; k > 0 && ends[k - 1].at > e.at; --k) ends[k] = ends[k - 1];
            ends[k] = e;
        }
    }
    return numEnds;
}

// Up to chunkLimit_ samples. The rings take the whole pass first and the detector runs over it, noting
// its transients; then the grains render stretch by stretch between transients (a transient's grains take
// their slots at its sample, as in a sample-by-sample run), each grain over the stretch at once, in slot
// order, so that every sample's sum adds the grains in slot order; grains ending start their freeze tails
// in the order (sample, slot); the tails add after the grains; then the output low-pass.
void RhythmicEcho::processChunk(const float* trigger, const float* source, float* out, int n,
                                float envKeep) noexcept {
    float trig[kChunk], src[kChunk];
    for (int i = 0; i < n; ++i) trig[i] = finiteOrZero(trigger[i]);
    if (source != nullptr)
        for (int i = 0; i < n; ++i) src[i] = finiteOrZero(source[i]);

    const uint64_t writeA = bufA_.writePos, writeB = bufB_.writePos;
    auto append = [n](Ring& ring, const float* x) {
        const uint64_t at = ring.writePos & ring.mask;
        const uint64_t first = std::min<uint64_t>(static_cast<uint64_t>(n), ring.data.size() - at);
        std::copy_n(x, first, ring.data.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(x + first, static_cast<uint64_t>(n) - first, ring.data.begin());
        ring.writePos += static_cast<uint64_t>(n);
        ring.zeroRun = 0;
    };
    append(bufA_, trig);
    if (source != nullptr) append(bufB_, src);

    // Transient detector and source envelope, sample by sample, their state in locals for the pass.
    int onsetAt[kChunk];
    bool onsetFromB[kChunk];
    int numOnsets = 0;
    {
        float sourceEnv = sourceEnv_, slowEnv = slowEnv_, fastEnv = fastEnv_, peakHold = peakHold_;
        int32_t sinceOnset = samplesSinceOnset_;
        const float sourceEnvCoef = sourceEnvCoef_, slowCoef = slowCoef_, fastCoef = fastCoef_;
        const float peakDecay = peakDecay_, onsetRatio = onsetRatio_;
        const int32_t refractory = refractorySamples_;
        for (int i = 0; i < n; ++i) {
            if (source != nullptr)
                sourceEnv += (std::fabs(src[i]) - sourceEnv) * sourceEnvCoef;
            else
                sourceEnv = sourceEnv * envKeep;
            const float x = std::fabs(trig[i]);
            slowEnv += (x - slowEnv) * slowCoef;
            fastEnv += (x - fastEnv) * fastCoef;
            const float d = std::max(0.0f, fastEnv - slowEnv);
            peakHold = std::max(peakHold * peakDecay, d);
            if (sinceOnset >= refractory && d > onsetRatio * peakHold && d > kOnsetFloor) {
                sinceOnset = 0;
                onsetAt[numOnsets] = i;
                onsetFromB[numOnsets] = source != nullptr && sourceEnv > 0.0001f;
                ++numOnsets;
            } else if (sinceOnset < std::numeric_limits<int32_t>::max()) {
                // Held at its maximum after about 13.5 hours without a transient, so that one can still fire.
                ++sinceOnset;
            }
        }
        sourceEnv_ = sourceEnv;
        slowEnv_ = slowEnv;
        fastEnv_ = fastEnv;
        peakHold_ = peakHold;
        samplesSinceOnset_ = sinceOnset;
    }

    float acc[kChunk] = {};
    tailCursor_ = 0;
    GrainEnd ends[kNumGrains];
    for (int k = 0, from = 0; k <= numOnsets; ++k) {
        const int to = k < numOnsets ? onsetAt[k] : n;
        const int numEnds = renderGrains(from, to, acc, writeA, writeB, source != nullptr, ends);
        for (int e = 0; e < numEnds; ++e) {
            const bool advancing = !ends[e].fromB || source != nullptr;
            const uint64_t write = ends[e].fromB ? writeB : writeA;
            spawnFreezeTail(ends[e].fromB, write + (advancing ? static_cast<uint64_t>(ends[e].at) + 1 : 0),
                            ends[e].at, acc);
        }
        if (k < numOnsets) spawnTransientGrains(onsetFromB[k]);
        from = to;
    }
    renderTails(n, acc);

    const float b0 = lp_.b0, b1 = lp_.b1, b2 = lp_.b2, a1 = lp_.a1, a2 = lp_.a2;
    float z1 = lp_.z1, z2 = lp_.z2;
    for (int i = 0; i < n; ++i) {
        const float sum = acc[i];
        const float y = b0 * sum + z1;
        z1 = b1 * sum + z2 - a1 * y;
        z2 = b2 * sum - a2 * y;
        out[i] = y;
    }
    lp_.z1 = z1;
    lp_.z2 = z2;
}

void RhythmicEcho::skipSilence(int n, bool source) noexcept {
    rebuildIfDirty();
    if (n <= 0 || bufA_.data.empty()) return;
    // A ring that holds nothing but zeros already only moves its write position.
    auto writeZeros = [n](Ring& ring) {
        const uint64_t size = ring.data.size();
        uint64_t at = ring.writePos & ring.mask;
        for (uint64_t left = ring.zeroRun < size ? std::min<uint64_t>(static_cast<uint64_t>(n), size) : 0;
             left > 0;) {
            const uint64_t run = std::min(left, size - at);
            std::fill_n(ring.data.begin() + static_cast<std::ptrdiff_t>(at), run, 0.0f);
            left -= run;
            at = 0;
        }
        ring.writePos += static_cast<uint64_t>(n);
        ring.zeroRun = std::min(size, ring.zeroRun + static_cast<uint64_t>(n));
    };
    writeZeros(bufA_);
    if (source) writeZeros(bufB_);

    // The detector and the source envelope decay as they would; once they are exact zeros they stay so.
    // A follower that a step leaves where it is (0, or a value whose step underflows) stays there: the
    // loops stop at that point. Once the envelopes rest, only the peak hold still decays.
    //
    // The peak hold only takes part in the onset test d > onsetRatio * peak && d > kOnsetFloor. Once
    // onsetRatio * peak <= kOnsetFloor, the first half follows from the second: the test is decided by d
    // alone. The hold is then set to 0 instead of decaying on for tens of seconds. Nothing changes: a hold
    // started lower stays lower (max(p * decay, d) grows with p), so while the decaying one stays at or
    // below that level both leave the test to d; and the first d above it replaces both by d itself.
    const float envKeep = 1.0f - sourceEnvCoef_;
    const auto restingHold = [this](float peak) { return onsetRatio_ * peak <= kOnsetFloor ? 0.0f : peak; };
    int i = 0;
    for (; i < n; ++i) {
        const float src = source ? sourceEnv_ + (0.0f - sourceEnv_) * sourceEnvCoef_ : sourceEnv_ * envKeep;
        const float slow = slowEnv_ + (0.0f - slowEnv_) * slowCoef_;
        const float fast = fastEnv_ + (0.0f - fastEnv_) * fastCoef_;
        const float d = std::max(0.0f, fast - slow);
        const float peak = restingHold(std::max(peakHold_ * peakDecay_, d));
        const bool resting = src == sourceEnv_ && slow == slowEnv_ && fast == fastEnv_;
        sourceEnv_ = src;
        slowEnv_ = slow;
        fastEnv_ = fast;
        if (peak == peakHold_ && resting) break;
        peakHold_ = peak;
        if (resting && d == 0.0f) {
            ++i;
            break;
        }
    }
    // The envelopes rest with no difference between them: the peak hold decays on its own.
    if (i < n && std::max(0.0f, fastEnv_ - slowEnv_) == 0.0f)
        for (; i < n && peakHold_ != 0.0f; ++i) {
            const float peak = restingHold(std::max(peakHold_ * peakDecay_, 0.0f));
            if (peak == peakHold_) break;
            peakHold_ = peak;
        }
    const int64_t since = int64_t{samplesSinceOnset_} + n;
    samplesSinceOnset_ = static_cast<int32_t>(std::min<int64_t>(since, std::numeric_limits<int32_t>::max()));

    // Grains play zeros: only their positions move. A grain ending now leaves no tail (its ring is silent).
    for (Grain& g : grains_) {
        if (!g.active) continue;
        int32_t left = n;
        const int32_t waited = std::min(g.startDelay, left);
        g.startDelay -= waited;
        left -= waited;
        if (left == 0) continue;
        const int32_t played = std::min(g.length - g.pos, left);
        g.pos += played;
        if (left > played) g.active = false;
    }
    for (FreezeTail& tail : tails_) tail.active = false;
}

} // namespace nx
