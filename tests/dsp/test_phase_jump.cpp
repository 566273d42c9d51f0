// The phase and noise jumps against the plain per-sample loops they replace in the silent state: bit for
// bit over long runs, for the engine's own LFO rates at several sample rates and for awkward steps.
#include "dsp/DspCommon.h"
#include "dsp/PhaseJump.h"
#include "dsp/XorshiftJump.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

constexpr float kTwoPi = static_cast<float>(2.0 * std::numbers::pi);

float plain(float phase, float step, float wrap, int64_t n) {
    for (int64_t i = 0; i < n; ++i) phase = nx::stepPhase(phase, step, wrap);
    return phase;
}

TEST(PhaseJump, MatchesThePlainLoopBitForBit) {
    std::vector<float> steps;
    for (double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
        for (double hz : {0.07, 0.5, 2.8, 5.0, 440.0})
            steps.push_back(static_cast<float>(2.0 * std::numbers::pi * hz / rate));
    // A step of exactly half a spacing in the binade [4, 8) (ties there round to even), steps lost in
    // rounding near the top, a step larger than the wrap, and zero.
    steps.insert(steps.end(), {std::ldexp(1.0f, -22) * 0.5f, std::ldexp(1.0f, -22) * 1.5f, 1e-9f, 7.0f, 0.0f,
                               3.0f, 1.0f / 3.0f});
    uint32_t seed = 12345;
    for (float step : steps) {
        for (int trial = 0; trial < 6; ++trial) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            const float start = trial == 0 ? 0.0f : kTwoPi * static_cast<float>(seed >> 8) / 16777216.0f;
            for (int64_t n : {int64_t{1}, int64_t{63}, int64_t{512}, int64_t{48000}, int64_t{1000003}}) {
                const float a = plain(start, step, kTwoPi, n);
                const float b = nx::advancePhase(start, step, kTwoPi, n);
                ASSERT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b))
                    << "step " << step << " start " << start << " n " << n;
            }
        }
    }
}

TEST(PhaseJump, ChainedBlocksEqualOneRun) {
    // The silent state advances block by block; a minute of 64-sample blocks lands where one run does.
    const float step = static_cast<float>(2.0 * std::numbers::pi * 2.8 / 48000.0);
    float chained = 1.0f;
    for (int b = 0; b < 45000; ++b) chained = nx::advancePhase(chained, step, kTwoPi, 64);
    EXPECT_EQ(std::bit_cast<uint32_t>(chained),
              std::bit_cast<uint32_t>(plain(1.0f, step, kTwoPi, 45000 * 64)));
}

TEST(PhaseJump, IrregularValuesTakeThePlainLoop) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float phase, step;
    };
    for (const Case c :
         {Case{-3.0f, 0.01f}, Case{1.0f, -0.01f}, Case{nan, 0.01f}, Case{1.0f, nan}, Case{1e-40f, 1e-41f}}) {
        const float a = plain(c.phase, c.step, kTwoPi, 5000);
        const float b = nx::advancePhase(c.phase, c.step, kTwoPi, 5000);
        EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << c.phase << " " << c.step;
    }
    EXPECT_EQ(nx::advancePhase(2.0f, 0.1f, kTwoPi, 0), 2.0f);
    EXPECT_EQ(nx::advancePhase(2.0f, 0.1f, kTwoPi, -5), 2.0f);
}

} // namespace

namespace {

TEST(XorshiftJump, LandsWhereStepByStepDoes) {
    static_assert(nx::jumpXorshift(42u, 3) == nx::xorshiftStep(nx::xorshiftStep(nx::xorshiftStep(42u))));
    for (uint32_t seed : {1u, 42u, 0xC0FFEEu, 0xFFFFFFFFu}) {
        nx::Xorshift32 plain(seed);
        uint64_t done = 0;
        for (uint64_t n :
             {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{63}, uint64_t{4096}, uint64_t{1000003}}) {
            while (done < n) {
                plain.next();
                ++done;
            }
            EXPECT_EQ(nx::jumpXorshift(seed, n), plain.state) << seed << " " << n;
        }
    }
    EXPECT_EQ(nx::jumpXorshift(0u, 123456789u), 0u); // zero is the map's fixed point
}

} // namespace
