// The formats' silence flags: a channel counts as silent only when every sample is +0.0 bit for bit,
// whichever sample of a block breaks the silence and whatever the block's length.
#include "framework/Silence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nx {
namespace {

template <typename T>
void checkEveryPosition() {
    const T breakers[] = {T(-0.0), T(1), std::numeric_limits<T>::denorm_min(),
                          std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::infinity()};
    for (int n : {1, 3, 4, 15, 16, 17, 31, 63, 64, 65, 100, 257, 512}) {
        std::vector<T> block(static_cast<size_t>(n), T(0));
        EXPECT_TRUE(IsBitExactSilence(block.data(), n)) << n;
        for (T breaker : breakers)
            for (int at = 0; at < n; ++at) {
                block[static_cast<size_t>(at)] = breaker;
                ASSERT_FALSE(IsBitExactSilence(block.data(), n)) << "length " << n << ", sample " << at;
                block[static_cast<size_t>(at)] = T(0);
            }
    }
}

TEST(Silence, OneSampleOtherThanPlusZeroAnywhereBreaksIt) {
    checkEveryPosition<float>();
    checkEveryPosition<double>();
}

TEST(Silence, MaskHasABitPerSilentChannel) {
    std::vector<float> zero(70, 0.0f), late(70, 0.0f);
    late[69] = 1e-30f;
    float* channels[3] = {zero.data(), late.data(), zero.data()};
    EXPECT_EQ(SilentChannelMask(channels, 3, 70), 0b101u);
    EXPECT_EQ(SilentChannelMask(channels, 3, 69), 0b111u); // the last sample lies beyond the block
    EXPECT_FALSE(IsBitExactSilence(static_cast<const float*>(nullptr), 16));
    EXPECT_EQ(SilentChannelMask(static_cast<float* const*>(nullptr), 2, 16), 0u);
}

} // namespace
} // namespace nx
