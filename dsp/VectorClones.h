// Runtime dispatch for the vector kernels: a function marked NX_VECTOR_CLONES is compiled twice, for
// x86-64 with AVX2 and for the baseline, and the loader picks the AVX2 one where the CPU has it (one
// binary). Floating-point contraction stays off in both (-ffp-contract=off), so they compute the same.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(NX_SANITIZER_BUILD)
#define NX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NX_VECTOR_CLONES
#endif
