// Registry handle: attachment, slot claim and release, stale-segment removal, re-attachment after a lost
// slot or segment, and the periodic upkeep. Runs on host threads (open, destructor), the plug-in's
// upkeep thread and the editor's UI thread (upkeep, peer list); the audio exchange itself is in
// PeerExchange.cpp. No exception leaves this file.
#include "peerlink/NembrixSHM.h"

#include "peerlink/RegistryLock.h"
#include "peerlink/SegmentGuard.h"
#include "peerlink/SlotAccess.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h> // posix_fallocate
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nx {

namespace {

// Serialises open(), the attachment checks and the upkeep of every handle of this process: instances of
// one process claim slots one after another, and a handle's segment and mappings change only under it.
std::mutex sInitMutex;

// The segment whose lock was found damaged (device and inode), removed by the next open() under the
// segment guard. Guarded by sInitMutex.
struct DamagedSegment {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
DamagedSegment sDamaged;

// Claims made by this module; mixed into instance ids so that a handle re-created at a freed address
// never repeats an earlier id.
std::atomic<uint32_t> sClaimCounter{0};

// Waits for a segment's size and ready marker share one budget: 100 checks 10 ms apart.
constexpr int kReadyChecks = 100;

// True when some active slot has a heartbeat at most kStaleSeconds old (a future one counts as live).
bool anySlotFresh(uint8_t* base, int64_t now) {
    for (int i = 0; i < kRegistrySlots; ++i) {
        PeerSlot* s = registrySlot(base, i);
        if (relaxedLoad(s->state) == 1 && relaxedLoad(s->heartbeat) >= now - kStaleSeconds) return true;
    }
    return false;
}

int64_t wallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

NembrixSHM::NembrixSHM() = default;

NembrixSHM::NembrixSHM(const char* name) : explicitName(true) {
    if (isValidSegmentName(name)) std::snprintf(mSegmentName, sizeof(mSegmentName), "%s", name);
}

NembrixSHM::~NembrixSHM() {
    const Binding* b = liveBinding();
    if (b) {
        auto* mutex = registryMutex(b->base);
        PeerSlot* s = registrySlot(b->base, b->slot);
        const LockResult r = lockRegistryBounded(mutex, b->base);
        // A slot reclaimed by another instance meanwhile is left to its new owner. With a damaged lock
        // nobody can claim anything, so the own slot is freed without it.
        if (r != LockResult::Busy && relaxedLoad(s->instanceId) == b->id) {
            relaxedStore(s->state, 0u);
            relaxedStore(s->instanceId, uint64_t(0));
        }
        if (r == LockResult::Obtained) unlockRegistry(mutex);
    }
    connected.store(nullptr, std::memory_order_release);
    mappedBase.store(nullptr, std::memory_order_release);
    // The members unmap every mapping and close the segment handle; the segment itself stays.
}

bool NembrixSHM::isValidSegmentName(const char* name) {
    if (!name || name[0] == '\0' || name[0] == '.') return false;
    int len = 0;
    for (const char* p = name; *p; ++p, ++len) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.' || c == '-';
        if (!ok || len >= kMaxSegmentName) return false;
    }
    return true;
}

const char* NembrixSHM::segmentNameFromEnvironment() {
    const char* env = std::getenv("NEMBRIX_REGISTRY");
    return isValidSegmentName(env) ? env : kRegistryDefaultName;
}

bool NembrixSHM::removeSegment(const char* name) {
    if (!isValidSegmentName(name)) return false;
    const bool removed = ShmFile::unlink(name);
    SegmentGuard::removeGuardFile(name);
    return removed;
}

void NembrixSHM::open() {
    try {
        std::lock_guard<std::mutex> lock(sInitMutex);
        if (isConnected()) return;
        openLocked();
    } catch (...) {
        // Any failure leaves the handle unconnected.
    }
}

bool NembrixSHM::openLocked() {
    if (!explicitName) std::snprintf(mSegmentName, sizeof(mSegmentName), "%s", segmentNameFromEnvironment());
    if (mSegmentName[0] == '\0') return false;

    // Stale check, removal and creation happen under the cross-process guard, so two processes that
    // attach to a dead segment at the same moment always end up on the same new one. Without the guard
    // (its holder stopped), only an existing segment is opened. A segment whose lock turns out damaged
    // during the claim is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool attached = false;
        {
            SegmentGuard guard(mSegmentName);
            if (guard.held()) cleanStaleUnguarded();
            attached = attachSegment(guard.held());
        }
        if (!attached) return false;
        const Claim c = claimSlot(mappedBase.load(std::memory_order_relaxed));
        if (c != Claim::Damaged) return c == Claim::Claimed;
        markDamaged();
    }
    return false;
}

void NembrixSHM::forceCleanIfStale() {
    try {
        std::lock_guard<std::mutex> lock(sInitMutex);
        if (!explicitName)
            std::snprintf(mSegmentName, sizeof(mSegmentName), "%s", segmentNameFromEnvironment());
        if (mSegmentName[0] == '\0') return;
        SegmentGuard guard(mSegmentName);
        if (guard.held()) cleanStaleUnguarded();
    } catch (...) {
    }
}

// The stale check proper; the caller holds the segment guard and sInitMutex.
void NembrixSHM::cleanStaleUnguarded() {
    ShmFile seg;
    // Absent, or something this user must not touch (not a regular file of its own): nothing to remove.
    if (seg.openExisting(mSegmentName, false) != ShmFile::Result::Ok) return;
    bool remove = false;
    dev_t dev = 0;
    ino_t ino = 0;
    if (sDamaged.known && seg.identity(dev, ino) && dev == sDamaged.dev && ino == sDamaged.ino) {
        remove = true; // its lock was found damaged
    } else if (seg.size() != off_t(kRegistryBytes)) {
        // Never finished sizing, or not a registry at all: never mapped, replaced (never resized in place:
        // another process may map it).
        remove = true;
    } else {
        ShmMapping view;
        if (!view.map(seg, kRegistryBytes, false)) return;
        auto* base = static_cast<uint8_t*>(view.address());
        if (acquireLoad(registryHeader(base)->magic) != kRegistryMagic) {
            remove = true;
        } else if (!registryMutexIntact(registryMutex(base))) {
            remove = true; // a lock that is not the one the creator made is never tried
        } else {
            remove = !anySlotFresh(base, int64_t(std::time(nullptr)));
        }
    }
    if (remove) {
        ShmFile::unlink(mSegmentName);
        sDamaged.known = false;
    }
}

void NembrixSHM::markDamaged() {
    dev_t dev = 0;
    ino_t ino = 0;
    if (segment.identity(dev, ino)) {
        sDamaged.known = true;
        sDamaged.dev = dev;
        sDamaged.ino = ino;
    }
    if (const Binding* b = connected.load(std::memory_order_acquire))
        b->lost.store(true, std::memory_order_relaxed);
}

bool NembrixSHM::attachSegment(bool guarded) {
    if (guarded && createSegment()) return true;
    return openExistingSegment();
}

bool NembrixSHM::createSegment() {
    ShmFile seg;
    if (!seg.createExclusive(mSegmentName)) return false; // it exists already (the usual case)
    // From here on the object is ours and half-made: any failure removes it again.
    // Reserve the memory before the first touch, so that a full /dev/shm fails here instead of raising
    // SIGBUS on a later write through the mapping.
    const bool ok = posix_fallocate(seg.fd(), 0, off_t(kRegistryBytes)) == 0 &&
                    seg.size() == off_t(kRegistryBytes) && adoptSegment(seg, true);
    if (!ok) ShmFile::unlink(mSegmentName);
    return ok;
}

bool NembrixSHM::openExistingSegment() {
    ShmFile seg;
    if (seg.openExisting(mSegmentName, true) != ShmFile::Result::Ok) return false;
    // A segment is mapped only once it has its full size; the size and the ready marker share one
    // budget of about a second.
    int checks = 0;
    while (seg.size() != off_t(kRegistryBytes)) {
        if (++checks >= kReadyChecks) return false;
        sleepMs(10);
    }
    if (!adoptSegment(seg, false)) return false;
    uint8_t* base = mappedBase.load(std::memory_order_relaxed);
    while (acquireLoad(registryHeader(base)->magic) != kRegistryMagic) {
        if (++checks >= kReadyChecks) return false;
        sleepMs(10);
    }
    return true;
}

// Makes seg the handle's segment. When it is the object already mapped, that mapping is reused;
// otherwise it is mapped and the previous mapping retired. A fresh segment is initialised.
bool NembrixSHM::adoptSegment(ShmFile& seg, bool fresh) {
    if (region.address() != nullptr && !fresh && segment.sameObject(seg)) return true;

    ShmMapping mapping;
    if (!mapping.map(seg, kRegistryBytes, true)) return false;
    auto* base = static_cast<uint8_t*>(mapping.address());
    if (fresh) {
        std::memset(base, 0, kRegistryBytes);
        RegistryHeader* h = registryHeader(base);
        relaxedStore(h->version, kRegistryVersion);
        relaxedStore(h->magic, 0u);
        if (!initRegistryMutex(registryMutex(base))) return false;
        releaseStore(h->magic, kRegistryMagic); // written last: the segment is ready
    }
    if (region.address() != nullptr && !retireRegion()) return false;
    region.swap(mapping);
    segment.swap(seg);
    mappedBase.store(base, std::memory_order_release);
    return true;
}

// Moves the current mapping to the retired ones. When every place is taken, the retired mappings that
// no thread can still be using (no ReadScope open, not the current attachment's) are unmapped first.
bool NembrixSHM::retireRegion() {
    if (retiredCount >= kMaxRetiredRegions) {
        if (!awaitNoReaders()) return false;
        const Binding* cur = connected.load(std::memory_order_relaxed);
        int kept = 0;
        for (int i = 0; i < retiredCount; ++i) {
            if (cur && retired[i].address() == cur->base) {
                if (i != kept) retired[kept].swap(retired[i]);
                ++kept;
            } else {
                retired[i].reset();
            }
        }
        retiredCount = kept;
        // Earlier attachments may point into what was just unmapped: none of them can be used again.
        for (int i = 0; i < bindingCount; ++i)
            if (&bindings[i] != cur) bindings[i].base = nullptr;
        if (retiredCount >= kMaxRetiredRegions) return false;
    }
    retired[retiredCount++].swap(region);
    return true;
}

// A moment in which no ReadScope is open: any scope opened afterwards sees only the current attachment.
// The audio callback holds its scope for one block at a time, so such a moment comes within
// milliseconds; the wait is bounded (about 100 ms), and a failed attach is retried by the next upkeep.
// The calling thread must hold no scope itself.
bool NembrixSHM::awaitNoReaders() const {
    for (int i = 0; i < 100; ++i) {
        if (readers.load(std::memory_order_seq_cst) == 0) return true;
        sleepMs(1);
    }
    return readers.load(std::memory_order_seq_cst) == 0;
}

NembrixSHM::Binding* NembrixSHM::allocBinding() {
    for (int i = 0; i < bindingCount; ++i)
        if (bindings[i].base == nullptr && &bindings[i] != connected.load(std::memory_order_relaxed))
            return &bindings[i];
    if (bindingCount < kMaxBindings) return &bindings[bindingCount++];
    // Every entry was used: once no ReadScope is open, no thread holds any but the current one.
    if (!awaitNoReaders()) return nullptr;
    const Binding* cur = connected.load(std::memory_order_relaxed);
    Binding* freeEntry = nullptr;
    for (int i = 0; i < bindingCount; ++i) {
        if (&bindings[i] == cur) continue;
        bindings[i].base = nullptr;
        if (!freeEntry) freeEntry = &bindings[i];
    }
    return freeEntry;
}

int NembrixSHM::reapLocked(uint8_t* base, int64_t now) {
    int freed = 0;
    for (int i = 0; i < kRegistrySlots; ++i) {
        PeerSlot* s = registrySlot(base, i);
        if (relaxedLoad(s->state) == 1 && relaxedLoad(s->heartbeat) < now - kStaleSeconds) {
            relaxedStore(s->state, 0u);
            relaxedStore(s->instanceId, uint64_t(0));
            ++freed;
        }
    }
    return freed;
}

NembrixSHM::Claim NembrixSHM::claimSlot(uint8_t* base) {
    if (!base) return Claim::Failed;
    Binding* b = allocBinding();
    if (!b) return Claim::Failed;
    auto* mutex = registryMutex(base);
    const LockResult locked = lockRegistryBounded(mutex, base);
    if (locked == LockResult::Damaged) return Claim::Damaged;
    if (locked != LockResult::Obtained) return Claim::Failed;

    const int64_t now = int64_t(std::time(nullptr));
    const int32_t pid = int32_t(getpid());
    // Leftovers of this process (a host that reloaded the plug-in without releasing) are reclaimed once
    // they have been quiet for more than kOwnReclaimSeconds. Their former owners notice at their next
    // write and stop writing.
    for (int i = 0; i < kRegistrySlots; ++i) {
        PeerSlot* s = registrySlot(base, i);
        if (relaxedLoad(s->state) == 1 && relaxedLoad(s->pid) == pid &&
            relaxedLoad(s->heartbeat) < now - kOwnReclaimSeconds) {
            relaxedStore(s->state, 0u);
            relaxedStore(s->instanceId, uint64_t(0));
        }
    }
    auto lowestFree = [base] {
        for (int i = 0; i < kRegistrySlots; ++i)
            if (relaxedLoad(registrySlot(base, i)->state) == 0) return i;
        return -1;
    };
    int g = lowestFree();
    // Before giving up, the slots of instances that died (no sign of life for more than 10 s) are freed,
    // as the upkeep does: crashed instances never lock newcomers out.
    if (g < 0 && reapLocked(base, now) > 0) g = lowestFree();
    if (g < 0) {
        unlockRegistry(mutex);
        return Claim::Failed; // all slots taken: this instance runs unattached
    }

    PeerSlot* s = registrySlot(base, g);
    const uint64_t id = makeInstanceId();
    // The ring and counters are cleared before the slot shows as active, so a reader never hears the
    // former owner's audio under the new id.
    for (int k = 0; k < kRingSamples; ++k) relaxedStore(s->ring[k], 0.0f);
    relaxedStore(s->writePos, 0u);
    relaxedStore(s->reserved1, uint64_t(0));
    relaxedStore(s->reserved2, 0u);
    char name[kSlotNameBytes];
    std::snprintf(name, sizeof(name), "Nembrix #%d", g + 1);
    storeSlotName(s, name);
    relaxedStore(s->pid, pid);
    relaxedStore(s->heartbeat, now);
    relaxedStore(s->instanceId, id);
    releaseStore(s->state, 1u);
    unlockRegistry(mutex);

    b->base = base;
    b->slot = g;
    b->id = id;
    b->lost.store(false, std::memory_order_relaxed);
    connected.store(b, std::memory_order_seq_cst);
    return Claim::Claimed;
}

uint64_t NembrixSHM::makeInstanceId() {
    // Address XOR (pid << 32), as peers of every version compute it. The claim counter (1..8191, 13 bits)
    // goes into bits that neither uses: the low 3 bits (the handle is 8-byte aligned) and bits 54..63
    // (user addresses stay below 2^47, pids below 2^22).
    static_assert(alignof(NembrixSHM) >= 8);
    const uint64_t c = uint64_t(sClaimCounter.fetch_add(1, std::memory_order_relaxed) % 8191u) + 1u;
    uint64_t id = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ (uint64_t(uint32_t(getpid())) << 32);
    id ^= (c & 7u) | ((c >> 3) << 54);
    return id != 0 ? id : (uint64_t(1) << 63) | c;
}

const NembrixSHM::Binding* NembrixSHM::liveBinding() const {
    const Binding* b = connected.load(std::memory_order_seq_cst);
    return b && !b->lost.load(std::memory_order_relaxed) ? b : nullptr;
}

PeerSlot* NembrixSHM::ownSlot(const Binding* b) const {
    if (!b) return nullptr;
    PeerSlot* s = registrySlot(b->base, b->slot);
    if (relaxedLoad(s->instanceId) != b->id) {
        // The slot was reclaimed by another instance: never write it again; the next open() attaches
        // afresh.
        b->lost.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    return s;
}

bool NembrixSHM::verifyAttachment() {
    try {
        std::lock_guard<std::mutex> lock(sInitMutex);
        return verifyLocked();
    } catch (...) {
        return isConnected();
    }
}

bool NembrixSHM::verifyLocked() {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    if (!b) return false;
    PeerSlot* s = ownSlot(b);
    if (!s) return false;
    // A slot freed under this handle (reaped while it was quiet) or a segment replaced, removed or cut
    // short under the name: this handle no longer meets the others there.
    dev_t dev = 0, nameDev = 0;
    ino_t ino = 0, nameIno = 0;
    const bool sameSegment = segment.identity(dev, ino) &&
                             ShmFile::identityOf(mSegmentName, nameDev, nameIno) && dev == nameDev &&
                             ino == nameIno && segment.size() == off_t(kRegistryBytes);
    if (relaxedLoad(s->state) != 1 || !sameSegment) {
        b->lost.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool NembrixSHM::upkeep(bool mayAttach) {
    try {
        std::lock_guard<std::mutex> lock(sInitMutex);
        bool attached = false;
        if (!verifyLocked()) {
            if (!mayAttach) return false;
            attached = openLocked();
        }
        LockResult r = LockResult::Busy;
        {
            const ReadScope scope(*this);
            const Binding* b = liveBinding();
            if (!b) return false;
            auto* mutex = registryMutex(b->base);
            r = lockRegistryBounded(mutex, b->base);
            if (r == LockResult::Obtained) {
                reapLocked(b->base, int64_t(std::time(nullptr)));
                unlockRegistry(mutex);
            }
        }
        if (r == LockResult::Damaged) {
            // Replace the segment now (outside the scope: attaching may wait for every scope to close);
            // the others follow when they see the name moved on.
            markDamaged();
            attached = openLocked();
        }
        return attached && isConnected();
    } catch (...) {
        return false;
    }
}

bool NembrixSHM::isConnected() const {
    const ReadScope scope(*this);
    return liveBinding() != nullptr;
}

bool NembrixSHM::isConnected(const ReadScope& /*heldScope*/) const {
    return liveBinding() != nullptr;
}

int NembrixSHM::slotIndex() const {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    return b ? b->slot : -1;
}

uint64_t NembrixSHM::instanceId() const {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    return b ? b->id : 0;
}

uint8_t* NembrixSHM::mapped() const {
    return mappedBase.load(std::memory_order_acquire);
}

void NembrixSHM::setSlotName(const char* name) {
    if (!name) return;
    const ReadScope scope(*this);
    if (PeerSlot* s = ownSlot(liveBinding())) storeSlotName(s, name);
}

uint64_t NembrixSHM::resolveLink(int linkSlot) const {
    if (linkSlot < 1 || linkSlot > kRegistrySlots) return 0;
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    if (!b) return 0;
    const int s = linkSlot - 1;
    if (s == b->slot) return 0;
    PeerSlot* slot = registrySlot(b->base, s);
    if (relaxedLoad(slot->state) != 1) return 0;
    const uint64_t id = relaxedLoad(slot->instanceId);
    return id == b->id ? 0 : id;
}

void NembrixSHM::refreshHeartbeat() {
    const ReadScope scope(*this);
    if (PeerSlot* s = ownSlot(liveBinding())) relaxedStore(s->heartbeat, int64_t(std::time(nullptr)));
}

void NembrixSHM::reapStale() {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    if (!b) return;
    auto* mutex = registryMutex(b->base);
    if (tryLockRegistryOnce(mutex) != LockResult::Obtained) return;
    reapLocked(b->base, int64_t(std::time(nullptr)));
    unlockRegistry(mutex);
}

int64_t NembrixSHM::msUntilNextStale() const {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    if (!b) return -1;
    const int64_t nowMs = wallMs();
    int64_t best = -1;
    for (int i = 0; i < kRegistrySlots; ++i) {
        if (i == b->slot) continue;
        PeerSlot* s = registrySlot(b->base, i);
        if (relaxedLoad(s->state) != 1) continue;
        const int64_t hb = relaxedLoad(s->heartbeat);
        // Stale once time() exceeds heartbeat + 10, i.e. from second heartbeat + 11 on. Heartbeats from
        // far away in either direction are clamped before the arithmetic.
        const int64_t nowSec = nowMs / 1000;
        if (hb > nowSec + 1 || hb < nowSec - 3600) continue;
        const int64_t due = std::max<int64_t>(0, (hb + kStaleSeconds + 1) * 1000 - nowMs);
        if (best < 0 || due < best) best = due;
    }
    return best;
}

int NembrixSHM::listPeers(PeerInfo* out, int max) const {
    const ReadScope scope(*this);
    const Binding* b = liveBinding();
    if (!b) return 0;
    const int64_t now = int64_t(std::time(nullptr));
    int count = 0;
    for (int i = 0; i < kRegistrySlots; ++i) {
        if (i == b->slot) continue;
        PeerSlot* s = registrySlot(b->base, i);
        if (relaxedLoad(s->state) == 0) continue;
        const uint64_t id = relaxedLoad(s->instanceId);
        if (id == 0 || id == b->id) continue;
        if (out && count < max) {
            PeerInfo& p = out[count];
            p.slot = i;
            p.instanceId = id;
            loadSlotName(s, p.name);
            p.heartbeatAgeSec = heartbeatAge(relaxedLoad(s->heartbeat), now);
        }
        ++count;
    }
    return count;
}

} // namespace nx
