// Vector kernels of the rhythmic echo's freeze tails: a tail's eight partials side by side, their phases
// advancing exactly as the plain per-partial loop advances them (phase += step, less 2*pi above 2*pi), their
// sines by a polynomial, summed in partial order; one tail or two at a time. AVX2 clones with a baseline
// fallback. Audio thread; no state of their own.
#pragma once

#include "dsp/RhythmicEcho.h"

namespace nx::tail {

// Adds the tail over samples [from, to) into acc[from..to). Returns false once the tail has ended (its
// position reached its length; it adds nothing from that sample on).
bool render(RhythmicEcho::FreezeTail& tail, int from, int to, float* acc) noexcept;

// Adds tails a and b, in that order for every sample, into acc, eight samples at a time from `from` while
// both last that long and fewer than eight samples before `to` are left. Returns the first sample not
// rendered; the rest is for render(), a first and b second.
int renderPair(RhythmicEcho::FreezeTail& a, RhythmicEcho::FreezeTail& b, int from, int to,
               float* acc) noexcept;

// sin(phase) for phases in [0, 2*pi], eight at a time, for tests: within 3e-7 of std::sin.
void sineKernel(const float* phase, float* y, int n) noexcept;

} // namespace nx::tail
