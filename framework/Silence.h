// Bit-exact silence of an output channel, for the formats' silence flags (VST3 silenceFlags, CLAP
// constant_mask). Only +0.0 in every sample counts: a flag tells the host it may skip the buffer, so
// nothing that is not exactly zero is ever reported. Audio thread; stops at the first run of samples with a
// non-zero one.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nx {

template <typename T>
bool IsBitExactSilence(const T* samples, int nFrames) {
    static_assert(std::is_floating_point_v<T>);
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    if (!samples) return false;
    // Sixteen samples at a time, their bits or-ed together (a loop the compiler vectorises), then the rest.
    constexpr int kRun = 16;
    int k = 0;
    for (; k + kRun <= nFrames; k += kRun) {
        Bits run[kRun];
        std::memcpy(run, samples + k, sizeof(run));
        Bits any = 0;
        for (int j = 0; j < kRun; ++j) any |= run[j];
        if (any != 0) return false;
    }
    for (; k < nFrames; ++k) {
        Bits bits;
        std::memcpy(&bits, &samples[k], sizeof(bits));
        if (bits != 0) return false;
    }
    return true;
}

// Bit c set for every output channel c (of the first nChannels, at most 64) that is bit-exactly silent.
template <typename T>
uint64_t SilentChannelMask(T* const* channels, int nChannels, int nFrames) {
    uint64_t mask = 0;
    if (!channels) return 0;
    for (int c = 0; c < nChannels && c < 64; ++c)
        if (IsBitExactSilence(channels[c], nFrames)) mask |= uint64_t(1) << c;
    return mask;
}

} // namespace nx
