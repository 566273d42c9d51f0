// Block splitting and sample-size conversion between a host's audio buffers and ProcessBlock.
#include "framework/AudioBridge.h"

#include <algorithm>
#include <cstring>

namespace nx {

namespace {

// The plug-in's maximum block; one below 1 means the plug-in prepared for its default of 4096.
int EffectiveBlockSize(const PluginBase& plug) {
    const int n = plug.GetBlockSize();
    return n < 1 ? 4096 : n;
}

} // namespace

// Both channels' work buffers are sized and zeroed here and nowhere else, so the float path of
// Process must never copy more than mMaxFrames samples into them.
void AudioBridge::Prepare(int maxFrames) {
    if (maxFrames < 1) maxFrames = 4096;
    for (int c = 0; c < kMaxChannels; ++c) {
        mIn[c].assign(static_cast<size_t>(maxFrames), 0.0);
        mOut[c].assign(static_cast<size_t>(maxFrames), 0.0);
    }
    // Set last; the float Process takes a value below 1 to mean the bridge was never prepared.
    mMaxFrames = maxFrames;
}

template <typename T>
void AudioBridge::CopyThrough(T* const* inputs, int nIn, T* const* outputs, int nOut, int nFrames,
                              int offset) {
    // A null inputs array is allowed and gives silence below; only outputs, frame count and offset
    // are checked.
    if (!outputs || nFrames < 1 || offset < 0) return;
    for (int c = 0; c < nOut; ++c) {
        if (!outputs[c]) continue;
        T* out = outputs[c] + offset;
        const T* in = nullptr;
        // Mono to stereo: with one input and two outputs, output 1 falls back to input 0.
        if (inputs && c < nIn)
            in = inputs[c];
        else if (inputs && nIn > 0)
            in = inputs[0];
        if (in) in += offset;
        // An in-place channel already holds its input, so nothing is copied.
        if (in == out) continue;
        // memmove rather than memcpy, since host input and output buffers may overlap without
        // being the same pointer.
        if (in)
            std::memmove(out, in, sizeof(T) * static_cast<size_t>(nFrames));
        else
            std::memset(out, 0, sizeof(T) * static_cast<size_t>(nFrames));
    }
}

// The template is defined in this file, so both sample types are instantiated explicitly here.
template void AudioBridge::CopyThrough<float>(float* const*, int, float* const*, int, int, int);
template void AudioBridge::CopyThrough<double>(double* const*, int, double* const*, int, int, int);

void AudioBridge::Process(PluginBase& plug, double* const* inputs, int nIn, double* const* outputs, int nOut,
                          int nFrames, bool bypassed, int offset) {
    if (nFrames < 1 || offset < 0) return;
    if (bypassed) {
        CopyThrough(inputs, nIn, outputs, nOut, nFrames, offset);
        return;
    }
    // Counts are cut to kMaxChannels so the two-slot pointer arrays below are never overrun; a
    // null array means no channels.
    nIn = inputs ? std::clamp(nIn, 0, kMaxChannels) : 0;
    nOut = outputs ? std::clamp(nOut, 0, kMaxChannels) : 0;
    const int piece = EffectiveBlockSize(plug);
    // Example: nFrames 1000 with a block size of 512 runs pieces of 512 and 488 frames.
    for (int done = 0; done < nFrames; done += piece) {
        const int n = std::min(piece, nFrames - done);
        double* ins[kMaxChannels] = {nullptr, nullptr};
        double* outs[kMaxChannels] = {nullptr, nullptr};
        // A null host channel stays null instead of being offset.
        for (int c = 0; c < nIn; ++c) ins[c] = inputs[c] ? inputs[c] + offset + done : nullptr;
        for (int c = 0; c < nOut; ++c) outs[c] = outputs[c] ? outputs[c] + offset + done : nullptr;
        plug.ProcessBlock(ins, outs, n);
    }
}

void AudioBridge::Process(PluginBase& plug, float* const* inputs, int nIn, float* const* outputs, int nOut,
                          int nFrames, bool bypassed, int offset) {
    if (nFrames < 1 || offset < 0) return;
    if (bypassed) {
        CopyThrough(inputs, nIn, outputs, nOut, nFrames, offset);
        return;
    }
    // A host that never made its set-up call: the first block prepares, once, as the plug-in itself
    // does in that case.
    if (mMaxFrames < 1) Prepare(plug.GetBlockSize());
    nIn = inputs ? std::clamp(nIn, 0, kMaxChannels) : 0;
    nOut = outputs ? std::clamp(nOut, 0, kMaxChannels) : 0;
    // Also capped by the work buffers' size: prepared for 256 with a block size of 512, pieces are
    // 256 frames.
    const int piece = std::min(mMaxFrames, EffectiveBlockSize(plug));
    for (int done = 0; done < nFrames; done += piece) {
        const int n = std::min(piece, nFrames - done);
        float* floatIns[kMaxChannels] = {nullptr, nullptr};
        float* floatOuts[kMaxChannels] = {nullptr, nullptr};
        for (int c = 0; c < nIn; ++c) floatIns[c] = inputs[c] ? inputs[c] + offset + done : nullptr;
        for (int c = 0; c < nOut; ++c) floatOuts[c] = outputs[c] ? outputs[c] + offset + done : nullptr;
        // The plug-in took the floats and wrote every output it was given, so no conversion is
        // done for this piece.
        if (plug.ProcessBlockFloat(floatIns, floatOuts, n)) continue;

        double* ins[kMaxChannels] = {nullptr, nullptr};
        double* outs[kMaxChannels] = {nullptr, nullptr};
        // Every input is read before any output is written: hosts may process in place.
        for (int c = 0; c < nIn; ++c) {
            if (!inputs[c]) continue;
            const float* src = inputs[c] + offset + done;
            double* dst = mIn[c].data();
            for (int k = 0; k < n; ++k) dst[k] = static_cast<double>(src[k]);
            ins[c] = dst;
        }
        for (int c = 0; c < nOut; ++c) {
            if (!outputs[c]) continue;
            // An output the plug-in leaves unwritten carries the input, as an in-place host would see it.
            const double* src = (c < nIn && ins[c]) ? ins[c] : (ins[0] ? ins[0] : nullptr);
            if (src)
                std::memcpy(mOut[c].data(), src, sizeof(double) * static_cast<size_t>(n));
            else
                std::memset(mOut[c].data(), 0, sizeof(double) * static_cast<size_t>(n));
            outs[c] = mOut[c].data();
        }
        plug.ProcessBlock(ins, outs, n);
        // Converted back only into the host channels that are present; null outputs were never
        // handed to the plug-in.
        for (int c = 0; c < nOut; ++c) {
            if (!outputs[c]) continue;
            const double* src = mOut[c].data();
            float* dst = outputs[c] + offset + done;
            for (int k = 0; k < n; ++k) dst[k] = static_cast<float>(src[k]);
        }
    }
}

} // namespace nx
