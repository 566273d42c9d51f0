// What hosts and their validators expect of the built deliverables beyond the basics: the VST3 host
// bypass kept across a reload, silence reported only where it is exact, automation applied at its sample
// (every point of a queue, bypass included), parameter groups, and the bundle's moduleinfo.json.
#include "tests/formats/FormatTestSupport.h"

#include "host/Vst3Host.h"
#include "tests/formats/HookCounters.h"
#include "tests/formats/JsonValue.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vsttypes.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace nx::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kModeId = 9, kDryWetId = 6, kXId = 0, kYId = 1, kBypassId = 12;

host::Vst3Host& vst3(host::PluginHost& h) {
    return static_cast<host::Vst3Host&>(h);
}

bool activateDouble(host::PluginHost& h, int maxBlock, bool offline = false) {
    host::ProcessSetup s;
    s.maxBlock = maxBlock;
    s.doublePrecision = true;
    s.offline = offline;
    return h.activate(s);
}

// One stereo block of n frames from in (starting at frame `from`) into out (same frames); the output
// starts as NaN so that untouched samples show.
bool runBlock(host::PluginHost& h, const std::vector<double>& l, const std::vector<double>& r,
              std::vector<double>& ol, std::vector<double>& orr, size_t from, int n) {
    // Output vectors are sized to the input only when they are shorter, so consecutive calls with
    // increasing `from` fill one continuous render and keep the samples of earlier blocks.
    if (ol.size() < l.size()) ol.assign(l.size(), kNaN);
    if (orr.size() < r.size()) orr.assign(r.size(), kNaN);
    // Both sides are offset by `from`. The tests use n = 0 for a call that carries queued
    // parameter changes with no audio frames.
    const double* ip[2] = {l.data() + from, r.data() + from};
    double* op[2] = {ol.data() + from, orr.data() + from};
    return h.process(ip, op, n);
}

// Compares representations, not values: -0.0 and 0.0 differ here although they compare equal as
// doubles, and a NaN left in the output never matches the value expected from a finite input.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// First frame in [begin, end) where out differs from want(in) bit for bit, or -1.
template <typename F>
long firstMismatch(const std::vector<double>& in, const std::vector<double>& out, size_t begin, size_t end,
                   F want) {
    // Stops at the first differing frame, so a failure names where the wrong span begins. For
    // example, a bypass applied late shows as frame 1324 in the bypass test instead of a count of
    // bad samples.
    for (size_t k = begin; k < end; ++k)
        if (!sameBits(out[k], want(in[k]))) return long(k);
    return -1;
}

// Expected output in SEND mode: the input rounded through single precision and widened back. For
// example, 0.1 becomes 0.100000001490116...
double asFloat(double x) {
    return double(float(x));
}
// Expected output when the host bypass or the plug-in's own Bypass passes the input through
// unchanged.
double exact(double x) {
    return x;
}

// ---- 1. The VST3 host bypass across a save and reload ---------------------------------------------------

enum class SetBy { Controller, ProcessBlock, ZeroSampleProcess };
// Labels each SetBy for the SCOPED_TRACE of the reload test.
const char* setByName(SetBy b) {
    return b == SetBy::Controller ? "controller" : b == SetBy::ProcessBlock ? "process" : "0-sample process";
}

// Sets the host bypass the way a host does: through the controller, as a point inside a process block,
// or as a change carried by a 0-sample process call.
void setHostBypassBy(host::PluginHost& h, SetBy by, bool on) {
    auto& v = vst3(h);
    const int i = v.bypassParamIndex();
    // An ASSERT failure in this void helper returns only from the helper, and the calling test
    // goes on with its checks.
    ASSERT_GE(i, 0);
    // The blocks run here only carry the change; their silent input and their output are
    // discarded.
    std::vector<double> l(512, 0.0), r(512, 0.0), ol, orr;
    switch (by) {
    case SetBy::Controller:
        ASSERT_TRUE(h.setParam(i, on ? 1.0 : 0.0));
        break;
    case SetBy::ProcessBlock:
        // The point falls at frame 100 of a 512-frame block, so the change lands mid-block and is
        // in effect by the block's end.
        ASSERT_TRUE(h.automate(i, on ? 1.0 : 0.0, 100));
        ASSERT_TRUE(runBlock(h, l, r, ol, orr, 0, 512));
        break;
    case SetBy::ZeroSampleProcess:
        // Offset 0, paired with the 0-frame call below.
        ASSERT_TRUE(h.automate(i, on ? 1.0 : 0.0, 0));
        ASSERT_TRUE(runBlock(h, l, r, ol, orr, 0, 0));
        break;
    }
}

