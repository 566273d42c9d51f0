// The rhythmic echo's vector kernels on their own: the AVX2 grain renderer gives the baseline one's results
// bit for bit, both follow the plain per-sample formula, and the polynomial exp and sine stay within their
// stated errors over the ranges the echo feeds them.
#include "dsp/FreezeTailKernels.h"
#include "dsp/GrainKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

TEST(EchoKernels, ExpIsWithinAUnitInTheLastPlaceOnTheEnvelopeRange) {
    std::vector<float> x, y;
    for (float v = -4.5f; v <= 0.5f; v += 1.3e-5f) x.push_back(v);
    x.push_back(-87.0f);
    x.push_back(88.0f);
    y.resize(x.size());
    nx::grain::expKernel(x.data(), y.data(), int(x.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double exact = std::exp(double(x[i]));
        worst = std::max(worst, std::fabs(double(y[i]) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-7);
}

TEST(EchoKernels, TailSineIsWithinThreeTenthsOfAMillionth) {
    std::vector<float> phase, y;
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    for (float v = 0.0f; v < twoPi; v += 2.7e-6f) phase.push_back(v);
    phase.push_back(twoPi);
    y.resize(phase.size());
    nx::tail::sineKernel(phase.data(), y.data(), int(phase.size()));
    double worst = 0.0;
    for (size_t i = 0; i < phase.size(); ++i)
        worst = std::max(worst, std::fabs(double(y[i]) - std::sin(double(phase[i]))));
    EXPECT_LT(worst, 3e-7);
}

// The plain per-sample form of one grain sample, as the echo's description gives it.
float plainGrainSample(const nx::grain::Stretch& s, const std::vector<float>& ring, int j) {
    const int32_t pos = s.pos + j;
    const float env = pos < s.fadeSamples ? float(pos) / float(s.fadeSamples)
                                          : std::exp(-float(pos - s.fadeSamples) * s.decayRate);
    const int32_t write = s.writeAt + j * s.writeStep;
    const float r = s.distance - float(pos) * s.rate;
    float sample;
    if (r < 1.0f) {
        sample = ring[size_t((write - 1) & s.mask)];
    } else {
        const float f = std::floor(r);
        const float t = r - f;
        const int32_t back = int32_t(f);
        sample = (1.0f - t) * ring[size_t((write - back) & s.mask)] +
                 t * ring[size_t((write - back - 1) & s.mask)];
    }
    return sample * env * s.gain;
}

TEST(EchoKernels, GrainRenderersAgreeWithEachOtherAndWithThePlainForm) {
    const int length = 1 << 12;
    std::vector<float> ring(size_t(length) + 16, 1e30f); // past the ring: poison that must never be read
    uint32_t seed = 99;
    for (int i = 0; i < length; ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        ring[size_t(i)] = float(double(seed) / 2147483648.0 - 1.0);
    }
    struct Case {
        const char* name;
        int32_t writeAt, writeStep, pos, fade, count, distance;
        float rate;
    };
    const Case cases[] = {
        {"attack into decay, reading across the ring's wrap", 3, 1, 130, 144, 37, 900, 1.3f},
        {"read point reaching the newest sample", 4000, 1, 500, 16, 61, 700, 1.9f},
        {"ring standing still", 17, 0, 40, 144, 29, 300, 0.75f},
        {"one sample", 2048, 1, 0, 144, 1, 1000, 1.0f},
        {"start distance at the ring's length", length - 1, 1, 0, 16, 8, length - 1, 1.0f},
    };
    const nx::grain::Renderer avx2 = nx::grain::avx2Renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nx::grain::Stretch s;
        s.ring = ring.data();
        s.mask = length - 1;
        s.writeAt = c.writeAt;
        s.writeStep = c.writeStep;
        s.pos = c.pos;
        s.fadeSamples = c.fade;
        s.decayRate = 4.0f / 900.0f;
        s.rate = c.rate;
        s.distance = float(c.distance);
        s.gain = 0.28f;
        // Guard samples on both sides of the stretch must stay as they were.
        std::vector<float> base(size_t(c.count) + 16, 0.5f), fast = base;
        nx::grain::renderBaseline(s, base.data() + 8, c.count);
        for (int j = 0; j < c.count; ++j)
            EXPECT_NEAR(base[size_t(j) + 8], 0.5f + plainGrainSample(s, ring, j), 2e-7f) << j;
        for (int j : {0, 1, 2, 3, 4, 5, 6, 7}) {
            EXPECT_EQ(base[size_t(j)], 0.5f);
            EXPECT_EQ(base[size_t(c.count + 8 + j)], 0.5f);
        }
        if (avx2 == nullptr) continue; // no AVX2 here: the baseline is what runs
        avx2(s, fast.data() + 8, c.count);
        EXPECT_EQ(std::memcmp(base.data(), fast.data(), base.size() * sizeof(float)), 0);
    }
}

} // namespace
