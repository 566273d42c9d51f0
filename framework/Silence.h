// Bit-exact silence of an output channel, for the formats' silence flags (VST3 silenceFlags, CLAP
// constant_mask). Only +0.0 in every sample counts: a flag tells the host it may skip the buffer, so
// nothing that is not exactly zero is ever reported. Audio thread; stops at the first run of samples with a
// non-zero one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nx {

namespace silence {
using Lanes32 = uint32_t __attribute__((vector_size(16)));
using Lanes64 = uint64_t __attribute__((vector_size(16)));
} // namespace silence

template <typename T>
bool IsBitExactSilence(const T* samples, int nFrames) {
    static_assert(std::is_floating_point_v<T>);
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    // Sixteen bytes of samples as one value, so that four such values or-ed side by side cover 64 bytes
    // per step in any build: the loop is vector code without relying on the optimiser to make it so.
    using Lanes = std::conditional_t<sizeof(T) == 8, silence::Lanes64, silence::Lanes32>;
    constexpr int kPerLanes = int(sizeof(Lanes) / sizeof(T));
    constexpr int kRun = 4 * kPerLanes;
    if (!samples) return false;
    int k = 0;
    for (; k + kRun <= nFrames; k += kRun) {
        Lanes v[4];
        std::memcpy(v, samples + k, sizeof(v));
        const Lanes any = (v[0] | v[1]) | (v[2] | v[3]);
        Bits bits = 0;
        for (int j = 0; j < kPerLanes; ++j) bits |= any[j];
        if (bits != 0) return false;
    }
    for (; k < nFrames; ++k)
        if (std::bit_cast<Bits>(samples[k]) != 0) return false;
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
