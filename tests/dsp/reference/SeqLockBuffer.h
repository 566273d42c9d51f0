// The reference engine's sequence-locked mailbox: the engine's own (unchanged by the faster code).
#pragma once

#include "dsp/SeqLockBuffer.h"

namespace nx::ref {
using nx::SeqLockBuffer;
} // namespace nx::ref
