// A session heals itself without any editor: slots of dead instances are freed by newcomers and by the
// processing instances' own upkeep, and an instance that lost its slot or its segment (quiet, bypassed,
// or locked out while every slot was taken) attaches again once it processes. Real helper processes on
// segments of their own; heartbeats are aged by writing them, as the passing of time would.
#include "peerlink/NembrixSHM.h"
#include "plugin/Nembrix.h"
#include "plugin/NembrixParams.h"
#include "tests/peerlink/PeerPattern.h"
#include "tests/peerlink/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef NX_PLUGIN_PEER_PATH
#error "NX_PLUGIN_PEER_PATH must name the plug-in helper executable"
#endif

namespace nx {
namespace {

using test::PeerProcess;
using test::RawSegment;
using test::ScopedSegmentName;
using Clock = std::chrono::steady_clock;

int64_t now() {
    return int64_t(std::time(nullptr));
}

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class RegistryEnv {
public:
    explicit RegistryEnv(const char* name) { setenv("NEMBRIX_REGISTRY", name, 1); }
    ~RegistryEnv() { unsetenv("NEMBRIX_REGISTRY"); }
};

// "state" of nx_plugin_peer.
struct PluginState {
    bool connected = false;
    int slot = -1;
    uint64_t id = 0;
    std::string name;
};
PluginState pluginState(PeerProcess& p) {
    PluginState s;
    const std::string r = p.command("state");
    int c = 0, n = 0;
    if (std::sscanf(r.c_str(), "ok %d %d %" SCNu64 " %n", &c, &s.slot, &s.id, &n) >= 3) {
        s.connected = c != 0;
        s.name = r.substr(size_t(n));
    }
    return s;
}

// Polls cond every 50 ms for at most timeoutS seconds; returns the seconds it took, or -1.
double waitFor(const std::function<bool()>& cond, double timeoutS) {
    const auto t0 = Clock::now();
    while (secondsSince(t0) < timeoutS) {
        if (cond()) return secondsSince(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond() ? secondsSince(t0) : -1.0;
}

std::unique_ptr<Nembrix> makePrepared(int mode) {
    auto p = std::make_unique<Nembrix>();
    p->SetSampleRate(44100.0);
    p->SetBlockSize(512);
    p->SetChannelsConnected(2, 2);
    p->OnReset();
    p->GetParam(kParamMode)->Set(mode);
    p->OnParamChange(kParamMode);
    return p;
}

// Runs p as a host's audio thread does (a 512-sample tone block every 11.6 ms) until cond holds or
// timeoutS passes; returns the seconds it took, or -1.
double processUntil(Nembrix& p, const std::function<bool()>& cond, double timeoutS) {
    std::vector<double> l(512), r(512), ol(512), orr(512);
    double* ins[2] = {l.data(), r.data()};
    double* outs[2] = {ol.data(), orr.data()};
    long t = 0;
    const auto t0 = Clock::now();
    auto next = t0;
    while (secondsSince(t0) < timeoutS) {
        for (int k = 0; k < 512; ++k, ++t) l[size_t(k)] = r[size_t(k)] = test::toneSample(0.5, t);
        p.ProcessBlock(ins, outs, 512);
        if (cond()) return secondsSince(t0);
        next += std::chrono::microseconds(11610);
        std::this_thread::sleep_until(next);
    }
    return -1.0;
}

// Whether any active slot of the segment now under name carries id.
bool segmentHolds(const char* name, uint64_t id) {
    RawSegment raw(name);
    if (!raw.ok() || id == 0) return false;
    for (int i = 0; i < kRegistrySlots; ++i)
        if (raw.slot(i)->state == 1 && raw.slot(i)->instanceId == id) return true;
    return false;
}

double peak(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, double(std::fabs(x)));
    return m;
}

TEST(RegistrySelfHealing, NewcomerFreesDeadSlotsBeforeGivingUp) {
    ScopedSegmentName seg("heal_full");
    NembrixSHM live(seg.c_str());
    live.open();
    ASSERT_EQ(live.slotIndex(), 0);
    // Fifteen instances in four host processes, all killed (a crashing scanner, hosts killed by the user).
    std::vector<std::unique_ptr<PeerProcess>> hosts;
    for (int p = 0; p < 4; ++p) {
        hosts.push_back(std::make_unique<PeerProcess>(seg.c_str()));
        for (int h = 0; h < (p < 3 ? 4 : 3); ++h) ASSERT_TRUE(hosts.back()->open(h).connected);
    }
    for (auto& h : hosts) h->killHard();
    RawSegment raw(seg.c_str());
    ASSERT_TRUE(raw.ok());
    const int64_t t = now();
    for (int i = 1; i < kRegistrySlots; ++i) {
        ASSERT_EQ(raw.slot(i)->state, 1u);
        raw.slot(i)->heartbeat = t - 11; // no sign of life for more than 10 s
    }
    raw.slot(0)->heartbeat = t; // the live one stays

    PeerProcess newcomer(seg.c_str());
    const auto a = newcomer.open();
    ASSERT_TRUE(a.connected) << "16 dead slots lock every newcomer out";
    EXPECT_EQ(a.slot, 1);
    EXPECT_EQ(raw.slot(0)->state, 1u);
    EXPECT_EQ(raw.slot(0)->instanceId, live.instanceId());
    for (int i = 2; i < kRegistrySlots; ++i) EXPECT_EQ(raw.slot(i)->state, 0u) << i;
}

TEST(RegistrySelfHealing, ProcessingInstanceFreesADeadPeersSlotWithinTwelveSecondsWithoutAnEditor) {
    ScopedSegmentName seg("heal_upkeep");
    PeerProcess host(seg.c_str(), NX_PLUGIN_PEER_PATH);
    ASSERT_EQ(host.command("make 0").rfind("ok 1 ", 0), 0u);
    ASSERT_EQ(host.command("play 0.3 0.3"), "ok");
    PeerProcess victim(seg.c_str());
    const auto v = victim.open();
    ASSERT_TRUE(v.connected);
    ASSERT_EQ(victim.command("0 play"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    victim.killHard();
    const auto killed = Clock::now();

    RawSegment raw(seg.c_str());
    ASSERT_TRUE(raw.ok());
    const double freedAfter = waitFor([&] { return raw.slot(v.slot)->state == 0; }, 15.0);
    ASSERT_GE(freedAfter, 0.0) << "the dead peer's slot was never freed";
    const double sinceKill = secondsSince(killed);
    RecordProperty("dead_slot_freed_after_s", std::to_string(sinceKill));
    EXPECT_LE(sinceKill, 12.0);
    EXPECT_GE(sinceKill, 9.0) << "freed before its heartbeat was 10 s old";
    EXPECT_TRUE(pluginState(host).connected);
}

TEST(RegistrySelfHealing, QuietInstanceWhoseSlotWasReclaimedAttachesAgainWhenItProcesses) {
    ScopedSegmentName seg("heal_quiet");
    RegistryEnv env(seg.c_str());
    auto quiet = makePrepared(1);
    ASSERT_TRUE(quiet->shm.isConnected());
    const int oldSlot = quiet->shm.slotIndex();
    const uint64_t oldId = quiet->shm.instanceId();
    RawSegment raw(seg.c_str());
    ASSERT_TRUE(raw.ok());
    // Activated, then not processing for more than 5 s: a newcomer of the same process takes its slot.
    raw.slot(oldSlot)->heartbeat = now() - 6;
    auto newcomer = makePrepared(0);
    ASSERT_EQ(newcomer->shm.slotIndex(), oldSlot);

    // It processes again: within about 2 s it has a slot of its own again, and its audio is heard.
    const double took = processUntil(
        *quiet,
        [&] {
            return quiet->shm.isConnected() && quiet->shm.instanceId() != oldId &&
                   segmentHolds(seg.c_str(), quiet->shm.instanceId());
        },
        5.0);
    ASSERT_GE(took, 0.0) << "the quiet instance never attached again";
    RecordProperty("reattached_after_s", std::to_string(took));
    EXPECT_LE(took, 3.0);
    EXPECT_NE(quiet->shm.slotIndex(), oldSlot);
    EXPECT_EQ(raw.slot(oldSlot)->instanceId, newcomer->shm.instanceId()) << "the newcomer keeps its slot";
    processUntil(
        *quiet, [] { return false; }, 0.1);
    NembrixSHM probe(seg.c_str());
    probe.open();
    std::vector<float> sum(512, 0.0f);
    probe.gather(sum.data(), 512, quiet->shm.slotIndex() + 1, quiet->shm.instanceId(), nullptr);
    EXPECT_GT(peak(sum), 0.4) << "publishing resumed in the new slot";
}

TEST(RegistrySelfHealing, InstanceLeftOnAReplacedSegmentMovesToTheNewOne) {
    ScopedSegmentName seg("heal_replaced");
    RegistryEnv env(seg.c_str());
    auto a = makePrepared(1);
    ASSERT_TRUE(a->shm.isConnected());
    const uint64_t inodeBefore = test::segmentInode(seg.c_str());
    {
        // Every instance quiet for 10 s (transport stopped): a newcomer elsewhere replaces the segment.
        RawSegment raw(seg.c_str());
        raw.slot(a->shm.slotIndex())->heartbeat = now() - 11;
    }
    PeerProcess newcomer(seg.c_str());
    const auto n = newcomer.open();
    ASSERT_TRUE(n.connected);
    ASSERT_NE(test::segmentInode(seg.c_str()), inodeBefore);
    ASSERT_EQ(n.slot, 0);

    const double took = processUntil(
        *a, [&] { return a->shm.isConnected() && segmentHolds(seg.c_str(), a->shm.instanceId()); }, 5.0);
    ASSERT_GE(took, 0.0) << "the instance stayed on the unlinked segment";
    RecordProperty("moved_after_s", std::to_string(took));
    EXPECT_LE(took, 3.0);
    processUntil(
        *a, [] { return false; }, 0.1);
    // The two meet again: the newcomer hears the instance's tone.
    const std::vector<float> heard = newcomer.gather(0, 512);
    ASSERT_EQ(heard.size(), 512u);
    EXPECT_GT(peak(heard), 0.4);
}

TEST(RegistrySelfHealing, BypassedPeerReapedByAnEditorComesBackWhenUnbypassed) {
    ScopedSegmentName seg("heal_bypass");
    PeerProcess host(seg.c_str(), NX_PLUGIN_PEER_PATH);
    ASSERT_EQ(host.command("make 1"), "ok 1 0");
    ASSERT_EQ(host.command("play 0.5 0.5"), "ok");
    ASSERT_EQ(host.command("bypass 1"), "ok");
    const PluginState before = pluginState(host);
    ASSERT_TRUE(before.connected);

    // Bypassed for more than 10 s while an editor elsewhere is open: that editor's upkeep reaps it.
    NembrixSHM editor(seg.c_str());
    editor.open();
    ASSERT_TRUE(editor.isConnected());
    RawSegment raw(seg.c_str());
    ASSERT_TRUE(raw.ok());
    raw.slot(before.slot)->heartbeat = now() - 11;
    editor.refreshHeartbeat();
    editor.reapStale();
    ASSERT_EQ(raw.slot(before.slot)->state, 0u);

    // Still bypassed: it takes no slot it would not feed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(pluginState(host).connected);
    EXPECT_EQ(editor.listPeers(nullptr, 0), 0);

    ASSERT_EQ(host.command("bypass 0"), "ok");
    const double took = waitFor([&] { return pluginState(host).connected; }, 5.0);
    ASSERT_GE(took, 0.0) << "the un-bypassed instance never came back";
    EXPECT_LE(took, 3.0);
    const PluginState after = pluginState(host);
    EXPECT_NE(after.id, before.id);
    NembrixSHM::PeerInfo peers[kRegistrySlots];
    ASSERT_EQ(editor.listPeers(peers, kRegistrySlots), 1);
    EXPECT_EQ(peers[0].instanceId, after.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<float> sum(512, 0.0f);
    editor.gather(sum.data(), 512, 0, 0, nullptr);
    EXPECT_GT(peak(sum), 0.4) << "its audio is heard again";
}

// Another program cuts the segment short under the instances that map it: none of them dies of SIGBUS,
// and the processing one moves to a new, whole segment.
TEST(RegistrySelfHealing, SegmentCutShortUnderItsMappersKillsNobody) {
    for (const off_t size : {off_t(0), off_t(kRegistryBytes / 2)}) {
        SCOPED_TRACE(size);
        ScopedSegmentName seg("heal_truncated");
        PeerProcess host(seg.c_str(), NX_PLUGIN_PEER_PATH);
        ASSERT_EQ(host.command("make 1"), "ok 1 0");
        ASSERT_EQ(host.command("play 0.5 0.5"), "ok");
        PeerProcess raw(seg.c_str()); // a handle without upkeep, publishing and reading
        ASSERT_TRUE(raw.open().connected);
        ASSERT_EQ(raw.command("0 play"), "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t inodeBefore = test::segmentInode(seg.c_str());
        ASSERT_EQ(truncate(("/dev/shm/" + std::string(seg.c_str())).c_str(), size), 0);

        const double took = waitFor(
            [&] {
                const PluginState s = pluginState(host);
                return s.connected && test::segmentInode(seg.c_str()) != inodeBefore &&
                       segmentHolds(seg.c_str(), s.id);
            },
            5.0);
        EXPECT_GE(took, 0.0) << "the processing instance did not move to a new segment";
        EXPECT_LE(took, 3.0);
        RecordProperty("moved_after_truncation_s", std::to_string(took));
        EXPECT_FALSE(raw.gather(0, 64).empty()) << "the handle's process died";
        EXPECT_EQ(raw.command("stop"), "ok");
        // It attaches afresh on its next open, to the new segment.
        const auto again = raw.open();
        EXPECT_TRUE(again.connected);
        EXPECT_EQ(host.command("stop"), "ok");
    }
}

TEST(RegistrySelfHealing, InstanceLockedOutJoinsAsSoonAsASlotFrees) {
    ScopedSegmentName seg("heal_late");
    std::vector<std::unique_ptr<NembrixSHM>> live;
    for (int i = 0; i < kRegistrySlots; ++i) {
        live.push_back(std::make_unique<NembrixSHM>(seg.c_str()));
        live.back()->open();
        ASSERT_TRUE(live.back()->isConnected());
    }
    PeerProcess late(seg.c_str(), NX_PLUGIN_PEER_PATH);
    ASSERT_EQ(late.command("make 0"), "ok 0 -1");
    ASSERT_EQ(late.command("play 0.2 0.2"), "ok");
    // A 17th instance runs unattached while 16 live ones hold the slots, retries included.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(pluginState(late).connected);

    live[7].reset();
    const double took = waitFor([&] { return pluginState(late).connected; }, 5.0);
    ASSERT_GE(took, 0.0) << "it waited for a host reset";
    RecordProperty("joined_after_s", std::to_string(took));
    EXPECT_LE(took, 2.5);
    EXPECT_EQ(pluginState(late).slot, 7);
}

} // namespace
} // namespace nx
