// The audio exchange through the registry: publishing the own dry mono into the own slot's ring and
// gathering the heard peers' most recent audio. Audio thread only: no lock, no allocation, and one
// time() per call. Everything read from other slots is untrusted.
#include "peerlink/NembrixSHM.h"

#include "peerlink/SlotAccess.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <ctime>
#include <limits>

namespace nx {

namespace {

// A peer sample beyond +-64 (about +36 dBFS) is no audio any instance publishes; clamping keeps a
// corrupt slot from driving the sum towards infinity. Non-finite samples count as 0.
constexpr float kPeerSampleLimit = 64.0f;

// A slot whose writePos has not moved while the reader gathered more than this many of its own samples
// has stalled; its last block is not repeated.
constexpr uint32_t kStallSamples = kRingSamples;

// sum[k] += x[k] limited to +-kPeerSampleLimit, non-finite samples as 0 (written without branches, so
// that it runs several samples at once: eight where the CPU has AVX2, the same sums either way).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(NX_SANITIZER_BUILD)
__attribute__((target_clones("avx2", "default")))
#endif
void addLimited(float* __restrict sum, const float* __restrict x, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        const float finite = std::fabs(x[k]) < std::numeric_limits<float>::infinity() ? x[k] : 0.0f;
        sum[k] += std::min(std::max(finite, -kPeerSampleLimit), kPeerSampleLimit);
    }
}

constexpr uint32_t kGatherPiece = 256;

// Whether every sample is +0.0, bit for bit (-0.0 and everything else are not). In runs of 64 samples, so
// that each run vectorises and sound stops the look after its first run.
bool allPlusZero(const float* x, int n) {
    constexpr int kRun = 64;
    int k = 0;
    for (; k + kRun <= n; k += kRun) {
        uint32_t bits = 0;
        for (int j = 0; j < kRun; ++j) bits |= std::bit_cast<uint32_t>(x[k + j]);
        if (bits != 0) return false;
    }
    uint32_t bits = 0;
    for (; k < n; ++k) bits |= std::bit_cast<uint32_t>(x[k]);
    return bits == 0;
}
// How many of the n ring samples from `at` on (wrapping) are +0.0 before the first other one, looked at
// eight samples at a time: a run with any other bit pattern ends the count at the start of that run.
uint32_t leadingPlusZeros(const float* ring, uint32_t at, uint32_t n) {
    constexpr uint32_t kRun = 8;
    uint32_t k = 0;
    // Up to the ring's end first, then from its start: no index needs wrapping inside a run.
    for (const uint32_t untilWrap = std::min<uint32_t>(n, uint32_t(kRingSamples) - at); k + kRun <= untilWrap;
         k += kRun) {
        const float* run = ring + at + k;
        uint32_t bits = 0;
        for (uint32_t j = 0; j < kRun; ++j) bits |= std::bit_cast<uint32_t>(relaxedLoad(run[j]));
        if (bits != 0) return k;
    }
    for (; k + kRun <= n; k += kRun) {
        uint32_t bits = 0;
        for (uint32_t j = 0; j < kRun; ++j)
            bits |= std::bit_cast<uint32_t>(relaxedLoad(ring[(at + k + j) & kRingMask]));
        if (bits != 0) return k;
    }
    return k;
}

} // namespace

void NembrixSHM::publish(const float* mono, int n) {
    const Binding* b = liveBinding();
    PeerSlot* s = ownSlot(b);
    if (!s) return;
    if (mono && n > 0) {
        const uint32_t p = relaxedLoad(s->writePos);
        // Only the last kRingSamples samples of a longer block can survive in the ring.
        const int first = n > kRingSamples ? n - kRingSamples : 0;
        const bool silent = allPlusZero(mono + first, n - first);
        if (b->base != zeroRunBase || b->slot != zeroRunSlot || b->id != zeroRunId) {
            // Another attachment: nothing is known of its ring.
            zeroRunBase = b->base;
            zeroRunSlot = b->slot;
            zeroRunId = b->id;
            zeroRun = 0;
        }
        if (!silent || zeroRun < uint32_t(kRingSamples))
            for (int k = first; k < n; ++k) relaxedStore(s->ring[(p + uint32_t(k)) & kRingMask], mono[k]);
        zeroRun = silent ? std::min<uint32_t>(uint32_t(kRingSamples), zeroRun + uint32_t(n - first)) : 0;
        relaxedStore(s->writePos, p + uint32_t(n));
    }
    relaxedStore(s->heartbeat, int64_t(std::time(nullptr)));
}

void NembrixSHM::gather(float* peerSum, int n, int linkSlot, uint64_t linkedPeerId,
                        const std::atomic<uint64_t>* mutedPeerIds) {
    if (!peerSum || n <= 0) return;
    const Binding* b = liveBinding();
    if (!b) return;
    const uint32_t m = uint32_t(std::min(n, kRingSamples));
    const int64_t now = int64_t(std::time(nullptr));
    const bool linked = linkSlot != 0;
    const uint64_t target = linked ? linkedPeerId : 0;

    uint64_t muted[kRegistrySlots] = {};
    if (mutedPeerIds && !linked)
        for (int j = 0; j < kRegistrySlots; ++j) muted[j] = mutedPeerIds[j].load(std::memory_order_relaxed);

    for (int i = 0; i < kRegistrySlots; ++i) {
        if (i == b->slot) continue;
        PeerSlot* s = registrySlot(b->base, i);
        if (relaxedLoad(s->state) == 0) continue;
        const uint64_t id = relaxedLoad(s->instanceId);
        if (id == 0 || id == b->id) continue;
        // Live while heartbeat >= now - 10; the untrusted value is never subtracted from.
        if (relaxedLoad(s->heartbeat) < now - kStaleSeconds) continue;
        const uint32_t w = relaxedLoad(s->writePos);

        // Stall memory, kept for every live slot whether heard or not, so that unmuting a stalled peer
        // does not replay it.
        if (id != stallId[i] || w != stallPos[i]) {
            stallId[i] = id;
            stallPos[i] = w;
            stallIdle[i] = 0;
        }
        const bool stalled = stallIdle[i] > kStallSamples;
        stallIdle[i] = std::min<uint32_t>(stallIdle[i], 0x40000000u) + uint32_t(n);
        if (stalled) continue;

        if (linked) {
            if (id != target) continue;
        } else if (std::find(muted, muted + kRegistrySlots, id) != muted + kRegistrySlots) {
            continue;
        }
        // A run of +0.0 adds nothing (the sum never holds -0.0: it starts at +0.0, and a sum of zeros
        // of opposite signs is +0.0), so the samples up to the first other one are only looked at. A
        // silent peer costs one pass of loads; a sounding one stops the look within a few samples.
        uint32_t at = (w - m) & kRingMask;
        const uint32_t skipped = leadingPlusZeros(s->ring, at, m);
        at = (at + skipped) & kRingMask;
        for (uint32_t done = skipped; done < m;) {
            const uint32_t len = std::min<uint32_t>(kGatherPiece, m - done);
            float piece[kGatherPiece];
            const uint32_t first = std::min<uint32_t>(len, uint32_t(kRingSamples) - at);
            for (uint32_t k = 0; k < first; ++k) piece[k] = relaxedLoad(s->ring[at + k]);
            for (uint32_t k = first; k < len; ++k) piece[k] = relaxedLoad(s->ring[k - first]);
            addLimited(peerSum + done, piece, len);
            at = (at + len) & kRingMask;
            done += len;
        }
    }
}

} // namespace nx
