// The harmonic cloud and its FFT against the plain reference (tests/dsp/reference, namespace nx::ref):
// the FFT bit for bit at every size, as a power spectrum with the running energy and as the shortened
// autocorrelation transform, and the cloud's output within 1e-6 of the reference's on signals that start,
// stop and jump in pitch, at 44.1, 48 and 96 kHz, in blocks that do and do not fill its eight-sample
// steps. Both clouds analyse in step with the audio (offline), so they latch the same analyses.
#include "dsp/HarmonicCloud.h"
#include "dsp/RealFft.h"
#include "tests/dsp/reference/HarmonicCloud.h"
#include "tests/dsp/reference/RealFft.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace {

uint32_t xorshift(uint32_t& s) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
}
double noise(uint32_t& s) {
    return double(xorshift(s)) / 2147483648.0 - 1.0;
}

TEST(CloudEquivalence, RealFftMatchesTheReferenceBitForBit) {
    // Random input, and input whose second half is zero as the pitch tracker's padded frame is.
    uint32_t seed = 12345;
    for (int size = 4; size <= 8192; size *= 2) {
        const int half = size / 2;
        for (const bool padded : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (padded ? ", padded" : ""));
            std::vector<double> in(size_t(size), 0.0);
            for (int j = 0; j < (padded ? half : size); ++j) in[size_t(j)] = noise(seed);
            nx::RealFft fast;
            nx::ref::RealFft ref;
            fast.prepare(size);
            ref.prepare(size);
            std::vector<double> re(size_t(half) + 1), im(re.size()), refRe(re.size()), refIm(re.size());
            fast.transform(in.data(), re.data(), im.data());
            ref.transform(in.data(), refRe.data(), refIm.data());
            for (int k = 0; k <= half; ++k) {
                ASSERT_EQ(std::bit_cast<uint64_t>(re[size_t(k)]), std::bit_cast<uint64_t>(refRe[size_t(k)]))
                    << "re, bin " << k;
                ASSERT_EQ(std::bit_cast<uint64_t>(im[size_t(k)]), std::bit_cast<uint64_t>(refIm[size_t(k)]))
                    << "im, bin " << k;
            }
            // The power spectrum in place, mirrored, with the running energy of the first samples: the
            // reference's spectrum squared and a plain loop's sums, bit for bit.
            for (const int count : {0, 1, half, size}) {
                std::vector<double> data = in, prefix(size_t(count) + 1, -7.0);
                const double energy = fast.powerSpectrumWithEnergy(data.data(), count, prefix.data());
                double sum = 0.0;
                ASSERT_EQ(prefix[0], 0.0);
                for (int j = 0; j < count; ++j) {
                    sum += in[size_t(j)] * in[size_t(j)];
                    ASSERT_EQ(std::bit_cast<uint64_t>(prefix[size_t(j) + 1]), std::bit_cast<uint64_t>(sum))
                        << "energy count " << count << ", sample " << j;
                }
                ASSERT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(sum));
                for (int k = 0; k < size; ++k) {
                    const size_t bin = size_t(k <= half ? k : size - k);
                    const double power = refRe[bin] * refRe[bin] + refIm[bin] * refIm[bin];
                    ASSERT_EQ(std::bit_cast<uint64_t>(data[size_t(k)]), std::bit_cast<uint64_t>(power))
                        << "power at " << k;
                }
            }
            // The real parts up to a last bin: the same doubles there, nothing written beyond.
            for (const int last : {0, 1, 3, 4, 5, 8, half - 1, half, half + 7}) {
                std::vector<double> part(size_t(half) + 2, -7.0);
                fast.transformRealPart(in.data(), part.data(), last);
                const int end = std::min(last, half);
                for (int k = 0; k <= end; ++k)
                    ASSERT_EQ(std::bit_cast<uint64_t>(part[size_t(k)]),
                              std::bit_cast<uint64_t>(refRe[size_t(k)]))
                        << "last bin " << last << ", bin " << k;
                for (int k = end + 1; k < int(part.size()); ++k)
                    ASSERT_EQ(part[size_t(k)], -7.0) << "last bin " << last << ", bin " << k;
            }
        }
    }
}

