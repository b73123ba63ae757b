// What the CPU and the OS offer, and which kernel level that allows.
//
// A kernel file compiled with -mavx512bw may contain AVX-512BW instructions
// anywhere the compiler chose to use them, not only where its source asks
// for them, so a level is only usable when *every* feature its files are
// compiled for is reported.  The sets below list exactly those features (see
// the -m flags in CMakeLists.txt), and each kernel file checks at compile
// time that it was not built for anything outside its set
// (VADUZ_KERNEL_FILE_FOR), so the run-time choice and the build cannot
// drift apart silently.
//
// Header-only so that every subsystem can choose its kernels the same way
// without linking another subsystem.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace vaduz::cpu {

// One bit per feature.  The OS bits say that the OS saves the wide
// registers on a context switch (XCR0); without that the instructions fault
// even on a CPU that has them.
enum Feature : uint32_t {
  kSse3 = 1u << 0,
  kSsse3 = 1u << 1,
  kSse41 = 1u << 2,
  kSse42 = 1u << 3,
  kPopcnt = 1u << 4,
  kAvx = 1u << 5,
  kAvx2 = 1u << 6,
  kFma = 1u << 7,
  kF16c = 1u << 8,
  kBmi1 = 1u << 9,
  kBmi2 = 1u << 10,
  kAvx512f = 1u << 11,
  kAvx512bw = 1u << 12,
  kAvx512dq = 1u << 13,
  kAvx512vl = 1u << 14,
  kAvx512cd = 1u << 15,
  kAvx512vbmi = 1u << 16,
  kAvx512ifma = 1u << 17,
  kAvx512vnni = 1u << 18,
  kAvx512bf16 = 1u << 19,
  kAvx512fp16 = 1u << 20,
  kOsYmm = 1u << 21,  // XCR0: SSE and AVX state
  kOsZmm = 1u << 22,  // XCR0: opmask and both halves of the 512-bit state
  kAvxVnni = 1u << 23,
};

// Everything the *__avx2.cc files are compiled for (-mavx2 -mfma -mf16c,
// which imply SSE3 to SSE4.2, POPCNT and AVX), plus OS support.
inline constexpr uint32_t kAvx2Level =
    kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt | kAvx | kAvx2 | kFma | kF16c | kOsYmm;
// Everything the *__avx512.cc files are compiled for (the AVX2 level plus
// -mavx512f -mavx512bw -mavx512dq -mavx512vl), plus OS support.
inline constexpr uint32_t kAvx512Level =
    kAvx2Level | kAvx512f | kAvx512bw | kAvx512dq | kAvx512vl | kOsZmm;

// Kernel levels, widest last.  The order matters: callers compare levels.
enum class Level : int { scalar = 0, avx2 = 1, avx512 = 2 };

inline constexpr uint32_t level_features(Level l) {
  return l == Level::avx512 ? kAvx512Level : l == Level::avx2 ? kAvx2Level : 0u;
}

// The widest level whose every feature is in `features`.
inline constexpr Level select_level(uint32_t features) {
  if ((features & kAvx512Level) == kAvx512Level) return Level::avx512;
  if ((features & kAvx2Level) == kAvx2Level) return Level::avx2;
  return Level::scalar;
}

// The features the current translation unit is compiled for.
inline constexpr uint32_t compiled_features() {
  uint32_t f = 0;
#ifdef __SSE3__
  f |= kSse3;
#endif
#ifdef __SSSE3__
  f |= kSsse3;
#endif
#ifdef __SSE4_1__
  f |= kSse41;
#endif
#ifdef __SSE4_2__
  f |= kSse42;
#endif
#ifdef __POPCNT__
  f |= kPopcnt;
#endif
#ifdef __AVX__
  f |= kAvx | kOsYmm;
#endif
#ifdef __AVX2__
  f |= kAvx2;
#endif
#ifdef __FMA__
  f |= kFma;
#endif
#ifdef __F16C__
  f |= kF16c;
#endif
#ifdef __BMI__
  f |= kBmi1;
#endif
#ifdef __BMI2__
  f |= kBmi2;
#endif
#ifdef __AVX512F__
  f |= kAvx512f | kOsZmm;
#endif
#ifdef __AVX512BW__
  f |= kAvx512bw;
#endif
#ifdef __AVX512DQ__
  f |= kAvx512dq;
#endif
#ifdef __AVX512VL__
  f |= kAvx512vl;
#endif
#ifdef __AVX512CD__
  f |= kAvx512cd;
#endif
#ifdef __AVX512VBMI__
  f |= kAvx512vbmi;
#endif
#ifdef __AVX512IFMA__
  f |= kAvx512ifma;
#endif
#ifdef __AVX512VNNI__
  f |= kAvx512vnni;
#endif
#ifdef __AVX512BF16__
  f |= kAvx512bf16;
#endif
#ifdef __AVX512FP16__
  f |= kAvx512fp16;
#endif
#ifdef __AVXVNNI__
  f |= kAvxVnni;
#endif
  return f;
}

// A kernel file states its level with this; the build fails if the file is
// compiled for a feature that the level's run-time check does not cover.
#define VADUZ_KERNEL_FILE_FOR(level)                                              \
  static_assert((::vaduz::cpu::compiled_features() &                              \
                 ~::vaduz::cpu::level_features(::vaduz::cpu::Level::level)) == 0, \
                "kernel file compiled for a CPU feature its level does not check")
// The same for a file whose run-time check is a level plus extra features
// (the integer products' VNNI files).
#define VADUZ_KERNEL_FILE_FOR_PLUS(level, extra)                                             \
  static_assert((::vaduz::cpu::compiled_features() &                                         \
                 ~(::vaduz::cpu::level_features(::vaduz::cpu::Level::level) | (extra))) == 0, \
                "kernel file compiled for a CPU feature its run-time check does not cover")

// What this CPU and OS report, read with CPUID and XGETBV.
inline uint32_t detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint32_t f = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (c & bit_SSE3) f |= kSse3;
  if (c & bit_SSSE3) f |= kSsse3;
  if (c & bit_SSE4_1) f |= kSse41;
  if (c & bit_SSE4_2) f |= kSse42;
  if (c & bit_POPCNT) f |= kPopcnt;
  if (c & bit_AVX) f |= kAvx;
  if (c & bit_FMA) f |= kFma;
  if (c & bit_F16C) f |= kF16c;
  if (c & bit_OSXSAVE) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6u) == 0x6u) f |= kOsYmm;
    if ((lo & 0xE6u) == 0xE6u) f |= kOsZmm;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (b & bit_BMI) f |= kBmi1;
    if (b & bit_AVX2) f |= kAvx2;
    if (b & bit_BMI2) f |= kBmi2;
    if (b & bit_AVX512F) f |= kAvx512f;
    if (b & bit_AVX512DQ) f |= kAvx512dq;
    if (b & bit_AVX512IFMA) f |= kAvx512ifma;
    if (b & bit_AVX512CD) f |= kAvx512cd;
    if (b & bit_AVX512BW) f |= kAvx512bw;
    if (b & bit_AVX512VL) f |= kAvx512vl;
    if (c & bit_AVX512VBMI) f |= kAvx512vbmi;
    if (c & bit_AVX512VNNI) f |= kAvx512vnni;
  }
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4))) f |= kAvxVnni;
  return f;
}

}  // namespace vaduz::cpu
