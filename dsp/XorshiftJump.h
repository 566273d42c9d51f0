// Jumping Marsaglia's xorshift32 (13, 17, 5) ahead by any number of steps at once. One step is a linear map
// of the 32 state bits over GF(2); the table holds that map raised to every power of two (as its 32
// columns), built at compile time, so a jump of n steps is one matrix-vector product per set bit of n.
// Any thread; no state.
#pragma once

#include <cstdint>

namespace nx {

struct XorshiftJumpTable {
    uint32_t column[64][32]; // column[i][b]: the state bit b becomes after 2^i steps
};

constexpr uint32_t xorshiftStep(uint32_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

constexpr uint32_t applyJump(const uint32_t (&column)[32], uint32_t x) noexcept {
    uint32_t r = 0;
    for (int b = 0; b < 32; ++b)
        if ((x >> b) & 1u) r ^= column[b];
    return r;
}

constexpr XorshiftJumpTable makeXorshiftJumpTable() noexcept {
    XorshiftJumpTable t{};
    for (int b = 0; b < 32; ++b) t.column[0][b] = xorshiftStep(uint32_t{1} << b);
    for (int i = 1; i < 64; ++i)
        for (int b = 0; b < 32; ++b) t.column[i][b] = applyJump(t.column[i - 1], t.column[i - 1][b]);
    return t;
}

inline constexpr XorshiftJumpTable kXorshiftJumps = makeXorshiftJumpTable();

// The state after `steps` calls of next() from `state`.
constexpr uint32_t jumpXorshift(uint32_t state, uint64_t steps) noexcept {
    for (int i = 0; i < 64 && steps != 0; ++i, steps >>= 1)
        if (steps & 1u) state = applyJump(kXorshiftJumps.column[i], state);
    return state;
}

} // namespace nx