// Covers 3 ways of setting × 2 flag values × 2 restore orders = 12 runs, each with a fresh saving
// instance and a fresh loading instance.
TEST(Vst3HostBypassReload, FlagSurvivesSaveAndRestoreInEitherCallOrder) {
    using Order = host::Vst3Host::StateOrder;
    for (SetBy by : {SetBy::Controller, SetBy::ProcessBlock, SetBy::ZeroSampleProcess})
        for (bool on : {false, true})
            for (Order order : {Order::ComponentFirst, Order::ControllerFirst}) {
                SCOPED_TRACE(std::string(setByName(by)) + (on ? ", flag 1" : ", flag 0") +
                             (order == Order::ComponentFirst ? ", component first" : ", controller first"));
                // Instance a is destroyed at the end of the inner scope, before b opens, so only
                // the saved bytes link the two.
                std::vector<uint8_t> saved;
                {
                    auto a = openInstance(Format::Vst3);
                    ASSERT_TRUE(a);
                    // SEND mode: processing rounds to single precision, the host bypass copies exactly.
                    ASSERT_TRUE(a->setParam(indexOfParam(*a, kModeId), 1));
                    ASSERT_TRUE(activateDouble(*a, 512));
                    // Flag 0 is set over a bypass that was on.
                    if (!on) setHostBypassBy(*a, SetBy::Controller, true);
                    setHostBypassBy(*a, by, on);
                    EXPECT_EQ(a->paramValue(vst3(*a).bypassParamIndex()), on ? 1.0 : 0.0);
                    ASSERT_TRUE(a->saveState(saved));
                }
                // The saved state is the plug-in chunk of kChunkBytes followed by a 4-byte flag,
                // which readU32 reads at offset kChunkBytes.
                ASSERT_EQ(saved.size(), kChunkBytes + 4);
                EXPECT_EQ(readU32(saved, kChunkBytes), on ? 1u : 0u) << "the flag after the chunk";

                auto b = openInstance(Format::Vst3);
                ASSERT_TRUE(b);
                auto& vb = vst3(*b);
                // The restored value replaces whatever the fresh instance had (set on its controller only,
                // so that no queued change reaches its processor after the restore).
                if (!on) {
                    ASSERT_EQ(vb.controller()->setParamNormalized(
                                  vb.params()[size_t(vb.bypassParamIndex())].id, 1.0),
                              Steinberg::kResultOk);
                    // The controller reports 1 before the restore, so a 0 after loadState proves
                    // the load overwrote it.
                    ASSERT_EQ(b->paramValue(vb.bypassParamIndex()), 1.0);
                }
                // Selects which side loadState restores first; every check below must hold for
                // both orders.
                vb.setStateOrder(order);
                ASSERT_TRUE(b->loadState(saved));
                EXPECT_EQ(b->paramValue(vb.bypassParamIndex()), on ? 1.0 : 0.0);
                // The host bypass and the plug-in's own Bypass parameter are separate, and
                // restoring the flag must leave the latter at 0.
                EXPECT_EQ(b->paramValue(indexOfParam(*b, kBypassId)), 0.0) << "the plug-in's own Bypass";

                ASSERT_TRUE(activateDouble(*b, 512));
                const auto l = noise(512, 5), r = noise(512, 6);
                std::vector<double> ol, orr;
                ASSERT_TRUE(runBlock(*b, l, r, ol, orr, 0, 512));
                // Bypass on returns the input exactly, while SEND processing rounds every sample
                // to float. The audio therefore shows what the processor really does, not just
                // what the controller reports.
                EXPECT_EQ(firstMismatch(l, ol, 0, 512, on ? exact : asFloat), -1);
                EXPECT_EQ(firstMismatch(r, orr, 0, 512, on ? exact : asFloat), -1);
                std::vector<uint8_t> again;
                ASSERT_TRUE(b->saveState(again));
                // Saving right after the restore reproduces the same bytes, flag included.
                EXPECT_EQ(again, saved) << "the restored instance saves the same state";
            }
}

