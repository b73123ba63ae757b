// Which kernel table runs: chosen once from what the CPU reports.
#include <cpuid.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "rt/kernels.h"
#include "rt/math.h"

namespace rt::math {
namespace {

// F16C straight from CPUID: not every compiler's __builtin_cpu_supports
// knows the name.
bool cpu_has_f16c() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

// The compiler's feature probe also checks that the OS saves the wide registers.
bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
}

bool cpu_has_avx512() {
  return cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}

Isa widest_isa() {
  if (cpu_has_avx512()) return Isa::avx512;
  if (cpu_has_avx2()) return Isa::avx2;
  return Isa::scalar;
}

std::atomic<int>& active_slot() {
  static std::atomic<int> slot{static_cast<int>(widest_isa())};
  return slot;
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return "scalar";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  return "?";
}

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return true;
    case Isa::avx2:
      return cpu_has_avx2();
    case Isa::avx512:
      return cpu_has_avx512();
  }
  return false;
}

Isa active_isa() { return static_cast<Isa>(active_slot().load(std::memory_order_relaxed)); }

void use_isa(Isa isa) {
  if (!isa_supported(isa))
    throw std::runtime_error(std::string("instruction set not supported by this CPU: ") +
                             isa_name(isa));
  active_slot().store(static_cast<int>(isa), std::memory_order_relaxed);
}

namespace detail {

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::avx512:
      return kernels_avx512();
    case Isa::avx2:
      return kernels_avx2();
    case Isa::scalar:
      break;
  }
  return kernels_scalar();
}

const Kernels& active_kernels() { return kernels_for(active_isa()); }

}  // namespace detail
}  // namespace rt::math
