// The real FFT's paths that the general equivalence test does not reach: a float frame filling half the
// transform, whose zeros are skipped rather than added (signed zeros, tiny and huge samples included),
// held bit for bit to the reference transform of the zero-padded frame; and the tables shared between
// objects, which must give every object, whatever sizes others hold or drop, the reference's doubles.
#include "dsp/RealFft.h"
#include "tests/dsp/reference/RealFft.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

uint32_t xorshift(uint32_t& s) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
}

// The reference's power spectrum of the sequence in, mirrored as the fast transform stores it.
std::vector<double> referencePower(const std::vector<double>& in) {
    const int size = int(in.size()), half = size / 2;
    nx::ref::RealFft ref;
    ref.prepare(size);
    std::vector<double> re(size_t(half) + 1), im(re.size());
    ref.transform(in.data(), re.data(), im.data());
    std::vector<double> power(static_cast<size_t>(size));
    for (int k = 0; k < size; ++k) {
        const size_t bin = size_t(k <= half ? k : size - k);
        power[size_t(k)] = re[bin] * re[bin] + im[bin] * im[bin];
    }
    return power;
}

// Frames that tell an added +0.0 from a skipped one: runs of -0.0 (which +0.0 would turn into +0.0 in the
// first butterfly), a frame of nothing but -0.0, subnormals, huge values, and plain noise.
std::vector<float> testFrame(int kind, int n, uint32_t& seed) {
    std::vector<float> f(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        const float noise = float(xorshift(seed)) / 2147483648.0f - 1.0f;
        switch (kind) {
        case 0:
            f[size_t(j)] = noise;
            break;
        case 1:
            f[size_t(j)] = -0.0f;
            break;
        case 2:
            f[size_t(j)] = (j % 3 == 0) ? -0.0f : noise;
            break;
        case 3:
            f[size_t(j)] = (j % 2) ? noise * 1e-40f : -noise * 1e30f;
            break;
        default:
            f[size_t(j)] = (j & 4) ? 0.0f : noise * std::numeric_limits<float>::denorm_min() * 7.0f;
        }
    }
    return f;
}

TEST(RealFft, HalfFramePowerSpectrumMatchesTheReferenceOfThePaddedFrame) {
    uint32_t seed = 0x1234567u;
    for (int size = 4; size <= 8192; size *= 2) {
        const int half = size / 2;
        nx::RealFft fft;
        fft.prepare(size);
        for (int kind = 0; kind < 5; ++kind) {
            SCOPED_TRACE("size " + std::to_string(size) + ", frame kind " + std::to_string(kind));
            const std::vector<float> frame = testFrame(kind, half, seed);
            std::vector<double> padded(size_t(size), 0.0);
            for (int j = 0; j < half; ++j) padded[size_t(j)] = frame[size_t(j)];
            const std::vector<double> expected = referencePower(padded);

            std::vector<double> out(size_t(size), -7.0), prefix(size_t(half) + 1, -7.0);
            const double energy = fft.powerSpectrumOfHalfFrame(frame.data(), out.data(), prefix.data());
            for (int k = 0; k < size; ++k)
                ASSERT_EQ(std::bit_cast<uint64_t>(out[size_t(k)]),
                          std::bit_cast<uint64_t>(expected[size_t(k)]))
                    << "power at " << k;
            double sum = 0.0;
            ASSERT_EQ(std::bit_cast<uint64_t>(prefix[0]), std::bit_cast<uint64_t>(0.0));
            for (int j = 0; j < half; ++j) {
                sum += padded[size_t(j)] * padded[size_t(j)];
                ASSERT_EQ(std::bit_cast<uint64_t>(prefix[size_t(j) + 1]), std::bit_cast<uint64_t>(sum))
                    << "energy at " << j;
            }
            ASSERT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(sum));

            // The in-place form on the padded doubles gives the same.
            std::vector<double> data = padded, prefix2(size_t(half) + 1, -7.0);
            fft.powerSpectrumWithEnergy(data.data(), half, prefix2.data());
            for (int k = 0; k < size; ++k)
                ASSERT_EQ(std::bit_cast<uint64_t>(data[size_t(k)]), std::bit_cast<uint64_t>(out[size_t(k)]))
                    << "in-place power at " << k;
        }
    }
}

// Objects of several sizes made, re-prepared and dropped in an order that has sizes shared, released and
// built anew; each transform is checked against its own reference at every step.
TEST(RealFft, SharedTablesServeEveryObjectWhateverOthersHoldOrDrop) {
    uint32_t seed = 99u;
    auto check = [&](nx::RealFft& fft, const char* when) {
        const int size = fft.size(), half = size / 2;
        std::vector<double> in(static_cast<size_t>(size));
        for (double& v : in) v = double(xorshift(seed)) / 2147483648.0 - 1.0;
        nx::ref::RealFft ref;
        ref.prepare(size);
        std::vector<double> re(size_t(half) + 1), im(re.size()), refRe(re.size()), refIm(re.size());
        fft.transform(in.data(), re.data(), im.data());
        ref.transform(in.data(), refRe.data(), refIm.data());
        for (int k = 0; k <= half; ++k) {
            ASSERT_EQ(std::bit_cast<uint64_t>(re[size_t(k)]), std::bit_cast<uint64_t>(refRe[size_t(k)]))
                << when << ", size " << size << ", re " << k;
            ASSERT_EQ(std::bit_cast<uint64_t>(im[size_t(k)]), std::bit_cast<uint64_t>(refIm[size_t(k)]))
                << when << ", size " << size << ", im " << k;
        }
    };
    auto a = std::make_unique<nx::RealFft>();
    auto b = std::make_unique<nx::RealFft>();
    a->prepare(4096);
    b->prepare(4096);
    check(*a, "two objects of one size");
    check(*b, "two objects of one size");
    b->prepare(1024); // b lets go of 4096, which a still holds
    check(*a, "after the other moved to another size");
    check(*b, "moved to another size");
    a.reset(); // 4096 has no holder left
    nx::RealFft c;
    c.prepare(4096); // built anew
    check(c, "size rebuilt after its last holder left");
    b->prepare(4096);
    b->prepare(4096); // the same size again keeps what it holds
    check(*b, "back to the first size");
    nx::RealFft d;
    d.prepare(16);
    check(d, "a small size next to the others");
}

} // namespace