// The bypass ends on only for the case whose 4-byte tail reads as 1. The chunk alone, a tail read
// as 7 and a 2-byte tail all still load and leave it off.
TEST(Vst3HostBypassReload, StreamWithoutAValidFlagLeavesTheBypassOff) {
    std::vector<uint8_t> chunk;
    {
        auto a = openInstance(Format::Vst3);
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->saveState(chunk));
    }
    // Keeps only the chunk, so each case appends its own tail.
    chunk.resize(kChunkBytes);
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        bool loads;
        double bypass;
    };
    const Case cases[] = {
        {"chunk alone (older saves)", {}, true, 0.0},
        {"flag 1", {1, 0, 0, 0}, true, 1.0},
        {"a value that is no flag", {7, 0, 0, 0}, true, 0.0},
        {"a cut flag", {1, 0}, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = openInstance(Format::Vst3);
        ASSERT_TRUE(b);
        auto& vb = vst3(*b);
        // Each fresh instance starts with the host bypass on through its controller, so a case
        // expecting 0.0 shows that the load switched it off.
        ASSERT_EQ(vb.controller()->setParamNormalized(vb.params()[size_t(vb.bypassParamIndex())].id, 1.0),
                  Steinberg::kResultOk);
        std::vector<uint8_t> stream = chunk;
        stream.insert(stream.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(b->loadState(stream), c.loads);
        EXPECT_EQ(b->paramValue(vb.bypassParamIndex()), c.bypass);
    }
    // A truncated chunk fails and never turns the bypass on from bytes inside the chunk.
    auto b = openInstance(Format::Vst3);
    ASSERT_TRUE(b);
    // Only the first 200 bytes of the chunk, with no flag after them.
    std::vector<uint8_t> cut(chunk.begin(), chunk.begin() + 200);
    EXPECT_FALSE(b->loadState(cut));
    EXPECT_EQ(b->paramValue(vst3(*b).bypassParamIndex()), 0.0);
}

// ---- 2. Silence flags -----------------------------------------------------------------------------------

class Silence : public ::testing::TestWithParam<Format> {};

// The mask has bit 0 for the left channel and bit 1 for the right. A bit is set only when every
// sample of that channel is +0.0, so both zero gives 3, left zero gives 1 and right zero gives 2.
TEST_P(Silence, OutputFlaggedSilentOnlyWhenEveryChannelSampleIsExactlyZero) {
    for (bool dbl : {false, true}) {
        SCOPED_TRACE(dbl ? "f64" : "f32");
        auto h = openInstance(GetParam());
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->setParam(indexOfParam(*h, kBypassId), 1)); // output = input, bit for bit
        host::ProcessSetup s;
        s.doublePrecision = dbl;
        ASSERT_TRUE(h->activate(s));
        // Whatever the field held before the block, the plug-in writes it.
        h->setOutputSilencePreset(~uint64_t(0));

        const auto n = noise(256, 3);
        // -0.0 equals 0.0 in a double comparison but has its sign bit set. A check using == would
        // call it silent, so the case expects mask 0.
        const std::vector<double> zero(256, 0.0), negZero(256, -0.0);
        std::vector<double> tiny = zero;
        tiny[255] = 1e-30; // far below anything audible, but not zero
        struct Case {
            const char* what;
            const std::vector<double>* l;
            const std::vector<double>* r;
            uint64_t mask;
        };
        // In "one tiny sample", 1e-30 sits only in left frame 255 and stays nonzero after rounding
        // to float in the f32 run. The left bit stays clear and the mask is 2.
        const Case cases[] = {
            {"both channels zero", &zero, &zero, 3},
            {"left zero", &zero, &n, 1},
            {"right zero", &n, &zero, 2},
            {"signal", &n, &n, 0},
            {"negative zero is not bit-exact silence", &negZero, &negZero, 0},
            {"one tiny sample at the end", &tiny, &zero, 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<double> ol, orr;
            // The cases run one after another on the same instance, and the mask is read after
            // each block.
            ASSERT_TRUE(runBlock(*h, *c.l, *c.r, ol, orr, 0, 256));
            EXPECT_EQ(h->lastOutputSilenceMask(), c.mask);
        }
    }
}

// formatParamName gives each instantiation a readable name.
INSTANTIATE_TEST_SUITE_P(Formats, Silence, ::testing::Values(Format::Clap, Format::Vst3), formatParamName);

// ---- 3. Automation at its sample -------------------------------------------------------------------------

struct BypassCase {
    Format format;
    bool hostBypass; // the VST3 host-bypass parameter instead of the plug-in's own Bypass
};

class BypassAtItsSample : public ::testing::TestWithParam<BypassCase> {};

// Three buffers of noise are prepared. The first block runs plain, the second carries two bypass
// points and is checked in three spans.
TEST_P(BypassAtItsSample, SwitchesOnAndOffInsideOneBlock) {
    auto h = openInstance(GetParam().format);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->setParam(indexOfParam(*h, kModeId), 1)); // SEND: processed output is float-rounded
    ASSERT_TRUE(activateDouble(*h, 1024));
    const int bypass = GetParam().hostBypass ? vst3(*h).bypassParamIndex() : indexOfParam(*h, kBypassId);
    ASSERT_GE(bypass, 0);
    const auto l = noise(1024 * 3, 41), r = noise(1024 * 3, 42);
    std::vector<double> ol, orr;
    // A plain first block, so the automated block is not the first one processed.
    ASSERT_TRUE(runBlock(*h, l, r, ol, orr, 0, 1024));

    // Two points of one parameter in one block, queued out of order: the host sorts them.
    ASSERT_TRUE(h->automate(bypass, 0, 700));
    ASSERT_TRUE(h->automate(bypass, 1, 300));
    ASSERT_TRUE(runBlock(*h, l, r, ol, orr, 1024, 1024));
    for (const auto* ch : {&l, &r}) {
        const auto& out = ch == &l ? ol : orr;
        // Spans in absolute frames: 1024..1323 processed, 1324..1723 bypassed and exact,
        // 1724..2047 processed again.
        EXPECT_EQ(firstMismatch(*ch, out, 1024, 1024 + 300, asFloat), -1) << "before the first point";
        EXPECT_EQ(firstMismatch(*ch, out, 1024 + 300, 1024 + 700, exact), -1) << "bypassed from its sample";
        EXPECT_EQ(firstMismatch(*ch, out, 1024 + 700, 2048, asFloat), -1) << "processing from its sample";
    }
    // The later point (value 0 at offset 700) is the one that remains.
    EXPECT_EQ(h->paramValue(bypass), 0.0) << "the last point holds after the block";
}

