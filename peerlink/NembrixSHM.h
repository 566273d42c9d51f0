// Per-instance handle on the machine-wide shared-memory peer registry: creates or opens the segment,
// claims and releases one slot, notices when it lost its slot or its segment and attaches afresh, and
// (in the audio callback) publishes the own dry mono and gathers the heard peers. open(), upkeep() and
// the destructor run on host threads or the plug-in's upkeep thread; publish() and gather() on the audio
// thread (lock-free, no allocation); refreshHeartbeat() and reapStale() on the editor's UI thread.
#pragma once

#include "peerlink/RegistryLayout.h"
#include "peerlink/ShmFile.h"

#include <atomic>
#include <cstdint>

namespace nx {

class NembrixSHM {
public:
    // Longest accepted segment name (characters, without the leading slash POSIX adds).
    static constexpr int kMaxSegmentName = 200;

    // The segment name is resolved at every open(): NEMBRIX_REGISTRY when it holds a valid name,
    // otherwise "nembrix_dry_registry_v2".
    NembrixSHM();
    // A fixed segment name, used instead of the environment (tests, tools). An invalid name makes every
    // open() fail.
    explicit NembrixSHM(const char* segmentName);
    ~NembrixSHM();
    NembrixSHM(const NembrixSHM&) = delete;
    NembrixSHM& operator=(const NembrixSHM&) = delete;

    // Marks a stretch in which a thread uses what an attachment published (the audio callback around
    // gather() and publish()). While any scope is open, open() recycles no earlier attachment. Lock-free:
    // two atomic operations.
    class ReadScope {
    public:
        explicit ReadScope(const NembrixSHM& h) : mH(h) {
            mH.readers.fetch_add(1, std::memory_order_seq_cst);
        }
        ~ReadScope() { mH.readers.fetch_sub(1, std::memory_order_release); }
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        const NembrixSHM& mH;
    };

    // Create or attach, claim a slot. Afterwards isConnected() says whether it worked. A handle that has
    // lost its slot or segment attaches afresh (a new slot, a new id).
    void open();
    // Checks that the own slot still carries this handle's id and that the segment name still names the
    // mapped object (same device and inode, full size). When not, the handle counts as lost: isConnected()
    // turns false and the next open() attaches afresh. Returns isConnected(). Not the audio thread.
    bool verifyAttachment();
    // The plug-in's periodic upkeep (its own thread, while it processes): verify the attachment, attach
    // afresh when lost or never attached, then free every stale slot. A damaged lock makes the segment
    // replaced. mayAttach false: verify and reap only (a bypassed instance does not take a slot it would
    // not feed). Returns true when this call attached the handle (the caller then names its new slot).
    bool upkeep(bool mayAttach = true);
    // Removes a dead segment (no fresh slot, never finished, or the wrong size). Called by open().
    void forceCleanIfStale();

    // Acquire load: when true, mapped(), slotIndex() and instanceId() are valid.
    bool isConnected() const;
    // isConnected() for a caller that holds a ReadScope of this handle already (the audio callback).
    bool isConnected(const ReadScope& heldScope) const;
    int slotIndex() const;
    uint64_t instanceId() const;
    // Start of the mapping (the header), or null. Stays valid until the destructor.
    uint8_t* mapped() const;

    // Copies at most 39 characters of name into the own slot's name (NUL in the 40th byte); only while
    // the slot is still this handle's own. No lock.
    void setSlotName(const char* name);

    // publish() and gather() run inside a ReadScope whenever open() or upkeep() may run on another
    // thread meanwhile (the plug-in's audio callback opens one around both).

    // Audio thread: writes n mono samples into the own ring, advances writePos, refreshes the heartbeat.
    // n == 0 refreshes only the heartbeat. Does nothing unless connected and the slot is still its own.
    void publish(const float* mono, int n);

    // Audio thread: adds the most recent min(n, 8192) samples of every heard peer into peerSum (which
    // the caller has filled with n zeros). linkSlot 0 = every unmuted live peer; otherwise only the peer
    // whose id is linkedPeerId. mutedPeerIds: 16 entries, 0 = empty.
    void gather(float* peerSum, int n, int linkSlot, uint64_t linkedPeerId,
                const std::atomic<uint64_t>* mutedPeerIds);

    // The instance id of the peer in registry slot (linkSlot - 1), or 0 (own slot, free slot, not mapped,
    // linkSlot outside 1..16).
    uint64_t resolveLink(int linkSlot) const;

