// The vector instructions the kernel sets may use, asked of the processor
// once per process: every kernel set (the window denoiser's DCTs, tarnel's
// kernels and window estimate, the noise estimate's outer sums) picks the
// widest of its builds at or below chosen_simd().
//
// DCTSUITE_SIMD caps the choice, for debugging and for comparing paths:
// "scalar" (the plain reference kernels), "sse2" or "vector" (the build's own
// vector width: SSE2 on x86-64, NEON on arm64), "avx2", "avx512". A cap above
// what the processor runs, or any other value, leaves the processor's own
// choice. Every path gives the same bits, so the variable changes only speed.
//
// All of it is inline, so that each object module that needs it carries it
// and the copies fold into one when modules are linked together.
#ifndef DCTSUITE_CPU_FEATURES_H
#define DCTSUITE_CPU_FEATURES_H

#include <cstdlib>
#include <cstring>

namespace dctsuite {

// Ordered: each level runs the ones below it.
enum class Simd { scalar = 0, vector = 1, avx2 = 2, avx512 = 3 };

inline const char *simd_name(Simd s) {
  switch (s) {
    case Simd::scalar:
      return "scalar";
    case Simd::vector:
      return "vector";
    case Simd::avx2:
      return "avx2";
    case Simd::avx512:
      return "avx512";
  }
  return "?";
}

// A DCTSUITE_SIMD value: true and *s set, or false for anything else.
inline bool parse_simd(const char *text, Simd *s) {
  if (text == nullptr) return false;
  const struct {
    const char *name;
    Simd level;
  } names[] = {{"scalar", Simd::scalar}, {"vector", Simd::vector}, {"sse2", Simd::vector},
               {"neon", Simd::vector},   {"avx2", Simd::avx2},     {"avx512", Simd::avx512}};
  for (const auto &n : names)
    if (std::strcmp(text, n.name) == 0) {
      *s = n.level;
      return true;
    }
  return false;
}

// The widest level this processor and its operating system run (the checks
// include the saving of the wider registers).
inline Simd cpu_simd() {
  static const Simd level = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Simd::avx512;
    if (__builtin_cpu_supports("avx2")) return Simd::avx2;
    return Simd::vector;
#else
    return Simd::vector;  // the generic vectors build on any target
#endif
  }();
  return level;
}

// The level the kernel sets choose from: cpu_simd(), capped by a valid
// DCTSUITE_SIMD, decided at the first call.
inline Simd chosen_simd() {
  static const Simd level = [] {
    Simd cap = Simd::avx512;
    if (!parse_simd(std::getenv("DCTSUITE_SIMD"), &cap)) cap = Simd::avx512;
    return cap < cpu_simd() ? cap : cpu_simd();
  }();
  return level;
}

// Whether the processor runs level s (for asking for a set by name).
inline bool cpu_runs(Simd s) { return s <= cpu_simd(); }

// Whether the kernel sets may choose level s on their own.
inline bool simd_chosen(Simd s) { return s <= chosen_simd(); }

}  // namespace dctsuite

#endif  // DCTSUITE_CPU_FEATURES_H