INSTANTIATE_TEST_SUITE_P(Formats, BypassAtItsSample,
                         ::testing::Values(BypassCase{Format::Clap, false}, BypassCase{Format::Vst3, false},
                                           BypassCase{Format::Vst3, true}),
                         [](const ::testing::TestParamInfo<BypassCase>& info) {
                             // The suffix tells apart the two VST3 cases, which share a format
                             // name.
                             return std::string(formatName(info.param.format)) +
                                    (info.param.hostBypass ? "_HostBypass" : "_PluginBypass");
                         });

// The engine through automation: a block whose points fall inside it sounds exactly like the same audio
// sent as host blocks cut where the values change, with the changes at the start of each cut block.
// Offline, one instance alive at a time: the output depends on the input and the automation alone.
struct Point {
    int paramId;
    double value;
    // Frame inside the automated block, 0..1023.
    int offset;
};
struct AutomationCase {
    const char* name;
    std::vector<Point> points; // sent inside one 1024-frame block
    std::vector<int> cutsAt;   // the reference's host-block boundaries inside that block
    std::vector<Point> atCuts; // the reference's changes: offset = the cut they start (0 = block start)
};

// The rules these cases encode: points at 0 need no cut, and points closer than 16 samples apply
// at the earlier one (400, 405, 410 all at 400). A point in the last 16 samples moves to 1024 − 16
// = 1008.
const AutomationCase kAutomationCases[] = {
    {"changes at offset 0 stay one piece",
     {{kModeId, 1, 0}, {kXId, 0.9, 0}},
     {},
     {{kModeId, 1, 0}, {kXId, 0.9, 0}}},
    {"points inside the block",
     {{kModeId, 1, 256}, {kXId, 0.1, 700}, {kModeId, 0, 900}},
     {256, 700, 900},
     {{kModeId, 1, 256}, {kXId, 0.1, 700}, {kModeId, 0, 900}}},
    {"points closer than 16 samples apply at the earlier one",
     {{kDryWetId, 0.2, 400}, {kModeId, 1, 405}, {kYId, 0.8, 410}},
     {400},
     {{kDryWetId, 0.2, 400}, {kModeId, 1, 400}, {kYId, 0.8, 400}}},
    {"a point in the last 16 samples applies 16 before the end",
     {{kBypassId, 1, 1020}},
     {1008},
     {{kBypassId, 1, 1008}}},
};

