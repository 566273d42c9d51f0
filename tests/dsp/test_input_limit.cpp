// Absurd but finite input (a burst near 1e30 or 1e6 on the own input or in the peer sum) must not poison
// the layer: the engine limits its own view of the input to +-64, so the layer is back to what the same
// tone alone gives within seconds, while the dry path still passes every input sample unchanged.
#include "dsp/PhantomEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

using nx::PhantomEngine;

constexpr double kRate = 48000.0;
constexpr int kBlock = 480;
constexpr size_t kBurst = size_t(0.25 * kRate);
constexpr size_t kLength = kBurst + size_t(9.0 * kRate);

struct Input {
    std::vector<float> l, r, peer;
};

// kBurst samples of burstLevel (random magnitudes in [0.9, 1] of it, random signs) on the own input or
// on the peer sum (0: none), then a 220 Hz tone on the own input and quiet noise on the peers.
Input makeInput(float ownBurst, float peerBurst) {
    Input in{std::vector<float>(kLength), std::vector<float>(kLength), std::vector<float>(kLength)};
    uint32_t x = 12345;
    auto rnd = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return float(x) / 4294967296.0f;
    };
    for (size_t i = 0; i < kLength; ++i) {
        if (i < kBurst) {
            const float sign = rnd() < 0.5f ? -1.0f : 1.0f;
            const float magnitude = 0.9f + 0.1f * rnd();
            in.l[i] = in.r[i] = sign * magnitude * ownBurst;
            in.peer[i] = sign * magnitude * peerBurst;
        } else {
            const double t = double(i - kBurst) / kRate;
            in.l[i] = in.r[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
            in.peer[i] = 0.01f * (rnd() - 0.5f);
        }
    }
    return in;
}

// Runs the engine (dry/wet 1, pitch analysis in step) and returns its left output.
std::vector<float> render(const Input& in, float dryWet) {
    PhantomEngine e;
    e.setOfflineMode(true);
    e.setDryWet(dryWet);
    e.setBpm(120.0f);
    e.prepare(kRate, kBlock);
    e.reset();
    std::vector<float> outL(kLength), outR(kLength);
    for (size_t o = 0; o < kLength; o += kBlock)
        e.processBlock(in.l.data() + o, in.r.data() + o, in.peer.data() + o, outL.data() + o, outR.data() + o,
                       kBlock);
    return outL;
}

double layerRms(const std::vector<float>& out, const Input& in, double fromS, double toS) {
    const size_t a = kBurst + size_t(fromS * kRate), b = kBurst + size_t(toS * kRate);
    double acc = 0.0;
    for (size_t i = a; i < b; ++i) {
        const double d = double(out[i]) - double(in.l[i]);
        acc += d * d;
    }
    return std::sqrt(acc / double(b - a));
}

TEST(InputLimit, AbsurdFiniteBurstsLeaveTheLayerNormalWithinFiveSeconds) {
    // The baseline is the same burst at an ordinary level (0.5): any burst changes the echo's random
    // grains and the analysis history a little for good, and that is not what is measured here.
    struct Case {
        const char* name;
        float ownBurst, peerBurst;
        float ownBaseline, peerBaseline;
    };
    const Case cases[] = {
        {"own input near 1e30", 1e30f, 0.0f, 0.5f, 0.0f},
        {"own input near 1e6", 1e6f, 0.0f, 0.5f, 0.0f},
        {"own input at the limit", 64.0f, 0.0f, 0.5f, 0.0f},
        {"peer sum near 1e30", 0.0f, 1e30f, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        const Input ordinary = makeInput(c.ownBaseline, c.peerBaseline);
        const double baselineRms = layerRms(render(ordinary, 1.0f), ordinary, 5.0, 7.0);
        ASSERT_GT(baselineRms, 1e-3) << c.name;
        const Input in = makeInput(c.ownBurst, c.peerBurst);
        const std::vector<float> out = render(in, 1.0f);
        // From 5 s after the burst on, the layer is within 1 dB of the baseline's.
        const double ratioDb = 20.0 * std::log10(layerRms(out, in, 5.0, 7.0) / baselineRms);
        EXPECT_LT(std::fabs(ratioDb), 1.0) << c.name << ": " << ratioDb << " dB against the baseline";
        for (size_t i = kBurst; i < kLength; ++i)
            ASSERT_TRUE(std::isfinite(out[i])) << c.name << " at sample " << i;
    }
}

TEST(InputLimit, DryPathPassesAbsurdSamplesBitExactly) {
    // At dry/wet 0 the output is the input bit for bit, the 1e30 burst included.
    const Input in = makeInput(1e30f, 1e30f);
    const std::vector<float> out = render(in, 0.0f);
    EXPECT_EQ(std::memcmp(out.data(), in.l.data(), kLength * sizeof(float)), 0);
}

} // namespace
