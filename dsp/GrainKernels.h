// Vector kernels of the rhythmic echo's grains: one grain's playing stretch rendered eight samples at a
// time (linear attack, exponential decay by a polynomial exp, linear interpolation from a power-of-two
// ring) and added into an output buffer. Compiled for AVX2 (with gathers) and for the baseline; the
// renderer is picked at run time. Any thread; no state.
#pragma once

#include <cstdint>

namespace nx::grain {

// What a grain needs to render `count` consecutive samples of the chunk being processed.
struct Stretch {
    const float* ring = nullptr; // the ring the grain reads, already holding every sample it reaches
    int32_t mask = 0;            // ring length - 1 (a power of two minus one)
    int32_t writeAt = 0;         // ring write position after the stretch's first sample was written, masked
    int32_t writeStep = 1;       // 1 when the ring takes a sample per output sample, 0 when it stands still
    int32_t pos = 0;             // grain position at the first sample; every sample of the stretch plays
    int32_t fadeSamples = 16;    // linear attack
    float decayRate = 0.0f;      // exponential decay per sample after the attack
    float rate = 1.0f;           // read-speed factor
    float distance = 0.0f;       // start distance behind the write position, samples (an integer)
    float gain = 0.0f;
};

// Adds the stretch's `count` samples into acc[0..count). Each sample is what the plain per-sample form
// gives (the same float operations in the same order), except for the envelope's exp, which is within
// one unit in the last place of std::exp. acc is read and written only at [0, count).
using Renderer = void (*)(const Stretch& s, float* acc, int count) noexcept;

// The AVX2 renderer where the CPU has AVX2, otherwise the baseline one. Both give identical results.
Renderer pickRenderer() noexcept;
void renderBaseline(const Stretch& s, float* acc, int count) noexcept;
// Null where the build or the CPU has no AVX2 renderer.
Renderer avx2Renderer() noexcept;

// The kernels' exp, element by element, for tests: y[i] = exp(x[i]) for x in [-87, 88] (clamped there),
// relative error below 1e-7.
void expKernel(const float* x, float* y, int n) noexcept;

} // namespace nx::grain