    // Editor upkeep: refresh the own heartbeat; try the lock once and free every stale slot (heartbeat
    // more than 10 s old).
    void refreshHeartbeat();
    void reapStale();

    // Milliseconds until the next active slot other than the own turns stale (its heartbeat more than
    // 10 s old), at least 0; -1 when none will. Lets the upkeep wake when a reap is due. No lock.
    int64_t msUntilNextStale() const;

    // One peer as the editor lists it. name is always NUL-terminated by the reader.
    struct PeerInfo {
        int slot = -1;
        uint64_t instanceId = 0;
        char name[kSlotNameBytes] = {};
        // Seconds since the peer's last heartbeat; 0 for a heartbeat in the future.
        int64_t heartbeatAgeSec = 0;
    };
    // While connected: the other active slots (state not 0, id neither 0 nor the own), in slot order,
    // without looking at the heartbeat. Fills at most max entries of out (out may be null to count);
    // returns how many peers there are (up to 16). Read-only, no lock; any thread.
    int listPeers(PeerInfo* out, int max) const;

    // The segment name the last open() used (empty before the first open()).
    const char* segmentName() const { return mSegmentName; }

    // 1 to 200 characters of [A-Za-z0-9_.-], not starting with '.'.
    static bool isValidSegmentName(const char* name);
    // The name open() would use now: a valid NEMBRIX_REGISTRY, else the default.
    static const char* segmentNameFromEnvironment();
    // Unlinks a registry segment and its guard file by name (tools that own a private registry, tests).
    // Processes that still map it keep their mapping. False when the name is invalid or nothing existed.
    static bool removeSegment(const char* name);

private:
    // What an attachment published: immutable once visible, kept until the destructor so that a thread
    // that loaded it may finish its block after the handle was lost or attached afresh.
    struct Binding {
        uint8_t* base = nullptr;
        int32_t slot = -1;
        uint64_t id = 0;
        mutable std::atomic<bool> lost{false};
    };
    static constexpr int kMaxBindings = 64;
    static constexpr int kMaxRetiredRegions = 8;
    enum class Claim { Claimed, Failed, Damaged };

    bool openLocked();
    bool attachSegment(bool guarded);
    bool createSegment();
    bool openExistingSegment();
    bool adoptSegment(ShmFile& seg, bool fresh);
    void cleanStaleUnguarded();
    Claim claimSlot(uint8_t* base);
    bool verifyLocked();
    // Notes the mapped segment as damaged (its lock unusable): the next open() removes it.
    void markDamaged();
    bool awaitNoReaders() const;
    Binding* allocBinding();
    bool retireRegion();
    // Frees every active slot whose heartbeat is more than kStaleSeconds old; the caller holds the lock.
    static int reapLocked(uint8_t* base, int64_t now);
    const Binding* liveBinding() const;
    // Relaxed check that the bound slot still carries this handle's id; marks the handle lost if not.
    PeerSlot* ownSlot(const Binding* b) const;
    uint64_t makeInstanceId();

    // Registry handle, per the registry's description (segment, mapping, connection state).
    ShmFile segment;
    ShmMapping region;
    std::atomic<const Binding*> connected{nullptr};
    std::atomic<uint8_t*> mappedBase{nullptr};
    mutable std::atomic<int> readers{0}; // open ReadScopes

    // Earlier mappings of a replaced segment, unmapped once no ReadScope can still use them (or by the
    // destructor).
    ShmMapping retired[kMaxRetiredRegions];
    int retiredCount = 0;
    Binding bindings[kMaxBindings];
    int bindingCount = 0;

    bool explicitName = false;
    char mSegmentName[kMaxSegmentName + 1] = {};

    // Stall memory of the audio thread: per slot, the id and writePos last seen and how many own samples
    // have been gathered since that writePos last moved.
    uint64_t stallId[kRegistrySlots] = {};
    uint32_t stallPos[kRegistrySlots] = {};
    uint32_t stallIdle[kRegistrySlots] = {};
    // Publishing memory of the audio thread: how many of the latest samples the attachment (mapping,
    // slot, id) wrote into its ring were +0.0, at most kRingSamples. Once the whole ring holds +0.0,
    // further silence only moves writePos.
    const uint8_t* zeroRunBase = nullptr;
    int32_t zeroRunSlot = -1;
    uint64_t zeroRunId = 0;
    uint32_t zeroRun = 0;
};

} // namespace nx
