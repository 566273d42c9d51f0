// The reference engine's user high-pass and low-pass: the engine's own (unchanged by the faster code).
#pragma once

#include "dsp/UserFilters.h"
#include "tests/dsp/reference/DspCommon.h"

namespace nx::ref {
using nx::UserFilters;
} // namespace nx::ref
