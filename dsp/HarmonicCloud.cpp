// Harmonic cloud: audio-side ring, hop and glide, additive resynthesis; the worker's pass and the frame and
// result hand-over between them.
#include "dsp/HarmonicCloud.h"

#include "dsp/PhaseJump.h"
#include "dsp/Vec8.h"
#include "dsp/VectorClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>

namespace nx {

namespace {
constexpr float kTwoPi = static_cast<float>(2.0 * std::numbers::pi);
// Frequency ratio of each voice's detune.
const float kVoiceRatio[HarmonicCloud::kNumVoices] = {std::exp2(HarmonicCloud::kVoiceCents[0] / 1200.0f),
                                                      std::exp2(HarmonicCloud::kVoiceCents[1] / 1200.0f),
                                                      std::exp2(HarmonicCloud::kVoiceCents[2] / 1200.0f)};
constexpr int kNumPartials = HarmonicCloud::kNumVoices * HarmonicCloud::kNumHarmonics;
static_assert(kNumPartials % 8 == 0, "the oscillators are processed eight at a time");

// (harmonic number) * (voice ratio) of each oscillator, voice-major.
const std::array<float, kNumPartials> kPartialRatio = [] {
    std::array<float, kNumPartials> r{};
    for (int v = 0; v < HarmonicCloud::kNumVoices; ++v)
        for (int k = 0; k < HarmonicCloud::kNumHarmonics; ++k)
            r[static_cast<size_t>(v * HarmonicCloud::kNumHarmonics + k)] =
                static_cast<float>(k + 1) * kVoiceRatio[v];
    return r;
}();
constexpr int kRingMask = HarmonicCloud::kFrameSize - 1;

// Tags travel through the float result mailbox as two 16-bit halves, exact in a float.
void storeWord(SeqLockBuffer& box, size_t at, uint32_t v) noexcept {
    box.store(at, static_cast<float>(v & 0xFFFFu));
    box.store(at + 1, static_cast<float>(v >> 16));
}
uint32_t loadWord(const float* copy, size_t at) noexcept {
    return static_cast<uint32_t>(copy[at]) | (static_cast<uint32_t>(copy[at + 1]) << 16);
}
constexpr uint64_t claimWord(uint32_t tag, int32_t slot, uint64_t who) noexcept {
    return (uint64_t{tag} << 3) | (static_cast<uint64_t>(slot) << 2) | who;
}
constexpr uint32_t claimTag(uint64_t claim) noexcept {
    return static_cast<uint32_t>(claim >> 3);
}
constexpr int32_t claimSlot(uint64_t claim) noexcept {
    return static_cast<int32_t>((claim >> 2) & 1u);
}

} // namespace

HarmonicCloud::~HarmonicCloud() {
    if (analysisThread_) analysisThread_->leave(this);
}

void HarmonicCloud::prepare(double sampleRate) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 44100.0;

    inputRing_.assign(kFrameSize, 0.0f);
    if (!slots_) {
        // First prepare: the worker does not exist yet, so the slots and the mailbox may be allocated
        // freely. They keep their place for the object's life, so the worker never sees them move.
        slots_ = std::make_unique<FrameSlot[]>(kNumSlots);
        result_.assign(kResultSize, 0.0f);
    }
    audioAnalyser_.prepare(sampleRate_);

    workerSampleRate_.store(sampleRate_, std::memory_order_relaxed);
    reset(); // a new generation: the worker re-prepares for the new rate before it analyses again
    startWorker();
}

void HarmonicCloud::reset() noexcept {
    std::fill(inputRing_.begin(), inputRing_.end(), 0.0f);
    ringWrite_ = 0;
    zeroRun_ = kFrameSize;
    hopCounter_ = 0;
    currentAmps_.fill(0.0f);
    previousAmps_.fill(0.0f);
    currentF0_ = previousF0_ = 100.0f;
    currentF0Shared_.store(100.0f, std::memory_order_relaxed);
    interpCounter_ = 0;
    interpLength_ = 512.0f;
    for (auto& voice : partialPhases_) std::fill(std::begin(voice), std::end(voice), 0.0f);
    const float third = static_cast<float>(2.0 * std::numbers::pi / 3.0);
    vibratoPhases_[0] = 0.0f;
    vibratoPhases_[1] = third;
    vibratoPhases_[2] = 2.0f * third;
    tremoloPhase_ = 0.0f;

    // No frame is owed: the first hop latches the start values (100 Hz, no harmonics).
    pendingTag_ = 0;
    lateHops_ = 0;
    pendingState_ = HarmonicAnalyser::Result{};
    pendingFrameSilent_ = true;
    generation_.fetch_add(1, std::memory_order_release);
}

