// Harmonic engine of the phantom layer: tracks the pitch and harmonic levels of the local dry signal on a
// worker thread (one of the process's analysis threads, shared with the other clouds: dsp/AnalysisThreads.h),
// and resynthesises them on the audio thread as three detuned voices of eight harmonics with vibrato and
// tremolo. Audio thread and worker meet only in two frame slots handed over by an atomic claim word and a
// sequence-locked result mailbox; the worker sleeps until an audio thread publishes a frame and wakes it.
#pragma once

#include "dsp/AnalysisThreads.h"
#include "dsp/HarmonicAnalyser.h"
#include "dsp/SeqLockBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx {

class HarmonicCloud : private AnalysedCloud {
public:
    static constexpr int kFrameSize = HarmonicAnalyser::kFrameSize; // samples per analysed frame
    static constexpr int kHopSize = 512;                            // samples between two frames
    static constexpr int kNumHarmonics = HarmonicAnalyser::kNumHarmonics;
    static constexpr int kNumVoices = 3;
    static constexpr float kVoiceCents[kNumVoices] = {-15.0f, 0.0f, 15.0f};

    HarmonicCloud() = default;
    ~HarmonicCloud(); // leaves its analysis thread (which ends with its last cloud) within one pass
    HarmonicCloud(const HarmonicCloud&) = delete;
    HarmonicCloud& operator=(const HarmonicCloud&) = delete;

    // Setup or audio thread, never concurrently with process(). Allocates on first use; joins an analysis
    // thread once. A rate not above 0 counts as 44100 Hz.
    void prepare(double sampleRate);
    // Clears the audio-side state and makes the analysis start over.
    void reset() noexcept;

    void setCharacter(float character) noexcept; // tremolo depth, clamped to [0, 1]
    // The analysis of the frame published at one hop is latched at the next, in every mode, so the output
    // depends on the input alone at any processing speed. In real time the worker analyses each frame in
    // the meantime, and the audio thread only does so itself when the worker has not delivered; when on
    // (offline renders), the audio thread always does and the worker stays idle. Any thread.
    void setOfflineMode(bool on) noexcept { offlineMode_.store(on, std::memory_order_relaxed); }
    bool offlineMode() const noexcept { return offlineMode_.load(std::memory_order_relaxed); }

    float currentF0Hz() const noexcept { return currentF0Shared_.load(std::memory_order_relaxed); }
    float character() const noexcept { return character_; }
    bool workerRunning() const noexcept { return workerStarted_.load(std::memory_order_acquire); }

    // Audio thread. in and out hold n samples and may be the same buffer. Non-finite input samples are
    // taken as 0.
    void process(const float* in, float* out, int n) noexcept;

    // True when the cloud cannot sound until new input arrives: its ring holds only zeros (it has heard
    // exact silence for at least a frame) and every latched amplitude is below the sounding threshold.
    bool silent() const noexcept;
    // Advances n samples of exact-zero input without synthesising: the ring, the hops (the analysis of a
    // frame of zeros is known: amplitudes halve, the pitch stays) and the vibrato and tremolo phases move
    // exactly as process() would move them, and out would be all zeros. Only valid while silent().
    void skipSilence(int n) noexcept;

    // Analyses of a hop's frame that the audio thread computed itself because the worker had not
    // delivered them in time (always, in offline mode). For diagnostics and tests.
    uint32_t audioThreadAnalyses() const noexcept { return audioAnalyses_.load(std::memory_order_relaxed); }
    // Analyses the worker has delivered.
    uint32_t workerAnalyses() const noexcept { return workerAnalyses_.load(std::memory_order_relaxed); }
    // Times the worker has woken from its sleep while serving this cloud. It only wakes for published
    // frames (of any of its clouds) and to stop.
    uint32_t workerWakeUps() const noexcept { return workerWakes_.load(std::memory_order_relaxed); }

    void startWorker();

private:
    // A published frame: 2048 samples (oldest first), the analysis state it starts from, its tag and the
    // generation it belongs to. Written by the audio thread only while the worker cannot be reading it,
    // read by the worker only after it has claimed the frame.
    struct alignas(64) FrameSlot {
        std::array<float, kFrameSize> samples{};
        HarmonicAnalyser::Result from;
        uint32_t tag = 0;
        int32_t generation = 0;
    };
    static constexpr int32_t kNumSlots = 2;
    static constexpr int32_t kNoSlot = -1;
    // Result mailbox layout: fundamental, voiced (0 or 1), eight amplitudes, the frame's tag.
    static constexpr size_t kResultF0 = 0, kResultVoiced = 1, kResultAmps = 2;
    static constexpr size_t kResultTag = kResultAmps + kNumHarmonics;
    static constexpr size_t kResultSize = kResultTag + 2;
    // Claim word: (tag << 3) | (slot << 2) | who analyses the tagged frame held in that slot.
    static constexpr uint64_t kClaimOpen = 0, kClaimWorker = 1, kClaimAudio = 2;

