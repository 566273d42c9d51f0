// Robust registry lock, its integrity checks and the bounded retry pacing shared by the registry's
// host-thread operations.
#include "peerlink/RegistryLock.h"

#include "peerlink/SlotAccess.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace nx {

namespace {

// glibc's mutex record: the lock word (owner thread id and futex flags) and the kind. A robust mutex's
// lock word holds the owner's thread id in its low 30 bits.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);
static_assert(offsetof(pthread_mutex_t, __data.__kind) == 16);
constexpr uint32_t kFutexTidMask = 0x3fffffffu;

// Evidence for a dead lock is gathered for at least this many tries (10 ms apart).
constexpr int kDeadOwnerTries = 10;
// A lock word naming a missing thread that stays the same for this long counts as dead even while the
// session moves: no holder keeps the lock for more than milliseconds.
constexpr int64_t kStuckWordMs = 10000;

int64_t steadyMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Process-wide memory of the last busy lock word with a missing owner and when it was first seen, so
// that bounded tries spread over several attempts (the upkeep's retries) add up.
struct StuckWord {
    std::mutex mutex;
    uint32_t word = 0;
    int64_t sinceMs = 0;

    // True once the same word has been seen busy for kStuckWordMs.
    bool seen(uint32_t w) {
        std::lock_guard<std::mutex> lock(mutex);
        const int64_t now = steadyMs();
        if (w != word || sinceMs == 0) {
            word = w;
            sinceMs = now;
        }
        return now - sinceMs >= kStuckWordMs;
    }
};
StuckWord sStuck;

bool makeAttributes(pthread_mutexattr_t& attr) {
    if (pthread_mutexattr_init(&attr) != 0) return false;
    if (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0)
        return true;
    pthread_mutexattr_destroy(&attr);
    return false;
}

// The kind value this C library stores for the registry's attributes, found once on a local mutex.
int expectedKind() {
    static const int kind = [] {
        pthread_mutexattr_t attr;
        pthread_mutex_t probe;
        if (!makeAttributes(attr)) return -1;
        const bool ok = pthread_mutex_init(&probe, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
        if (!ok) return -1;
        const int k = probe.__data.__kind;
        pthread_mutex_destroy(&probe);
        return k;
    }();
    return kind;
}

int& kindField(pthread_mutex_t* m) {
    return m->__data.__kind;
}

uint32_t lockWord(const pthread_mutex_t* m) {
    return uint32_t(relaxedLoad(m->__data.__lock));
}

// A thread id that names nothing in this PID namespace (a thread of another namespace looks the same).
bool threadMissing(uint32_t tid) {
    if (tid == 0 || tid > uint32_t(INT32_MAX)) return true;
    if (pid_t(tid) == pid_t(syscall(SYS_gettid))) return true; // never held across calls: a forged word
    return ::kill(pid_t(tid), 0) != 0 && errno == ESRCH;
}

// What the slots' owners last wrote: a session at work moves some heartbeat or write position.
struct Activity {
    int64_t heartbeat[kRegistrySlots];
    uint32_t writePos[kRegistrySlots];

    void take(uint8_t* base) {
        for (int i = 0; i < kRegistrySlots; ++i) {
            const PeerSlot* s = registrySlot(base, i);
            heartbeat[i] = relaxedLoad(s->heartbeat);
            writePos[i] = relaxedLoad(s->writePos);
        }
    }
    bool movedSince(uint8_t* base) const {
        for (int i = 0; i < kRegistrySlots; ++i) {
            const PeerSlot* s = registrySlot(base, i);
            if (relaxedLoad(s->heartbeat) != heartbeat[i] || relaxedLoad(s->writePos) != writePos[i])
                return true;
        }
        return false;
    }
};

} // namespace

bool initRegistryMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (!makeAttributes(attr)) return false;
    const bool ok = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool registryMutexIntact(const pthread_mutex_t* m) {
    const int expected = expectedKind();
    return expected >= 0 && relaxedLoad(m->__data.__kind) == expected;
}

LockResult tryLockRegistryOnce(pthread_mutex_t* m) {
    // The C library trusts the kind it finds (a priority-protect kind aborts the process): check first.
    if (!registryMutexIntact(m)) return LockResult::Damaged;
    const int rc = pthread_mutex_trylock(m);
    if (rc == 0) return LockResult::Obtained;
    if (rc == EOWNERDEAD) {
        // The previous holder died inside a claim, release or sweep. Each of those leaves the slots in a
        // usable state at every step, so the registry is consistent as it stands.
        if (pthread_mutex_consistent(m) == 0) return LockResult::Obtained;
        unlockRegistry(m);
        return LockResult::Busy;
    }
    if (rc == EBUSY || rc == EAGAIN) return LockResult::Busy;
    return LockResult::Damaged; // ENOTRECOVERABLE, EINVAL: nobody can ever take it again
}

LockResult lockRegistryBounded(pthread_mutex_t* m, uint8_t* base) {
    LockResult r = tryLockRegistryOnce(m);
    if (r != LockResult::Busy) return r;
    uint32_t word = lockWord(m);
    Activity activity;
    if (base) activity.take(base);
    int sameWordTries = 0;
    for (int i = 0; i < 50; ++i) {
        sleepMs(10);
        r = tryLockRegistryOnce(m);
        if (r != LockResult::Busy) return r;
        const uint32_t now = lockWord(m);
        if (now != word) {
            // The lock changed hands: its owner is at work.
            word = now;
            if (base) activity.take(base);
            sameWordTries = 0;
            continue;
        }
        if (!base || ++sameWordTries < kDeadOwnerTries || !threadMissing(word & kFutexTidMask)) continue;
        // The owner may be a thread of another PID namespace (a sandboxed host sharing /dev/shm): only a
        // session that shows no life meanwhile, or a word stuck far longer than any holder keeps the
        // lock, gives it up.
        if (sStuck.seen(word)) return LockResult::Damaged;
        if (activity.movedSince(base)) {
            activity.take(base);
            sameWordTries = 0;
            continue;
        }
        return LockResult::Damaged;
    }
    return LockResult::Busy;
}

void unlockRegistry(pthread_mutex_t* m) {
    const int expected = expectedKind();
    if (relaxedLoad(kindField(m)) != expected) relaxedStore(kindField(m), expected);
    pthread_mutex_unlock(m);
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace nx
