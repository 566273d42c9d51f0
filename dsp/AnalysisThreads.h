// The threads that analyse the harmonic clouds' frames, shared by every cloud of the process. A cloud
// joins one of them when it starts analysing and leaves it when it is destroyed; the audio thread of a
// cloud only ever wakes its thread (one system call when it sleeps, never a wait). With many instances in
// one process, the frames of a hop are then analysed one after another in one wake-up, instead of one
// sleeping thread per instance each woken (and each waking) on its own.
//
// The number of threads grows with the machine (one per two cores, at most four), so that a large session
// is not held to one core; clouds are spread over them in turn. A thread exists while a cloud uses it.
#pragma once

#include "dsp/HarmonicAnalyser.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nx {

// A thread's analysers, one per sample rate its clouds run at (an analysis depends on its frame and the
// state it starts from alone, so any analyser of the rate gives the same result): the clouds of a thread
// share their work buffers, which stay in cache from one analysis to the next. The thread's own.
class AnalyserPool {
public:
    // A prepared analyser for the rate, made on first use (a handful of rates are kept; the oldest goes);
    // null for a rate not above 0 or when memory runs out.
    HarmonicAnalyser* forRate(double sampleRate) noexcept;

private:
    static constexpr size_t kMaxRates = 4;
    std::vector<std::unique_ptr<HarmonicAnalyser>> analysers_;
};

// What a cloud offers its analysis thread. Called on that thread only, under the thread's own lock (so a
// cloud that leaves waits until a pass over it has ended).
class AnalysedCloud {
public:
    // Analyses the cloud's open frame, if any, with an analyser of the pool; true when it did.
    virtual bool analysisPass(AnalyserPool& analysers) noexcept = 0;
    // Whether an open frame waits that analysisPass() has not looked at yet.
    virtual bool frameWaiting() const noexcept = 0;
    // The thread has woken from its sleep while the cloud was with it (for tests).
    virtual void countWakeUp() noexcept = 0;

protected:
    ~AnalysedCloud() = default;
};

class AnalysisThread {
public:
    // The thread a new cloud joins; started on first use. Null when no thread can be made (the audio
    // thread then analyses every hop itself). Setup threads only.
    static std::shared_ptr<AnalysisThread> acquire();

    AnalysisThread(const AnalysisThread&) = delete;
    AnalysisThread& operator=(const AnalysisThread&) = delete;
    ~AnalysisThread(); // stops and joins the thread

    // Setup threads. leave() returns once the thread no longer looks at the cloud.
    void join(AnalysedCloud* cloud);
    void leave(AnalysedCloud* cloud);

    // Audio thread, after a frame was opened with a sequentially consistent store: wakes the thread if it
    // sleeps. Never blocks.
    void wake() noexcept;

private:
    AnalysisThread() = default;
    void run() noexcept;
    bool anyFrameWaiting() noexcept; // under the lock

    std::mutex mutex_; // the thread holds it while it passes over the clouds; the audio threads never
    std::vector<AnalysedCloud*> clouds_;
    AnalyserPool analysers_; // the thread's alone
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // 1 while the thread sleeps (or is about to) on this word as a futex; whoever finds the 1 and swaps
    // it for 0 wakes it. The thread has no timer: it sleeps until a frame is opened or it is stopped.
    std::atomic<uint32_t> asleep_{0};
};

} // namespace nx