struct Signal {
    const char* name;
    double (*sample)(double t, uint32_t& s);
};

// A rich tone whose pitch jumps every 0.4 s, held with noise in between.
double pitchJumps(double t, uint32_t& s) {
    constexpr double kHz[] = {110.0, 523.0, 196.0, 880.0, 65.0, 330.0};
    const int step = int(t / 0.4);
    const double f = kHz[step % 6], local = t - 0.4 * step;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * f * h * local) / (h + 1);
    return 0.4 * v + 0.01 * noise(s);
}
// Exact silence for 0.7 s, then a plucked tone; silence again from 2 s on.
double silenceToSound(double t, uint32_t&) {
    if (t < 0.7 || t >= 2.0) return 0.0;
    const double local = t - 0.7;
    return 0.5 * std::exp(-1.5 * local) *
           (std::sin(2.0 * std::numbers::pi * 220.0 * local) +
            0.3 * std::sin(2.0 * std::numbers::pi * 660.0 * local));
}
// Bursts of loud noise over a low gliding tone.
double burstsOverGlide(double t, uint32_t& s) {
    const double glide = 0.3 * std::sin(2.0 * std::numbers::pi * (80.0 + 60.0 * t) * t);
    return glide + (std::fmod(t, 0.3) < 0.05 ? 0.6 * noise(s) : 0.0);
}

TEST(CloudEquivalence, OutputStaysWithin1e6OfTheReference) {
    const Signal signals[] = {{"pitch jumps", pitchJumps},
                              {"silence to sound", silenceToSound},
                              {"bursts over a glide", burstsOverGlide}};
    struct Case {
        double rate;
        int block;
        float character;
    };
    // Blocks of 8 and 512 fill the eight-sample steps; 333 and 61 leave a tail; 1 is sample by sample.
    const Case cases[] = {{44100.0, 333, 0.5f},
                          {48000.0, 512, 1.0f},
                          {48000.0, 61, 0.0f},
                          {96000.0, 8, 0.7f},
                          {96000.0, 1, 0.3f}};
    for (const Case& c : cases) {
        for (const Signal& sig : signals) {
            SCOPED_TRACE(std::string(sig.name) + " at " + std::to_string(int(c.rate)) + " Hz, blocks of " +
                         std::to_string(c.block));
            const size_t n = size_t(2.5 * c.rate);
            std::vector<float> x(n);
            uint32_t s = 77;
            for (size_t i = 0; i < n; ++i) x[i] = float(sig.sample(double(i) / c.rate, s));
            nx::HarmonicCloud fast;
            nx::ref::HarmonicCloud ref;
            fast.setOfflineMode(true);
            ref.setOfflineMode(true);
            fast.prepare(c.rate);
            ref.prepare(c.rate);
            fast.setCharacter(c.character);
            ref.setCharacter(c.character);
            std::vector<float> a(n), b(n);
            for (size_t o = 0; o < n; o += size_t(c.block)) {
                const int len = int(std::min(size_t(c.block), n - o));
                fast.process(x.data() + o, a.data() + o, len);
                ref.process(x.data() + o, b.data() + o, len);
            }
            double worst = 0.0, energy = 0.0;
            for (size_t i = 0; i < n; ++i) {
                worst = std::max(worst, double(std::fabs(a[i] - b[i])));
                energy += double(b[i]) * b[i];
            }
            EXPECT_LE(worst, 1e-6);
            EXPECT_GT(std::sqrt(energy / double(n)), 0.01)
                << "the reference must sound for the comparison to mean anything";
            EXPECT_EQ(fast.currentF0Hz(), ref.currentF0Hz());
        }
    }
}

} // namespace
