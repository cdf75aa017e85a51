#pragma once

// Which vector instructions the matchers may use on the target being built,
// decided once here for every matcher. The vector loops need GCC-style target
// attributes and the x86 intrinsics; anything else builds the portable loops
// only. Which of them a processor runs is still chosen at run time.

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// SSE2 and SSSE3 loops, behind target attributes.
#define TRAWLER_SIMD_X86 1
#include <immintrin.h>
// GCC cannot keep 32-byte spill slots aligned on Windows stacks, so AVX2 code
// there risks faulting on an aligned store; the 16-byte loops are kept.
#if !defined(_WIN32)
#define TRAWLER_SIMD_AVX2 1
// The 64-byte loop with mask registers, for the same reason not on Windows.
#define TRAWLER_SIMD_AVX512 1
#endif
#endif

#if defined(TRAWLER_SIMD_X86) && defined(__i386__)
// 32-bit callers may only keep the stack 4-byte aligned.
#define TRAWLER_SIMD_REALIGN __attribute__((force_align_arg_pointer))
#else
#define TRAWLER_SIMD_REALIGN
#endif
