// The plug-in's registry upkeep thread (see RegistryUpkeep.h).
#include "plugin/RegistryUpkeep.h"

#include <chrono>
#include <system_error>

namespace nx {

bool RegistryUpkeep::start(Tick tick, int64_t firstDelayMs) {
    if (mThread.joinable() || !tick) return false;
    mTick = std::move(tick);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared so that a start after a completed stop() runs again, since stop() leaves it set.
        mStopping = false;
    }
    try {
        mThread = std::thread([this, firstDelayMs] { run(firstDelayMs); });
    } catch (const std::system_error&) {
        return false; // no thread: the instance attaches on resets only, as without upkeep
    }
    return true;
}

void RegistryUpkeep::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void RegistryUpkeep::run(int64_t firstDelayMs) {
    int64_t waitMs = firstDelayMs;
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        // The predicate ignores spurious wake-ups and catches a stop set before the wait began;
        // true means stopping.
        if (mWake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return mStopping; })) return;
        // The tick runs unlocked, so stop() can set the flag meanwhile and then waits in join for
        // the tick to end.
        lock.unlock();
        waitMs = mTick();
        lock.lock();
    }
}

} // namespace nx
