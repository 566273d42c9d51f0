// The reference engine's polynomial sine: the engine's own (unchanged by the faster code).
#pragma once

#include "dsp/FastSine.h"

namespace nx::ref {
using nx::fastSinPhase;
} // namespace nx::ref
