// The report of nembrix-peers built from hand-made segment images: every field of a slot is untrusted, so
// damaged slots are reported (never trusted, never a crash), and the live/quiet/moving/level columns follow
// the slot's heartbeat, write position and ring.
#include "tools/peers/PeerReport.h"
#include "peerlink/RegistryLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace nx::peers {
namespace {

// A fixed clock is passed to every report, so a heartbeat's age is its plain difference from it:
// kNow - 14 is 14 s old.
constexpr int64_t kNow = 1'800'000'000;

// A whole registry segment in memory, zero-filled to kRegistryBytes, so every slot starts free
// with an empty name.
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kRegistryBytes, 0);
    Image() {
        // The version and magic make the header read as ready;
        // ANotReadySegmentIsFlaggedButStillListed clears the magic to test the other case.
        registryHeader(bytes.data())->version = kRegistryVersion;
        registryHeader(bytes.data())->magic = kRegistryMagic;
    }
    // Zero-based slot index into the image; the report numbers slots from one, so slot(3) is
    // reported as slot 4.
    PeerSlot* slot(int i) { return registrySlot(bytes.data(), i); }
};

// A healthy slot: in use, heartbeat now, named, owned by a running process.
void fillSlot(PeerSlot* s, uint64_t id, const char* name, uint32_t writePos) {
    // State 1 marks the slot in use; the damage cases show the report accepts only 0 and 1.
    s->state = 1;
    s->instanceId = id;
    // 4242 is the process id that fakeLookup reports as running under the name "reaper".
    s->pid = 4242;
    s->heartbeat = kNow;
    // Copies at most kSlotNameBytes - 1 bytes; the terminator comes from the zero-filled image,
    // not from strncpy.
    std::strncpy(s->name, name, kSlotNameBytes - 1);
    s->writePos = writePos;
}

// Stands in for the process table: 4242 runs, 4343 runs under a name carrying an escape sequence
// and a BEL, and any other id is gone.
ProcessInfo fakeLookup(int32_t pid) {
    if (pid == 4242) return {ProcessState::Running, "reaper"};
    if (pid == 4343) return {ProcessState::Running, "evil\x1b]0;x\x07"};
    return {ProcessState::Gone, ""};
}

// The first image is the earlier read and the second the later one; slots are taken from the
// second, and the first only decides whether the write position moved.
RegistryReport report(Image& first, Image& second) {
    return buildReport("seg", first.bytes.data(), second.bytes.data(), kNow, fakeLookup);
}

