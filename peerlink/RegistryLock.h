// The registry's cross-process lock: a robust, process-shared pthread mutex living in the header's
// 40-byte mutex field. It is only ever tried, never waited for without limit: a holder killed while
// holding it is detected (owner dead) and the mutex made consistent again. Every byte of it lies in a
// segment that any program of the user can write, so before any operation its stored kind is checked
// against the one the creator wrote, and a lock that can never be obtained again (not recoverable, or
// held for good by an owner that does not exist) is reported as damaged. Host and UI threads only.
#pragma once

#include "peerlink/RegistryLayout.h"

#include <pthread.h>

namespace nx {

inline pthread_mutex_t* registryMutex(uint8_t* base) {
    return reinterpret_cast<pthread_mutex_t*>(registryHeader(base)->mutex);
}

enum class LockResult {
    Obtained,
    Busy,    // held by a live owner (or not decided within the tries)
    Damaged, // not a lock this project made, or one nobody can ever obtain: replace the segment
};

// Constructs the mutex in place (process-shared, robust). False when the system refuses.
bool initRegistryMutex(pthread_mutex_t* m);
// True when the mutex's stored kind is exactly what initRegistryMutex writes. Reads only.
bool registryMutexIntact(const pthread_mutex_t* m);
// One try. Owner dead: made consistent and obtained. A foreign kind, not recoverable: damaged.
LockResult tryLockRegistryOnce(pthread_mutex_t* m);
// One try, then up to 50 more 10 ms apart (about half a second). base is the mapping the lock lies in:
// a lock that stays busy with an unchanged lock word naming a thread that does not exist here, while no
// slot's heartbeat or write position moves, for at least 100 ms, is damaged.
LockResult lockRegistryBounded(pthread_mutex_t* m, uint8_t* base);
// Releases a lock obtained above. A kind overwritten meanwhile is put back first, so that the C
// library never acts on a foreign kind.
void unlockRegistry(pthread_mutex_t* m);

void sleepMs(int ms);

} // namespace nx