    void hop() noexcept; // audio thread, once every kHopSize samples
    bool takeWorkerResult(uint32_t tag, HarmonicAnalyser::Result& r) noexcept; // audio thread
    void publishFrame() noexcept;                                              // audio thread
    int32_t freeSlot() noexcept; // audio thread: closes any open claim, returns a slot the worker leaves
    bool analysisPass(AnalyserPool& analysers) noexcept override; // worker: true when it analysed a frame
    bool frameWaiting() const noexcept override; // worker: an open frame it has not looked at
    void countWakeUp() noexcept override;        // worker
    void wakeWorker() noexcept;                  // audio thread: wakes the worker if it sleeps, never blocks
    void render(const float* in, float* out, int n, bool exactSines) noexcept;

    friend struct HarmonicCloudTestAccess;

    // Audio-thread state.
    std::vector<float> inputRing_;
    int32_t ringWrite_ = 0;
    int32_t zeroRun_ = 0;            // exact-zero input samples since the last other one, up to kFrameSize
    bool pendingFrameSilent_ = true; // the owed frame holds zeros only
    int32_t hopCounter_ = 0;
    float currentF0_ = 100.0f;
    float previousF0_ = 100.0f;
    std::array<float, kNumHarmonics> currentAmps_{};
    std::array<float, kNumHarmonics> previousAmps_{};
    int32_t interpCounter_ = 0;
    float interpLength_ = 512.0f;
    float partialPhases_[kNumVoices][kNumHarmonics] = {};
    float vibratoPhases_[kNumVoices] = {};
    float tremoloPhase_ = 0.0f;
    double sampleRate_ = 44100.0;
    float character_ = 0.5f;
    std::atomic<float> currentF0Shared_{100.0f}; // currentF0 for other threads
    bool exactSines_ = false; // std::sin for every oscillator: the reference the fast form is held to

    // The frame published at the last hop, whose analysis the next hop latches: the slot holding it, the
    // state its analysis starts from and its tag (0: none yet). The audio thread analyses it with its own
    // analyser when the worker has not delivered in time, so the output depends on the input alone.
    HarmonicAnalyser audioAnalyser_;
    int32_t pendingSlot_ = 0;
    HarmonicAnalyser::Result pendingState_;
    uint32_t pendingTag_ = 0;
    // Hops in a row at which the worker had not delivered (up to kLateHopsForProbing).
    static constexpr int32_t kLateHopsForProbing = 4;
    int32_t lateHops_ = 0;
    uint32_t lastTag_ = 0; // tags only grow, across resets too, so a stale result never matches
    std::atomic<uint32_t> audioAnalyses_{0};
    std::atomic<bool> offlineMode_{false};

    // Shared with the worker: the frame slots (audio -> worker, handed over by the claim word, which also
    // makes sure a frame is analysed by one side only), the slot the worker is reading, and the
    // sequence-locked result mailbox (worker -> audio). Slots and mailbox are allocated once, before the
    // worker starts, and never move.
    std::unique_ptr<FrameSlot[]> slots_;
    SeqLockBuffer result_;
    std::atomic<uint64_t> claim_{0};
    // The slot the worker is about to read or reads (kNoSlot: none). Set before it claims a frame,
    // cleared once it no longer reads the slot; the audio thread never writes the slot named here.
    std::atomic<int32_t> workerSlot_{kNoSlot};
    std::atomic<double> workerSampleRate_{0.0};
    std::atomic<int32_t> generation_{0};
    // The analysis thread this cloud has joined (null: none could be made, the audio thread analyses).
    // Set before processing starts, then only read.
    std::shared_ptr<AnalysisThread> analysisThread_;
    std::atomic<bool> workerStarted_{false};
    std::atomic<uint32_t> workerWakes_{0};    // wake-ups the worker has had, for tests
    std::atomic<uint32_t> workerAnalyses_{0}; // results the worker has delivered, for tests

    // Worker-thread state: the generation and rate it analyses for.
    int32_t seenGeneration_ = 0;
    double seenSampleRate_ = 0.0;
    uint64_t seenClaim_ = ~uint64_t{0};
};

} // namespace nx