// Renders 12 blocks of 1024 frames, with automation only in block 8 (frames 8192..9215). It
// returns left and right, or an empty result if the instance fails to open. With reference set,
// block 8 goes out as cut host blocks.
std::vector<std::vector<double>> renderWithAutomation(Format f, const AutomationCase& c, bool reference) {
    constexpr int kBlock = 1024, kBlocks = 12, kAutomatedBlock = 8;
    auto h = openInstance(f);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(h);
    if (!h) return {};
    EXPECT_TRUE(activateDouble(*h, kBlock, true));
    // A pitched tone with a little noise: the engine tracks it and adds its layers.
    std::vector<double> l = noise(kBlock * kBlocks, 7, 0.05), r = noise(kBlock * kBlocks, 8, 0.05);
    for (size_t k = 0; k < l.size(); ++k) {
        // The phase advances 2π·220/44100 per frame, one cycle about every 200.45 frames, at
        // amplitude 0.5 added to both channels.
        const double tone = 0.5 * std::sin(2.0 * M_PI * 220.0 * double(k) / 44100.0);
        l[k] += tone;
        r[k] += tone;
    }
    std::vector<double> ol, orr;
    for (int b = 0; b < kBlocks; ++b) {
        const size_t from = size_t(b) * kBlock;
        // Every other block is sent whole in both renders, so the two renders can differ only from
        // block 8 on.
        if (b != kAutomatedBlock) {
            EXPECT_TRUE(runBlock(*h, l, r, ol, orr, from, kBlock));
            continue;
        }
        if (!reference) {
            // All points are queued at their own offsets into the one 1024-frame call.
            for (const Point& p : c.points)
                EXPECT_TRUE(h->automate(indexOfParam(*h, uint32_t(p.paramId)), p.value, p.offset));
            EXPECT_TRUE(runBlock(*h, l, r, ol, orr, from, kBlock));
            continue;
        }
        // Reference: host blocks from cut to cut, each carrying its changes at offset 0. Changes at the
        // block start come through a 0-sample call, so the block itself carries none.
        std::vector<int> starts = {0};
        starts.insert(starts.end(), c.cutsAt.begin(), c.cutsAt.end());
        for (size_t s = 0; s < starts.size(); ++s) {
            const int start = starts[s], end = s + 1 < starts.size() ? starts[s + 1] : kBlock;
            for (const Point& p : c.atCuts) {
                // Only changes whose offset equals this start are queued. In the 16-sample case
                // all three have offset 400 and go with the second sub-block.
                if (p.offset == start) {
                    EXPECT_TRUE(h->automate(indexOfParam(*h, uint32_t(p.paramId)), p.value, 0));
                }
            }
            // The first sub-block is always preceded by a 0-frame call. It carries the changes at
            // 0, or nothing when a case has none there.
            if (start == 0) {
                EXPECT_TRUE(runBlock(*h, l, r, ol, orr, from, 0));
            }
            EXPECT_TRUE(runBlock(*h, l, r, ol, orr, from + size_t(start), end - start));
        }
    }
    // Both vectors span all 12 blocks, since runBlock sized them on the first call.
    return {ol, orr};
}