TEST(PeerReport, DamagedAndOddSlotsAreReportedNotTrusted) {
    struct Case {
        const char* what;
        void (*damage)(PeerSlot*);
        bool damaged;
        bool live;
        const char* problem; // a word of the expected problem text, or null
        const char* shownName;
    };
    // Every case starts from a healthy, moving slot and changes one field. Damaged slots are never
    // live. A 10 s age is still live and 14 s is not, so the bound is inclusive. A future
    // heartbeat stays live but carries a problem. Names with control bytes or broken UTF-8 are
    // shown with each bad byte as a literal \xNN.
    const Case cases[] = {
        {"healthy", [](PeerSlot*) {}, false, true, nullptr, "Drums"},
        {"state other than 0 and 1", [](PeerSlot* s) { s->state = 7; }, true, false, "state field holds 7",
         "Drums"},
        {"no instance id", [](PeerSlot* s) { s->instanceId = 0; }, true, false, "no instance id", "Drums"},
        {"negative pid", [](PeerSlot* s) { s->pid = -5; }, true, false, "process id -5", "Drums"},
        {"unterminated name", [](PeerSlot* s) { std::memset(s->name, 'A', kSlotNameBytes); }, true, false,
         "not terminated", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"terminal escape in name", [](PeerSlot* s) { std::strcpy(s->name, "x\x1b[2Jy"); }, true, false,
         "not text", "x\\x1b[2Jy"},
        {"invalid UTF-8 in name", [](PeerSlot* s) { std::strcpy(s->name, "a\xc3(b\xff"); }, true, false,
         "not text", "a\\xc3(b\\xff"},
        {"UTF-8 name", [](PeerSlot* s) { std::strcpy(s->name, "Gitarre \xc3\xbc \xe2\x99\xab"); }, false,
         true, nullptr, "Gitarre \xc3\xbc \xe2\x99\xab"},
        {"heartbeat 14 s old", [](PeerSlot* s) { s->heartbeat = kNow - 14; }, false, false, nullptr, "Drums"},
        {"heartbeat exactly 10 s old", [](PeerSlot* s) { s->heartbeat = kNow - 10; }, false, true, nullptr,
         "Drums"},
        {"heartbeat at the dawn of time",
         [](PeerSlot* s) { s->heartbeat = std::numeric_limits<int64_t>::min(); }, false, false, nullptr,
         "Drums"},
        {"heartbeat far in the future",
         [](PeerSlot* s) { s->heartbeat = std::numeric_limits<int64_t>::max(); }, false, true,
         "in the future", "Drums"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image a, b;
        fillSlot(a.slot(3), 77, "Drums", 1000);
        fillSlot(b.slot(3), 77, "Drums", 1512);
        // Only the later read is damaged, which is the image the report takes the slot's fields
        // from.
        c.damage(b.slot(3));
        const RegistryReport r = report(a, b);
        // One slot in use whatever the damage, so a damaged slot is still listed.
        ASSERT_EQ(r.slots.size(), 1u);
        const SlotReport& s = r.slots[0];
        EXPECT_EQ(s.slot, 4);
        EXPECT_EQ(s.damaged, c.damaged);
        EXPECT_EQ(s.live, c.live);
        EXPECT_EQ(s.name, c.shownName);
        if (c.problem) {
            ASSERT_FALSE(s.problems.empty());
            EXPECT_NE(s.problems[0].find(c.problem), std::string::npos) << s.problems[0];
        } else {
            // gtest builds the message only on failure, when problems is non-empty, so problems[0]
            // exists there.
            EXPECT_TRUE(s.problems.empty()) << s.problems[0];
        }
        // Every slot falls in exactly one of the three counts; a damaged slot is not also counted
        // quiet.
        EXPECT_EQ(r.live + r.quiet + r.damaged, 1);
        // Nothing of the slot reaches the terminal raw, and the JSON stays one line.
        const std::string text = formatText(r), json = formatJson(r);
        // Escapes in names become text in both formats, and the JSON output carries no newline at
        // all, not even a trailing one.
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(json.find('\x1b'), std::string::npos);
        EXPECT_EQ(json.find('\n'), std::string::npos);
    }
}

TEST(PeerReport, HeartbeatAgesAreCappedAndFutureOnesCountAsNow) {
    Image a, b;
    // Image a stays empty, so these slots were free at the first read and neither moves.
    fillSlot(b.slot(0), 1, "old", 0);
    b.slot(0)->heartbeat = std::numeric_limits<int64_t>::min();
    fillSlot(b.slot(1), 2, "ahead", 0);
    b.slot(1)->heartbeat = kNow + 30;
    const RegistryReport r = report(a, b);
    ASSERT_EQ(r.slots.size(), 2u);
    // kNow minus INT64_MIN does not fit in int64, so the report caps the age at INT32_MAX instead
    // of letting it wrap negative.
    EXPECT_EQ(r.slots[0].heartbeatAgeSec, std::numeric_limits<int32_t>::max());
    // A heartbeat ahead of now counts as age 0 and its lead is reported apart: kNow + 30 gives
    // ahead 30.
    EXPECT_EQ(r.slots[1].heartbeatAgeSec, 0);
    EXPECT_EQ(r.slots[1].heartbeatAheadSec, 30);
    EXPECT_TRUE(r.slots[1].live);
}

TEST(PeerReport, MovingMeansTheWritePositionAdvancedUnderTheSameOwner) {
    struct Case {
        const char* what;
        uint32_t before, after;
        uint64_t idBefore;
        uint32_t stateBefore;
        bool moving;
    };
    // Moving needs the same instanceId in both reads, the slot in use at the first read and a
    // forward step. The wrap case steps from 0xFFFFFF00 to 0x100, which is 0x200 = 512 modulo
    // 2^32, so it moves; 5000 back to 1000 is 4294963296 modulo 2^32 and still counts as not
    // moving.
    const Case cases[] = {
        {"advanced one block", 1000, 1512, 9, 1, true},
        {"advanced across the 2^32 wrap", 0xFFFFFF00u, 0x100u, 9, 1, true},
        {"unchanged", 1000, 1000, 9, 1, false},
        {"went backwards", 5000, 1000, 9, 1, false},
        {"slot claimed by another instance in between", 1000, 1512, 8, 1, false},
        {"slot was free at the first read", 0, 512, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image a, b;
        fillSlot(a.slot(5), c.idBefore, "x", c.before);
        // Set after fillSlot, which always writes state 1.
        a.slot(5)->state = c.stateBefore;
        // The later read always holds instance 9, so idBefore 8 means another instance took the
        // slot between the reads.
        fillSlot(b.slot(5), 9, "x", c.after);
        const RegistryReport r = report(a, b);
        ASSERT_EQ(r.slots.size(), 1u);
        EXPECT_EQ(r.slots[0].moving, c.moving);
    }
}

TEST(PeerReport, LevelIsMeasuredOverTheMostRecentSamplesOfTheRing) {
    // A 0.5 sine over the window before writePos, placed across the ring's end; older samples are loud
    // noise that must not count.
    const uint32_t writePos = 3u * kRingSamples + 1000u;
    Image a, b;
    // The earlier read is 512 samples behind under the same id, so the slot is also moving.
    fillSlot(a.slot(2), 3, "sine", writePos - 512);
    fillSlot(b.slot(2), 3, "sine", writePos);
    // Loud 0.99 everywhere first, so a single sample read from outside the window would push the
    // peak above 0.5 and fail the test.
    for (int k = 0; k < kRingSamples; ++k) b.slot(2)->ring[k] = 0.99f;
    // Positions are masked with kRingMask, so absolute positions wrap into the ring; the sine has
    // a 64-sample period and reaches its peak 0.5 at k = 16 of each period.
    for (int k = 0; k < kLevelWindow; ++k)
        b.slot(2)->ring[(writePos - kLevelWindow + uint32_t(k)) & kRingMask] =
            0.5f * float(std::sin(2.0 * M_PI * k / 64.0));
    const SlotReport s = report(a, b).slots.at(0);
    EXPECT_EQ(s.levelSamples, kLevelWindow);
    // A sine of amplitude 0.5 has RMS 0.5/sqrt(2) = 0.354, which is -9.03 dBFS; its peak 0.5 is
    // -6.02 dBFS.
    EXPECT_NEAR(s.rmsDbfs, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(s.peakDbfs, 20.0 * std::log10(0.5), 0.01);
}

TEST(PeerReport, LevelEdgeCases) {
    struct Case {
        const char* what;
        uint32_t writePos;
        float fill;    // every ring sample
        float special; // written at the newest sample
        int samples;   // expected levelSamples
        int nonFinite;
        const char* shown; // in the text table
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // With only 100 samples written just those 100 are measured; a constant 0.25 gives
    // 20*log10(0.25) = -12.04, shown as -12.0 dBFS. A NaN or an infinity at the newest sample is
    // left out of the level and counted apart, so the rest of the window still reads -12.0 dBFS.
    const Case cases[] = {
        {"nothing written yet", 0, 0.0f, 0.0f, 0, 0, "no audio yet"},
        {"only 100 samples written", 100, 0.25f, 0.25f, 100, 0, "-12.0 dBFS"},
        {"digital silence", 50000, 0.0f, 0.0f, kLevelWindow, 0, "silent"},
        {"a NaN among the samples", 50000, 0.25f, nan, kLevelWindow - 1, 1, "-12.0 dBFS"},
        {"an infinity among the samples", 50000, 0.25f, inf, kLevelWindow - 1, 1, "-12.0 dBFS"},
        {"nothing but NaN", 50000, nan, nan, 0, kLevelWindow, "no finite samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image a, b;
        fillSlot(a.slot(0), 3, "x", c.writePos);
        fillSlot(b.slot(0), 3, "x", c.writePos);
        for (int k = 0; k < kRingSamples; ++k) b.slot(0)->ring[k] = c.fill;
        // The newest sample sits just before writePos; for writePos 0 the unsigned index wraps to
        // kRingMask, a place nothing has written.
        b.slot(0)->ring[(c.writePos - 1) & kRingMask] = c.special;
        const RegistryReport r = report(a, b);
        const SlotReport& s = r.slots.at(0);
        EXPECT_EQ(s.levelSamples, c.samples);
        EXPECT_EQ(s.nonFiniteSamples, c.nonFinite);
        EXPECT_NE(formatText(r).find(c.shown), std::string::npos) << formatText(r);
        const std::string json = formatJson(r);
        // JSON has no literals for NaN or infinity, so non-finite values must never be printed as
        // numbers.
        EXPECT_EQ(json.find("nan"), std::string::npos) << json;
        EXPECT_EQ(json.find("inf"), std::string::npos) << json;
    }
}

TEST(PeerReport, SummaryCountsLiveQuietAndDamagedSlots) {
    struct Case {
        std::vector<int64_t> heartbeatAges; // one slot each; -1 = a damaged slot
        const char* summary;
    };
    // Ages of 10 s or less are live. Quiet durations are spelled out: 75 s is "1 min 15 s",
    // 5*3600+120 = 18120 s is "5 h 2 min" and 3*86400 s is "3 d". A damaged slot is counted apart
    // from live and quiet.
    const Case cases[] = {
        {{}, "no instances (no slot in use)"},
        {{0}, "1 instance, 1 live"},
        {{0, 2, 5, 14}, "4 instances, 3 live, 1 quiet for 14 s"},
        {{14, 75}, "2 instances, 0 live, 2 quiet for 14 s and 1 min 15 s"},
        {{11, 3600 * 5 + 120, 86400 * 3}, "3 instances, 0 live, 3 quiet for 11 s, 5 h 2 min and 3 d"},
        {{0, -1}, "2 instances, 1 live, 1 damaged"},
    };
    for (const Case& c : cases) {
        Image a, b;
        for (size_t i = 0; i < c.heartbeatAges.size(); ++i) {
            // Ids start at 10, so none is 0, which would make the slot damaged.
            fillSlot(b.slot(int(i)), 10 + i, "x", 0);
            if (c.heartbeatAges[i] < 0)
                b.slot(int(i))->state = 3;
            else
                b.slot(int(i))->heartbeat = kNow - c.heartbeatAges[i];
        }
        const RegistryReport r = report(a, b);
        EXPECT_EQ(summaryLine(r), c.summary);
        // The text output carries the same summary line.
        EXPECT_NE(formatText(r).find(c.summary), std::string::npos);
    }
}

TEST(PeerReport, ProcessColumnAndJsonFields) {
    Image a, b;
    // The name holds double quotes and a backslash, so the JSON check below sees both escaped.
    fillSlot(a.slot(0), 0x1234, "Lead \"vox\" \\ 1", 100);
    fillSlot(b.slot(0), 0x1234, "Lead \"vox\" \\ 1", 612);
    // pid 777 is unknown to fakeLookup, so this owner counts as gone.
    fillSlot(b.slot(1), 0x99, "gone", 0);
    b.slot(1)->pid = 777;
    fillSlot(b.slot(2), 0x98, "hostile process name", 0);
    b.slot(2)->pid = 4343;
    const RegistryReport r = report(a, b);
    const std::string text = formatText(r);
    EXPECT_NE(text.find("reaper"), std::string::npos);
    EXPECT_NE(text.find("(not running)"), std::string::npos);
    // The process name is shown with its escape and its BEL written out as \x1b and \x07.
    EXPECT_NE(text.find("evil\\x1b]0;x\\x07"), std::string::npos) << text;
    const std::string json = formatJson(r);
    // Each quote and backslash gets a backslash of its own in JSON.
    EXPECT_NE(json.find("\"name\":\"Lead \\\"vox\\\" \\\\ 1\""), std::string::npos) << json;
    // Instance ids come out as a quoted string of 16 hex digits, not as a JSON number.
    EXPECT_NE(json.find("\"instanceId\":\"0x0000000000001234\""), std::string::npos);
    // A gone process has a null name next to a state string.
    EXPECT_NE(json.find("\"process\":null,\"processState\":\"not running\""), std::string::npos) << json;
    // Slot 0 went from 100 to 612 under the same id.
    EXPECT_NE(json.find("\"moving\":true"), std::string::npos);
    EXPECT_EQ(json.find('\x07'), std::string::npos);
}

TEST(PeerReport, ANotReadySegmentIsFlaggedButStillListed) {
    Image a, b;
    // Only the later read loses its magic, and that alone clears ready.
    registryHeader(b.bytes.data())->magic = 0;
    fillSlot(b.slot(0), 1, "x", 0);
    const RegistryReport r = report(a, b);
    EXPECT_FALSE(r.ready);
    // The slot is still listed, so an unready segment is flagged, not hidden.
    EXPECT_EQ(r.slots.size(), 1u);
    EXPECT_NE(formatText(r).find("ready marker is not set"), std::string::npos);
    EXPECT_NE(formatJson(r).find("\"ready\":false"), std::string::npos);
}

// Whole segments of random bytes (slots forced in use half the time): the report holds together and
// nothing raw reaches the output. Run under the sanitizers with the unit tests.
TEST(PeerReport, RandomSegmentsNeverBreakTheReport) {
    // A fixed seed, so each run sees the same 50 segments.
    uint32_t x = 0x9E3779B9u;
    // A xorshift generator: each call shifts and xors the state three times and returns the new
    // state.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 50; ++round) {
        Image a, b;
        // Both reads are random, so ids, pids, names, heartbeats and ring samples take any bit
        // pattern.
        for (auto* img : {&a, &b})
            for (size_t k = 0; k < kRegistryBytes; k += 4) {
                const uint32_t v = next();
                std::memcpy(img->bytes.data() + k, &v, 4);
            }
        // Random state words are rarely exactly 1, so half the slots are forced in use to get
        // slots into the report.
        for (int i = 0; i < kRegistrySlots; ++i)
            if (next() & 1) b.slot(i)->state = 1;
        const RegistryReport r = report(a, b);
        // Every listed slot lands in exactly one count.
        EXPECT_EQ(size_t(r.live + r.quiet + r.damaged), r.slots.size());
        const std::string text = formatText(r), json = formatJson(r);
        // JSON may hold no control byte at all; text may hold only newlines.
        for (const char c : json) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << json;
        for (const char c : text) ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << text;
        for (const SlotReport& s : r.slots) {
            // Ages never go negative, even for random heartbeats, and measured plus non-finite
            // samples never exceed the window.
            EXPECT_GE(s.heartbeatAgeSec, 0);
            EXPECT_LE(s.levelSamples + s.nonFiniteSamples, kLevelWindow);
        }
    }
}

} // namespace
} // namespace nx::peers
