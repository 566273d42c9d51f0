// The rhythmic echo against its plain sample-by-sample reference (nx::ref::RhythmicEcho) on busy patterns:
// the output within 1e-6 of full scale, and after every block the grain and tail pools equal field for
// field (the detector, the random draws, the order in which ending grains start their freeze tails and
// take tail slots, the tails' phase sequences). Full pools, both rings, a source that comes and goes,
// tempo changes, blocks of every size down to one sample, non-finite input, and rates from tiny to high.
#include "dsp/RhythmicEcho.h"
#include "tests/dsp/reference/RhythmicEcho.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

uint32_t nextRandom(uint32_t& s) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
}
float noise(uint32_t& s) {
    return float(double(nextRandom(s)) / 2147483648.0 - 1.0);
}

// Trigger: decaying clicks at irregular gaps (some inside the refractory time) over low noise, with loud
// noise bursts now and then. Source: a few partials on analysis bins plus noise, silent for stretches (so
// that grains also read the trigger ring).
struct Signal {
    std::vector<float> trigger, source;
};
Signal busySignal(double rate, double seconds, uint32_t seed) {
    const size_t n = size_t(rate * seconds);
    Signal s{std::vector<float>(n), std::vector<float>(n)};
    const double bin = rate / 512.0;
    size_t nextClick = 0;
    double clickAmp = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (i == nextClick) {
            clickAmp = 0.3 + 0.6 * std::fabs(noise(seed));
            nextClick = i + size_t(rate * (0.02 + 0.11 * std::fabs(noise(seed))));
        }
        clickAmp *= std::exp(-400.0 / rate);
        const double t = double(i) / rate;
        const bool burst = std::fmod(t, 1.7) < 0.03;
        s.trigger[i] =
            float(clickAmp * noise(seed) + 0.003 * noise(seed) + (burst ? 0.8 * noise(seed) : 0.0));
        const bool silent = std::fmod(t, 2.3) > 1.6;
        const double tone = 0.3 * std::sin(2 * std::numbers::pi * 7 * bin * t) +
                            0.2 * std::sin(2 * std::numbers::pi * 23 * bin * t) +
                            0.1 * std::sin(2 * std::numbers::pi * 61.5 * bin * t);
        s.source[i] = silent ? 0.0f : float(tone + 0.02 * noise(seed));
    }
    return s;
}

template <class Pool>
void expectPoolsEqual(const nx::RhythmicEcho& fast, const Pool& ref, size_t at) {
    ASSERT_EQ(fast.nextGrain(), ref.nextGrain()) << "after sample " << at;
    ASSERT_EQ(fast.nextTail(), ref.nextTail()) << "after sample " << at;
    ASSERT_EQ(fast.samplesSinceOnset(), ref.samplesSinceOnset()) << "after sample " << at;
    for (size_t k = 0; k < fast.grains().size(); ++k) {
        const auto& a = fast.grains()[k];
        const auto& b = ref.grains()[k];
        ASSERT_TRUE(a.active == b.active && a.fromB == b.fromB && a.startDelay == b.startDelay &&
                    a.length == b.length && a.pos == b.pos && a.distance == b.distance &&
                    std::bit_cast<uint32_t>(a.rate) == std::bit_cast<uint32_t>(b.rate) &&
                    std::bit_cast<uint32_t>(a.gain) == std::bit_cast<uint32_t>(b.gain))
            << "grain " << k << " after sample " << at;
    }
    for (size_t k = 0; k < fast.tails().size(); ++k) {
        const auto& a = fast.tails()[k];
        const auto& b = ref.tails()[k];
        ASSERT_TRUE(a.active == b.active && a.length == b.length && a.pos == b.pos &&
                    a.numPeaks == b.numPeaks &&
                    std::bit_cast<uint32_t>(a.gain) == std::bit_cast<uint32_t>(b.gain))
            << "tail " << k << " after sample " << at;
        for (int p = 0; p < nx::RhythmicEcho::kMaxPeaks; ++p)
            ASSERT_TRUE(std::bit_cast<uint32_t>(a.freqHz[p]) == std::bit_cast<uint32_t>(b.freqHz[p]) &&
                        std::bit_cast<uint32_t>(a.amp[p]) == std::bit_cast<uint32_t>(b.amp[p]) &&
                        std::bit_cast<uint32_t>(a.phase[p]) == std::bit_cast<uint32_t>(b.phase[p]))
                << "tail " << k << ", partial " << p << " after sample " << at;
    }
}

enum class SourceMode { always, none, intermittent };