class AutomationAtItsSample : public ::testing::TestWithParam<Format> {};

// Each case is rendered both ways and compared bit for bit over the whole render. A third render
// without automation confirms the automation changed the sound.
TEST_P(AutomationAtItsSample, EqualsHostBlocksCutAtTheChanges) {
    for (const AutomationCase& c : kAutomationCases) {
        SCOPED_TRACE(c.name);
        const auto got = renderWithAutomation(GetParam(), c, false);
        const auto want = renderWithAutomation(GetParam(), c, true);
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(want.size(), 2u);
        for (size_t ch = 0; ch < 2; ++ch) {
            long first = -1;
            // Scans every frame; frames before block 8 must match as well.
            for (size_t k = 0; k < got[ch].size() && first < 0; ++k)
                if (!sameBits(got[ch][k], want[ch][k])) first = long(k);
            // Prints both values at the first differing frame, or 0 when there is none.
            EXPECT_EQ(first, -1) << "channel " << ch << ": got " << (first >= 0 ? got[ch][size_t(first)] : 0)
                                 << ", want " << (first >= 0 ? want[ch][size_t(first)] : 0);
        }
        // The automation did change the sound (the comparison is not between two unchanged renders).
        const AutomationCase none{"none", {}, {}, {}};
        const auto plain = renderWithAutomation(GetParam(), none, false);
        ASSERT_EQ(plain.size(), 2u);
        // Only the left channel is compared against the unautomated render.
        EXPECT_NE(plain[0], got[0]);
    }
}

