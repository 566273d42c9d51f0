// The plug-in's own upkeep thread for the peer registry: runs a tick now and then, never on the audio
// thread, whether or not an editor is open. It sleeps on a condition variable between ticks, so it
// costs nothing in between and stop() (the owner's destructor) returns promptly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nx {

class RegistryUpkeep {
public:
    // The tick returns how many milliseconds to sleep before the next one.
    using Tick = std::function<int64_t()>;

    RegistryUpkeep() = default;
    ~RegistryUpkeep() { stop(); }
    RegistryUpkeep(const RegistryUpkeep&) = delete;
    RegistryUpkeep& operator=(const RegistryUpkeep&) = delete;

    // Starts the thread (once); the first tick runs after firstDelayMs. False when no thread could start.
    bool start(Tick tick, int64_t firstDelayMs);
    // Wakes the thread, waits for a running tick to finish and joins. Idempotent.
    void stop();
    bool running() const { return mThread.joinable(); }

private:
    void run(int64_t firstDelayMs);

    Tick mTick;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopping = false;
};

} // namespace nx
