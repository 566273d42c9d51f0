// The reference engine's XY morph: the engine's own (unchanged by the faster code).
#pragma once

#include "dsp/XYMorph.h"
#include "tests/dsp/reference/DspCommon.h"

namespace nx::ref {
using nx::XYMorph;
} // namespace nx::ref
