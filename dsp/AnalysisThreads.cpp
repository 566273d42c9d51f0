// The shared analysis threads: the set of them, each one's loop over its clouds and its futex sleep.
#include "dsp/AnalysisThreads.h"

#include <algorithm>
#include <system_error>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nx {

namespace {

// The private futex operations on a 32-bit word of this process. FUTEX_WAIT sleeps only while the word
// still holds the expected value (checked by the kernel atomically with going to sleep); FUTEX_WAKE never
// blocks.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWakeOne(std::atomic<uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

constexpr int kMaxThreads = 4;

// One thread per two cores, at least one and at most kMaxThreads.
int threadCount() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores / 2), 1, kMaxThreads);
}

// The process's threads: each kept while a cloud holds it, handed out in turn.
struct ThreadSet {
    std::mutex mutex;
    std::weak_ptr<AnalysisThread> threads[kMaxThreads];
    int next = 0;
};
ThreadSet& threadSet() {
    static ThreadSet set;
    return set;
}

} // namespace

HarmonicAnalyser* AnalyserPool::forRate(double sampleRate) noexcept {
    if (!(sampleRate > 0.0)) return nullptr;
    for (const auto& a : analysers_)
        if (a->sampleRate() == sampleRate) return a.get();
    try {
        if (analysers_.size() >= kMaxRates) analysers_.erase(analysers_.begin());
        auto made = std::make_unique<HarmonicAnalyser>();
        made->prepare(sampleRate);
        if (!made->isPrepared()) return nullptr;
        analysers_.push_back(std::move(made));
        return analysers_.back().get();
    } catch (...) {
        return nullptr; // out of memory: the audio threads analyse until a later pass succeeds
    }
}

std::shared_ptr<AnalysisThread> AnalysisThread::acquire() {
    ThreadSet& set = threadSet();
    const std::lock_guard<std::mutex> lock(set.mutex);
    const int count = threadCount();
    const int pick = set.next;
    set.next = (set.next + 1) % count;
    if (std::shared_ptr<AnalysisThread> running = set.threads[pick].lock()) return running;
    std::shared_ptr<AnalysisThread> made(new AnalysisThread());
    try {
        made->thread_ = std::thread([t = made.get()] { t->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    set.threads[pick] = made;
    return made;
}

AnalysisThread::~AnalysisThread() {
    stop_.store(true, std::memory_order_seq_cst);
    if (thread_.joinable()) {
        asleep_.store(0, std::memory_order_seq_cst);
        futexWakeOne(asleep_);
        thread_.join();
    }
}

void AnalysisThread::join(AnalysedCloud* cloud) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(clouds_.begin(), clouds_.end(), cloud) == clouds_.end()) clouds_.push_back(cloud);
    }
    wake(); // a frame opened before the cloud was listed is not left waiting
}

void AnalysisThread::leave(AnalysedCloud* cloud) {
    const std::lock_guard<std::mutex> lock(mutex_);
    clouds_.erase(std::remove(clouds_.begin(), clouds_.end(), cloud), clouds_.end());
}

// The audio thread's half of the sleep handshake: the frame's opening store (by the caller), then the look
// at the flag, both sequentially consistent. The thread does the mirror image (flag, then every cloud's
// frame), so at least one of the two sees the other's store: either the thread finds the frame before it
// sleeps, or this finds it asleep and wakes it.
void AnalysisThread::wake() noexcept {
    if (asleep_.load(std::memory_order_seq_cst) != 0 && asleep_.exchange(0, std::memory_order_acq_rel) != 0)
        futexWakeOne(asleep_);
}

bool AnalysisThread::anyFrameWaiting() noexcept {
    return std::any_of(clouds_.begin(), clouds_.end(),
                       [](const AnalysedCloud* c) { return c->frameWaiting(); });
}

// Passes over the clouds while any has a frame to analyse, then sleeps until one is opened. Each pass
// holds the lock, so a cloud that leaves is never looked at afterwards. Only a sample rate new to the
// thread allocates (its analyser).
void AnalysisThread::run() noexcept {
    bool woken = false; // counted for the clouds in the pass that follows the wake-up
    while (!stop_.load(std::memory_order_acquire)) {
        bool worked = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (AnalysedCloud* c : clouds_) {
                if (woken) c->countWakeUp();
                worked = c->analysisPass(analysers_) || worked;
            }
        }
        woken = false;
        if (worked) continue;
        asleep_.store(1, std::memory_order_seq_cst);
        bool waiting;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            waiting = stop_.load(std::memory_order_seq_cst) || anyFrameWaiting();
        }
        if (waiting) {
            asleep_.store(0, std::memory_order_relaxed);
            continue;
        }
        // Returns at once if an audio thread has already swapped the flag back to 0; a spurious return
        // only costs one more pass.
        futexWait(asleep_, 1);
        asleep_.store(0, std::memory_order_relaxed);
        woken = true;
    }
}

} // namespace nx