// Runs 60 counted blocks on a separate thread, each with 48 Dry/Wet and X points plus bypass
// points. Only the process call sits inside the counted span.
TEST_P(AutomationAtItsSample, AudioThreadNeitherAllocatesNorLocksWithManyPoints) {
    auto h = openInstance(GetParam());
    ASSERT_TRUE(h);
    ASSERT_TRUE(activateDouble(*h, 1024));
    const auto l = noise(1024, 12), r = noise(1024, 13);
    std::vector<double> ol(1024), orr(1024);
    const int dryWet = indexOfParam(*h, kDryWetId), x = indexOfParam(*h, kXId),
              bypass = indexOfParam(*h, kBypassId);
    HookCounts total;
    bool ok = true;
    std::thread audio([&] {
        ok = runBlock(*h, l, r, ol, orr, 0, 1024); // the first block may finish preparation
        for (int block = 0; block < 60 && ok; ++block) {
            // Queued on this thread outside the counted span (the host's queue takes a lock).
            for (int p = 0; p < 24; ++p) {
                // Dry/Wet cycles through 0, 0.25, 0.5, 0.75 and 1. Offsets reach 23·40 + 6 = 926,
                // and X offsets reach 23·43 = 989, all inside the 1024-frame block.
                h->automate(dryWet, (p % 5) / 4.0, p * 40 + block % 7);
                h->automate(x, (p % 3) / 2.0, p * 43);
            }
            // The plug-in's Bypass goes on at 500 in odd blocks and off at 800 in every block, so
            // two points of one parameter share each block.
            h->automate(bypass, block % 2, 500);
            h->automate(bypass, 0, 800);
            // The VST3 host bypass is set at 200: on every third block and off in the others.
            if (GetParam() == Format::Vst3) h->automate(vst3(*h).bypassParamIndex(), block % 3 == 0, 200);
            beginCounting();
            // Every fourth call has 0 frames, so its queued points all have offsets beyond its
            // length.
            ok = runBlock(*h, l, r, ol, orr, 0, block % 4 == 0 ? 0 : 1024);
            // Counts from beginCounting to here, summed over all 60 blocks.
            const HookCounts c = endCounting();
            total.allocations += c.allocations;
            total.locks += c.locks;
        }
    });
    audio.join();
    // A failed block ends the loop early and fails here, before the counts are judged.
    ASSERT_TRUE(ok);
    EXPECT_EQ(total.allocations, 0u);
    EXPECT_EQ(total.locks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, AutomationAtItsSample, ::testing::Values(Format::Clap, Format::Vst3),
                         formatParamName);

// ---- 5. Parameter groups ---------------------------------------------------------------------------------

class ParameterGroups : public ::testing::TestWithParam<Format> {};

// Ids 13 through 21 (nine parameters) must be in "Advanced"; every other entry has an empty group.
TEST_P(ParameterGroups, AdvancedParametersInTheirGroupTheRestInTheRoot) {
    auto h = openInstance(GetParam());
    ASSERT_TRUE(h);
    const auto& ps = h->params();
    ASSERT_GE(ps.size(), 23u);
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(ps[i].name);
        // Entries flagged isBypass are excused from the rule that the id equals the index, and
        // they never count as advanced.
        if (!ps[i].isBypass) {
            EXPECT_EQ(ps[i].id, uint32_t(i)) << "ids and order unchanged";
        }
        // For example, id 12, the plug-in's Bypass, is outside 13..21 and so stays in the root.
        const bool advanced = !ps[i].isBypass && ps[i].id >= 13 && ps[i].id <= 21;
        EXPECT_EQ(ps[i].group, advanced ? "Advanced" : "");
    }
    if (GetParam() == Format::Vst3) {
        // Exactly two VST3 units: the root with no parent, and "Advanced" as its child with an id
        // of its own.
        const auto& units = vst3(*h).units();
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].id, Steinberg::Vst::kRootUnitId);
        EXPECT_EQ(units[0].parentId, Steinberg::Vst::kNoParentUnitId);
        EXPECT_EQ(units[1].name, "Advanced");
        EXPECT_EQ(units[1].parentId, Steinberg::Vst::kRootUnitId);
        EXPECT_NE(units[1].id, Steinberg::Vst::kRootUnitId);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ParameterGroups, ::testing::Values(Format::Clap, Format::Vst3),
                         formatParamName);

// ---- 4. moduleinfo.json
// ------------------------------------------------------------------------------------

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string, which the test asserts against.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Writes the 16 class-id bytes in order as 32 uppercase hex digits, two per byte; for example,
// byte 0x0d becomes "0D".
std::string cidText(const Steinberg::TUID cid) {
    std::string out;
    char byte[3];
    for (int i = 0; i < 16; ++i) {
        // A buffer of 3 holds the two digits and the terminating null.
        std::snprintf(byte, sizeof byte, "%02X", unsigned(uint8_t(cid[i])));
        out += byte;
    }
    return out;
}

