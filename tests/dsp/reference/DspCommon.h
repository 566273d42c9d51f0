// The shared DSP records and filter designs of the reference engine: the engine's own, which the faster
// code did not change (the reference differs from the engine only in the components that were rewritten).
#pragma once

#include "dsp/DspCommon.h"

namespace nx::ref {
using nx::AnchorParams;
using nx::Biquad;
using nx::designBandPass;
using nx::designHighPass;
using nx::designHighShelf;
using nx::designLowPass;
using nx::Xorshift32;
} // namespace nx::ref