struct Case {
    const char* name;
    double rate;
    double seconds;
    float character, freeze, tonality, decay;
    int echoes, peaks;
    std::vector<int> blocks;  // block sizes, cycled
    std::vector<float> tempo; // BPM per block, cycled
    SourceMode source;
    bool nonFinite;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// clang-format off
const Case kCases[] = {
    {"full grain pool, no freeze, odd blocks", 48000, 6, 1.0f, 0.0f, 5.0f, 0.95f, 8, 8,
     {7, 61, 256, 333, 1000, 4097, 3}, {140.0f}, SourceMode::always, false},
    {"freeze on, tails wrap their pool", 48000, 8, 0.7f, 1.0f, 1.0f, 0.9f, 8, 8,
     {512}, {120.0f}, SourceMode::always, false},
    {"freeze on, blocks of one sample", 48000, 2, 1.0f, 1.0f, 1.0f, 0.9f, 8, 8,
     {1}, {240.0f}, SourceMode::always, false},
    {"source comes and goes, tempo changes", 44100, 8, 0.5f, 0.6f, 2.0f, 0.8f, 6, 5,
     {64, 100, 31, 512}, {120.0f, 97.5f, 0.0f, 300.0f, kNaN, 60.0f, 1.0f}, SourceMode::intermittent, false},
    {"no source: grains read the trigger", 48000, 6, 0.3f, 1.0f, 1.0f, 0.9f, 8, 3,
     {256, 255}, {180.0f}, SourceMode::none, false},
    {"non-finite input", 48000, 5, 1.0f, 1.0f, 1.0f, 0.9f, 8, 8,
     {97, 480}, {128.0f}, SourceMode::always, true},
    {"96 kHz", 96000, 5, 1.0f, 0.8f, 1.5f, 0.9f, 8, 8,
     {512, 1024, 17}, {150.0f}, SourceMode::intermittent, false},
    {"2 kHz: short grains, many ending together", 2000, 40, 1.0f, 1.0f, 1.0f, 0.95f, 8, 8,
     {300, 7, 1, 64}, {400.0f, 900.0f}, SourceMode::intermittent, false},
    {"200 Hz: a ring of 512, passes of one sample", 200, 150, 1.0f, 1.0f, 1.0f, 0.95f, 8, 8,
     {256, 5, 1}, {20.0f}, SourceMode::intermittent, false},
};
// clang-format on

TEST(EchoEquivalence, MatchesThePlainReferenceSampleForSample) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Signal sig = busySignal(c.rate, c.seconds, 12345u);
        if (c.nonFinite) {
            const float inf = std::numeric_limits<float>::infinity();
            for (size_t i = 0; i < sig.trigger.size(); i += 37) sig.trigger[i] = (i / 37) % 2 ? kNaN : -inf;
            for (size_t i = 5; i < sig.source.size(); i += 53) sig.source[i] = (i / 53) % 2 ? inf : kNaN;
        }
        nx::RhythmicEcho fast;
        nx::ref::RhythmicEcho ref;
        auto setUp = [&](auto& e) {
            e.prepare(c.rate);
            e.setCharacter(c.character);
            e.setGrainEchoes(c.echoes);
            e.setGrainEchoDecay(c.decay);
            e.setFreeze(c.freeze);
            e.setFreezeTonality(c.tonality);
            e.setFreezePeaks(c.peaks);
            // The anchors' corner (7000 Hz at most), kept well below Nyquist at the tiny rates: a float
            // low-pass near Nyquist turns a last-bit difference of its input into its own rounding noise
            // of a few 1e-6, in the reference as much as here.
            e.setGrainLpHz(float(std::min(7000.0, 0.2 * c.rate)));
        };
        setUp(fast);
        setUp(ref);

        const size_t n = sig.trigger.size();
        std::vector<float> a(n), b(n);
        double maxDiff = 0.0, energy = 0.0;
        int tailStarts = 0, fromTrigger = 0, fromSource = 0;
        size_t block = 0;
        for (size_t at = 0; at < n; ++block) {
            const size_t len = std::min<size_t>(size_t(c.blocks[block % c.blocks.size()]), n - at);
            const float bpm = c.tempo[block % c.tempo.size()];
            fast.setBpm(bpm);
            ref.setBpm(bpm);
            const bool withSource = c.source == SourceMode::always ||
                                    (c.source == SourceMode::intermittent && (block / 3) % 3 != 2);
            const float* src = withSource ? sig.source.data() + at : nullptr;
            const auto tailsBefore = ref.tails();
            fast.process(sig.trigger.data() + at, src, a.data() + at, int(len));
            ref.process(sig.trigger.data() + at, src, b.data() + at, int(len));
            for (size_t i = at; i < at + len; ++i) {
                maxDiff = std::max(maxDiff, double(std::fabs(a[i] - b[i])));
                energy += double(b[i]) * b[i];
            }
            for (size_t k = 0; k < tailsBefore.size(); ++k) {
                const auto& now = ref.tails()[k];
                tailStarts += now.active && (now.pos < tailsBefore[k].pos || !tailsBefore[k].active ||
                                             now.length != tailsBefore[k].length);
            }
            for (const auto& g : ref.grains()) (g.fromB ? fromSource : fromTrigger) += g.active;
            at += len;
            expectPoolsEqual(fast, ref, at);
            if (HasFatalFailure()) return;
        }
        EXPECT_LE(maxDiff, 1e-6);
        EXPECT_GT(energy / double(n), 1e-6) << "the echo stayed silent: nothing was compared";
        for (float v : a) ASSERT_TRUE(std::isfinite(v));
        if (c.freeze > 0.0f) {
            EXPECT_GT(tailStarts, 2 * nx::RhythmicEcho::kNumTails) << "the tail pool never wrapped";
        }
        EXPECT_GT(fromTrigger, 0);
        if (c.source != SourceMode::none) {
            EXPECT_GT(fromSource, 0);
        }
    }
}

} // namespace