// Every field of the bundle's moduleinfo.json must equal what the factory loaded from the same
// bundle reports.
TEST(Vst3ModuleInfo, BundleFileSaysWhatTheLoadedFactoryReports) {
    using namespace Steinberg;
    const std::string path = std::string(NX_VST3_PATH) + "/Contents/Resources/moduleinfo.json";
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    std::string err;
    const auto doc = parseJson(text, &err);
    ASSERT_TRUE(doc) << err;

    std::string loadErr;
    auto m = host::Vst3Module::open(NX_VST3_PATH, &loadErr);
    ASSERT_TRUE(m) << loadErr;
    PFactoryInfo fi{};
    ASSERT_EQ(m->factory()->getFactoryInfo(&fi), kResultOk);
    IPluginFactory2* f2 = nullptr;
    ASSERT_EQ(m->factory()->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&f2)), kResultOk);
    PClassInfo2 ci{};
    ASSERT_EQ(f2->getClassInfo2(0, &ci), kResultOk);
    const int32 classes = f2->countClasses();
    f2->release();

    auto str = [](const JsonValue* v) {
        return v && v->kind == JsonValue::Kind::String ? v->text : "<missing>";
    };
    // Vector equality: exactly these four keys, in this order as keys() returns them.
    EXPECT_EQ(doc->keys(), (std::vector<std::string>{"Name", "Version", "Factory Info", "Classes"}));
    EXPECT_EQ(str(doc->find("Name")), ci.name);
    EXPECT_EQ(str(doc->find("Version")), ci.version);

    const JsonValue* factory = doc->find("Factory Info");
    ASSERT_TRUE(factory);
    EXPECT_EQ(str(factory->find("Vendor")), fi.vendor);
    EXPECT_EQ(str(factory->find("URL")), fi.url);
    EXPECT_EQ(str(factory->find("E-Mail")), fi.email);
    const JsonValue* flags = factory->find("Flags");
    ASSERT_TRUE(flags);
    struct Flag {
        const char* key;
        int32 bit;
    };
    // Each flag must be a JSON boolean that matches its bit in the factory's flags.
    for (const Flag& flag : {Flag{"Unicode", PFactoryInfo::kUnicode},
                             Flag{"Classes Discardable", PFactoryInfo::kClassesDiscardable},
                             Flag{"Component Non Discardable", PFactoryInfo::kComponentNonDiscardable}}) {
        const JsonValue* v = flags->find(flag.key);
        ASSERT_TRUE(v && v->kind == JsonValue::Kind::Bool) << flag.key;
        EXPECT_EQ(v->boolean, (fi.flags & flag.bit) != 0) << flag.key;
    }

    const JsonValue* list = doc->find("Classes");
    ASSERT_TRUE(list && list->kind == JsonValue::Kind::Array);
    // The number of entries must equal countClasses; only the first class is checked field by
    // field.
    ASSERT_EQ(int32(list->items.size()), classes);
    const JsonValue& c = list->items[0];
    EXPECT_EQ(str(c.find("CID")), cidText(ci.cid));
    EXPECT_EQ(str(c.find("Category")), ci.category);
    EXPECT_EQ(str(c.find("Category")), "Audio Module Class");
    EXPECT_EQ(str(c.find("Name")), ci.name);
    EXPECT_EQ(str(c.find("Vendor")), ci.vendor);
    EXPECT_EQ(str(c.find("Version")), ci.version);
    EXPECT_EQ(str(c.find("SDKVersion")), ci.sdkVersion);
    EXPECT_EQ(str(c.find("SDKVersion")), kVstVersionString) << "the SDK the interfaces come from";
    const JsonValue* subs = c.find("Sub Categories");
    ASSERT_TRUE(subs && subs->kind == JsonValue::Kind::Array);
    std::string joined;
    // Joins the array with "|"; for example, ["Fx", "Modulation"] gives "Fx|Modulation", the form
    // subCategories uses.
    for (const JsonValue& s : subs->items) joined += (joined.empty() ? "" : "|") + str(&s);
    EXPECT_EQ(joined, ci.subCategories);
    const JsonValue* classFlags = c.find("Class Flags");
    ASSERT_TRUE(classFlags && classFlags->kind == JsonValue::Kind::Number);
    // The JSON number is converted to an integer before the comparison.
    EXPECT_EQ(uint32(classFlags->number), ci.classFlags);
    const JsonValue* cardinality = c.find("Cardinality");
    ASSERT_TRUE(cardinality && cardinality->kind == JsonValue::Kind::Number);
    EXPECT_EQ(int32(cardinality->number), ci.cardinality);
}

} // namespace
} // namespace nx::test