void HarmonicCloud::setCharacter(float character) noexcept {
    if (std::isnan(character)) return;
    character_ = std::clamp(character, 0.0f, 1.0f);
}

void HarmonicCloud::startWorker() {
    if (workerStarted_.exchange(true, std::memory_order_acq_rel)) return;
    try {
        analysisThread_ = AnalysisThread::acquire();
        if (analysisThread_) analysisThread_->join(this);
    } catch (const std::exception&) { // out of memory, or a lock that could not be taken
        analysisThread_ = nullptr;
    }
    if (!analysisThread_) {
        // No thread to join: the audio thread analyses every hop itself, and the next prepare tries again.
        workerStarted_.store(false, std::memory_order_release);
    }
}

// Closes a claim still open (a frame published before a reset), so that the worker cannot take any frame
// while a slot is written, and returns a slot the worker does not read. The worker names its slot before
// it claims a frame, and the claim it wins is seen here (acquire), so a slot it reads is always seen.
int32_t HarmonicCloud::freeSlot() noexcept {
    uint64_t c = claim_.load(std::memory_order_acquire);
    while ((c & 3u) == kClaimOpen && claimTag(c) != 0 &&
           !claim_.compare_exchange_weak(c, (c & ~uint64_t{3}) | kClaimAudio, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
    const int32_t busy = workerSlot_.load(std::memory_order_acquire);
    const int32_t other = pendingSlot_ ^ 1;
    return other != busy ? other : pendingSlot_;
}

// Copies the ring (oldest sample first) into a free slot together with the state its analysis starts from
// and the generation, then opens its claim for the worker.
void HarmonicCloud::publishFrame() noexcept {
    pendingSlot_ = freeSlot();
    FrameSlot& slot = slots_[static_cast<size_t>(pendingSlot_)];
    const int oldest = ringWrite_;
    std::copy(inputRing_.begin() + oldest, inputRing_.end(), slot.samples.begin());
    std::copy(inputRing_.begin(), inputRing_.begin() + oldest, slot.samples.begin() + (kFrameSize - oldest));
    slot.from = pendingState_;
    slot.generation = generation_.load(std::memory_order_relaxed);
    if (++lastTag_ == 0 || lastTag_ > 0x1FFFFFFFu) lastTag_ = 1; // 0 means none; the claim word keeps 29 bits
    pendingTag_ = lastTag_;
    if (offlineMode_.load(std::memory_order_relaxed) || !workerStarted_.load(std::memory_order_relaxed) ||
        pendingFrameSilent_)
        return;

    claim_.store(claimWord(pendingTag_, pendingSlot_, kClaimOpen), std::memory_order_seq_cst);
    // A worker that has missed several hops in a row cannot keep up with a host this fast: it is then only
    // woken every eighth hop to see whether it can again, which spares the audio thread the wake-ups and
    // the worker analyses nobody waits for. (An awake worker still takes any frame it finds.)
    if (lateHops_ < kLateHopsForProbing || (pendingTag_ & 7u) == 0) wakeWorker();
}

// The frame's claim was opened by a sequentially consistent store: the analysis thread either finds it
// before it sleeps or is woken here (see AnalysisThread::wake). Never blocks.
void HarmonicCloud::wakeWorker() noexcept {
    if (analysisThread_) analysisThread_->wake();
}

bool HarmonicCloud::takeWorkerResult(uint32_t tag, HarmonicAnalyser::Result& r) noexcept {
    float copy[kResultSize];
    if (result_.empty() || !result_.tryCopy(copy) || loadWord(copy, kResultTag) != tag) return false;
    r.f0Hz = copy[kResultF0];
    r.voiced = copy[kResultVoiced] != 0.0f ? 1u : 0u;
    std::copy_n(copy + kResultAmps, kNumHarmonics, r.amps.begin());
    return true;
}

// Latches the analysis of the frame published at the previous hop, then publishes this hop's frame. The
// analysis is the worker's when it has delivered; otherwise the audio thread takes the frame (the worker
// will not start it any more) and analyses it here, without waiting for anything.
void HarmonicCloud::hop() noexcept {
    HarmonicAnalyser::Result r = pendingState_;
    if (pendingTag_ != 0 && pendingFrameSilent_) {
        // A frame of zeros has no pitch: its analysis halves the amplitudes and keeps the fundamental, as
        // the analyser would find. Such frames are not handed to the worker.
        r.voiced = 0;
        for (float& a : r.amps) a *= 0.5f;
    } else if (pendingTag_ != 0 && takeWorkerResult(pendingTag_, r)) {
        lateHops_ = 0;
    } else if (pendingTag_ != 0) {
        if (!offlineMode_.load(std::memory_order_relaxed))
            lateHops_ = std::min(lateHops_ + 1, kLateHopsForProbing);
        uint64_t open = claimWord(pendingTag_, pendingSlot_, kClaimOpen);
        // When the worker has claimed the frame but not delivered yet, the analysis is needed now all the
        // same: it is computed here too, from the same frame and state, so it is the same. (Both only read
        // the slot.)
        claim_.compare_exchange_strong(open, claimWord(pendingTag_, pendingSlot_, kClaimAudio),
                                       std::memory_order_acq_rel, std::memory_order_relaxed);
        if (audioAnalyser_.isPrepared())
            r = audioAnalyser_.analyse(slots_[static_cast<size_t>(pendingSlot_)].samples.data(),
                                       pendingState_);
        audioAnalyses_.fetch_add(1, std::memory_order_relaxed);
    }
    previousF0_ = currentF0_;
    previousAmps_ = currentAmps_;
    currentF0_ = r.f0Hz;
    currentAmps_ = r.amps;
    currentF0Shared_.store(currentF0_, std::memory_order_relaxed);

    pendingState_ = r;
    pendingFrameSilent_ = zeroRun_ >= kFrameSize;
    publishFrame();
}

// One pass of the worker: take up a new generation's rate, then analyse the open frame, if any, with the
// thread's analyser for that rate.
bool HarmonicCloud::analysisPass(AnalyserPool& analysers) noexcept {
    const int32_t g = generation_.load(std::memory_order_acquire);
    if (g != seenGeneration_) {
        seenGeneration_ = g;
        seenSampleRate_ = workerSampleRate_.load(std::memory_order_relaxed);
    }
    if (offlineMode_.load(std::memory_order_relaxed)) return false;
    HarmonicAnalyser* const analyser = analysers.forRate(seenSampleRate_);
    if (analyser == nullptr) return false; // the audio thread analyses
    const uint64_t claim = claim_.load(std::memory_order_acquire);
    if ((claim & 3u) != kClaimOpen || claim == seenClaim_ || claimTag(claim) == 0) return false;
    seenClaim_ = claim;
    const uint32_t tag = claimTag(claim);
    const int32_t slot = claimSlot(claim);
    // The slot is named before the claim is won (see freeSlot), and freed once the analysis has read it.
    workerSlot_.store(slot, std::memory_order_release);
    uint64_t open = claim;
    if (!claim_.compare_exchange_strong(open, claimWord(tag, slot, kClaimWorker), std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        workerSlot_.store(kNoSlot, std::memory_order_release);
        return false; // the audio thread took it
    }
    const FrameSlot& frame = slots_[static_cast<size_t>(slot)];
    // Only a frame published for the generation whose rate was taken up is analysed here.
    if (frame.generation != seenGeneration_) {
        workerSlot_.store(kNoSlot, std::memory_order_release);
        return false;
    }
    const HarmonicAnalyser::Result r = analyser->analyse(frame.samples.data(), frame.from);
    workerSlot_.store(kNoSlot, std::memory_order_release);
    result_.beginWrite();
    result_.store(kResultF0, r.f0Hz);
    result_.store(kResultVoiced, r.voiced ? 1.0f : 0.0f);
    for (size_t k = 0; k < static_cast<size_t>(kNumHarmonics); ++k) result_.store(kResultAmps + k, r.amps[k]);
    storeWord(result_, kResultTag, tag);
    result_.endWrite();
    workerAnalyses_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool HarmonicCloud::frameWaiting() const noexcept {
    const uint64_t claim = claim_.load(std::memory_order_seq_cst);
    return (claim & 3u) == kClaimOpen && claim != seenClaim_ && claimTag(claim) != 0;
}

void HarmonicCloud::countWakeUp() noexcept {
    workerWakes_.fetch_add(1, std::memory_order_relaxed);
}

bool HarmonicCloud::silent() const noexcept {
    if (inputRing_.empty() || zeroRun_ < kFrameSize || !pendingFrameSilent_) return false;
    for (int k = 0; k < kNumHarmonics; ++k)
        if (currentAmps_[static_cast<size_t>(k)] >= 0.000001f ||
            previousAmps_[static_cast<size_t>(k)] >= 0.000001f)
            return false;
    return true;
}

void HarmonicCloud::skipSilence(int n) noexcept {
    if (n <= 0 || inputRing_.empty()) return;
    const float vibratoStep = static_cast<float>(17.592918 / sampleRate_);
    const float tremoloStep = static_cast<float>(31.415928 / sampleRate_);
    ringWrite_ = (ringWrite_ + n) & kRingMask; // the ring holds zeros only
    // Hop by hop rather than sample by sample: the counters move as n single steps would move them.
    for (int left = n; left > 0;) {
        const int toHop = std::max(1, kHopSize - hopCounter_); // the step on which the next hop falls
        if (left < toHop) {
            hopCounter_ += left;
            interpCounter_ = std::min(interpCounter_ + left, kHopSize);
            break;
        }
        left -= toHop;
        hopCounter_ = 0;
        // The owed frame and every later one are zeros: unvoiced, so the amplitudes halve and the pitch
        // stays, as the analyser would find.
        HarmonicAnalyser::Result r = pendingState_;
        r.voiced = 0;
        for (float& a : r.amps) a *= 0.5f;
        previousF0_ = currentF0_;
        previousAmps_ = currentAmps_;
        currentF0_ = r.f0Hz;
        currentAmps_ = r.amps;
        pendingState_ = r; // the frame is zeros: its slot is never analysed
        if (++lastTag_ == 0 || lastTag_ > 0x1FFFFFFFu) lastTag_ = 1;
        pendingTag_ = lastTag_;
        interpCounter_ = 1;
    }
    // The LFO phases jump ahead bit for bit as n single steps would take them.
    for (float& phase : vibratoPhases_) phase = advancePhase(phase, vibratoStep, kTwoPi, n);
    tremoloPhase_ = advancePhase(tremoloPhase_, tremoloStep, kTwoPi, n);
    currentF0Shared_.store(currentF0_, std::memory_order_relaxed);
}

void HarmonicCloud::process(const float* in, float* out, int n) noexcept {
    if (n <= 0) return;
    if (inputRing_.empty()) { // not prepared
        std::fill(out, out + n, 0.0f);
        return;
    }
    render(in, out, n, exactSines_);
}

// The partials' and the tremolo's sines are evaluated by a polynomial (within 3e-7 of std::sin) unless
// exactSines (a branch the compiler takes out of the loop); the vibrato keeps std::sin, so the oscillator
// frequencies and phases are the same either way and the two outputs stay within a few 1e-6 of each other
// for good.
//
// Eight samples at a time: first the per-sample work (ring, hop, glide, vibrato, tremolo phase), then the
// 24 oscillators as three eight-float vectors (one voice each) with their phases held in registers: their
// phases over the eight samples, then their sines, each sample's 24 contributions kept. The three 8x8
// blocks of contributions are then turned so that every vector holds one oscillator over the eight
// samples, and the oscillators are added in their order, lane by lane: each sample's sum is the one a
// sample-by-sample loop makes, bit for bit.
NX_VECTOR_CLONES void HarmonicCloud::render(const float* in, float* out, int n, bool exactSines) noexcept {
    static_assert(kNumHarmonics == 8, "one vector holds the harmonics of a voice");
    const float sr = static_cast<float>(sampleRate_);
    const float phaseScale = static_cast<float>(2.0 * std::numbers::pi / sampleRate_);
    const float vibratoStep = static_cast<float>(17.592918 / sampleRate_);
    const float tremoloStep = static_cast<float>(31.415928 / sampleRate_);
    const float nyquistGuard = 0.49f * sr;
    const float tremoloDepth = 0.006f * character_;
    Vec8 ratio[kNumVoices], phase[kNumVoices];
    for (int v = 0; v < kNumVoices; ++v) {
        ratio[v] = load8(kPartialRatio.data() + v * kNumHarmonics);
        phase[v] = load8(&partialPhases_[v][0]);
    }
    const Vec8 zero = {};

    for (int i = 0; i < n; i += 8) {
        const int count = std::min(8, n - i);
        alignas(32) float vf[kNumVoices][8];
        alignas(32) float tremolo[8] = {}; // tremolo phase of each sample
        Vec8 amps[8];
        for (int s = 0; s < count; ++s) {
            const float x = in[i + s];
            const float heard = std::isfinite(x) ? x : 0.0f;
            inputRing_[static_cast<size_t>(ringWrite_)] = heard;
            ringWrite_ = (ringWrite_ + 1) & kRingMask;
            zeroRun_ = heard == 0.0f ? std::min(zeroRun_ + 1, kFrameSize) : 0;

            float t;
            if (++hopCounter_ >= kHopSize) {
                hopCounter_ = 0;
                hop();
                t = 0.0f;
                interpCounter_ = 1;
            } else {
                t = static_cast<float>(interpCounter_) / interpLength_;
                interpCounter_ = std::min(interpCounter_ + 1, kHopSize);
            }
            const float f0 = previousF0_ + (currentF0_ - previousF0_) * t;
            const Vec8 previous = load8(previousAmps_.data());
            amps[s] = previous + (load8(currentAmps_.data()) - previous) * t;
            for (int v = 0; v < kNumVoices; ++v) {
                const float vib = std::sin(vibratoPhases_[v]);
                vibratoPhases_[v] += vibratoStep;
                if (vibratoPhases_[v] > kTwoPi) vibratoPhases_[v] -= kTwoPi;
                vf[v][s] = (1.0f + 0.015f * vib) * f0;
            }
            tremolo[s] = tremoloPhase_;
            tremoloPhase_ += tremoloStep;
            if (tremoloPhase_ > kTwoPi) tremoloPhase_ -= kTwoPi;
        }

        // A harmonic sounds when its amplitude is at least 0.000001 and its frequency below the guard;
        // frequencies grow with the harmonic number, so the harmonics of a voice above the guard are
        // exactly those the voice stops at. Silent oscillators keep their phase.
        // The phases first (a short recursion from sample to sample), then the sines, which depend on
        // nothing but their phase: 24 independent polynomials that the processor can overlap.
        Vec8 contribution[kNumVoices][8];
        Mask8 sounding[kNumVoices][8];
        for (int s = 0; s < count; ++s) {
            const Mask8 loud = amps[s] >= 0.000001f;
#pragma GCC unroll 3
            for (int v = 0; v < kNumVoices; ++v) {
                const Vec8 freq = ratio[v] * splat8(vf[v][s]);
                sounding[v][s] = loud & (freq < nyquistGuard);
                const Vec8 advanced = phase[v] + phaseScale * freq;
                const Vec8 wrapped = advanced - kTwoPi;
                phase[v] = select8(sounding[v][s], select8(advanced > kTwoPi, wrapped, advanced), phase[v]);
                contribution[v][s] = phase[v];
            }
        }
        for (int s = 0; s < count; ++s) {
#pragma GCC unroll 3
            for (int v = 0; v < kNumVoices; ++v) {
                Vec8 sine;
                if (exactSines) {
                    for (int l = 0; l < 8; ++l) sine[l] = std::sin(contribution[v][s][l]);
                } else {
                    sine = fastSin8(contribution[v][s]);
                }
                contribution[v][s] = select8(sounding[v][s], sine * amps[s] / 3.0f, zero);
            }
        }

        // The tremolo of the eight samples at once (the polynomial gives each lane what it gives one phase).
        Vec8 tremoloSine;
        if (exactSines) {
            for (int l = 0; l < 8; ++l) tremoloSine[l] = std::sin(tremolo[l]);
        } else {
            tremoloSine = fastSin8(load8(tremolo));
        }
        alignas(32) float gain[8];
        store8(gain, 1.0f + tremoloDepth * tremoloSine);

        if (count == 8) {
            Vec8 sum = zero;
            for (int v = 0; v < kNumVoices; ++v) {
                transposeBlock8(contribution[v]);
                for (int k = 0; k < kNumHarmonics; ++k) sum += contribution[v][k];
            }
            store8(out + i, load8(gain) * sum);
        } else {
            for (int s = 0; s < count; ++s) {
                float sum = 0.0f;
                for (int v = 0; v < kNumVoices; ++v)
                    for (int k = 0; k < kNumHarmonics; ++k) sum += contribution[v][s][k];
                out[i + s] = gain[s] * sum;
            }
        }
    }
    for (int v = 0; v < kNumVoices; ++v) store8(&partialPhases_[v][0], phase[v]);
}

} // namespace nx
