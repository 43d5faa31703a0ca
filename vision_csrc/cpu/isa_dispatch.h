// Which instruction set the CPU layout loops run with: the loops are
// templates over Isa, compiled once per instruction set, and run_widest picks
// the widest instance the CPU has at run time.
//
// Like the other headers of vision_csrc/cpu/, this one holds file-local
// definitions for the one translation unit of the layout loops
// (vision_csrc/cpu/layout_loops.cpp), as they were when that file was the only
// one to hold them; include it from there only.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace tessarn_vision {
namespace {

// The loops are compiled for three instruction sets and the widest the CPU has
// is picked at run time, where it is the faster. The build targets baseline
// x86-64 (SSE2), which has no permute that interleaves 16- or 32-bit channels,
// so there the compiler leaves the channel loops scalar; with AVX2, and
// AVX-512 (AVX512BW for 16-bit lanes), it turns them into permutes, and the
// RGB loops have hand-written interleaves for both. The AVX-512 instance runs
// the AVX2 RGB loops for every patch size they take (move_rgb_patch_row_avx2),
// but for 32-bit patchify of 2 to 15 pixels and 16-bit patchify of 16, which
// keep AVX-512 loops that write the tokens in order; the sizes the AVX2 loops
// do not take keep the AVX-512 instance's own loops. Each choice is the one
// that measured faster, or even, on an AVX-512 CPU (the figures are in
// docs/performance.md).
#if defined(__GNUC__) && defined(__x86_64__)
#define TESSARN_LAYOUT_CLONES 1
#define TESSARN_TARGET_AVX2 __attribute__((target("avx2")))
#define TESSARN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#else
#define TESSARN_LAYOUT_CLONES 0
#endif

enum class Isa { kBaseline, kAvx2, kAvx512 };

// ATEN_CPU_CAPABILITY ("default", "avx2", "avx512"), which caps PyTorch's own
// CPU kernels, caps these loops too, read once: so one machine can run every
// instance (the tests do).
Isa capability_cap() {
  const char* cap = std::getenv("ATEN_CPU_CAPABILITY");
  if (cap == nullptr) return Isa::kAvx512;
  const std::string_view name(cap);
  if (name == "default") return Isa::kBaseline;
  if (name == "avx2") return Isa::kAvx2;
  return Isa::kAvx512;
}

Isa host_isa() {
#if TESSARN_LAYOUT_CLONES
  static const Isa isa = [] {
    const Isa host =
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") ? Isa::kAvx512
        : __builtin_cpu_supports("avx2")                                         ? Isa::kAvx2
                                                                                 : Isa::kBaseline;
    return std::min(host, capability_cap());
  }();
  return isa;
#else
  return Isa::kBaseline;
#endif
}

// Kernel::run<isa> is always inlined, so each of these is the kernel compiled
// for one instruction set.
template <typename Kernel, typename... Args>
void run_baseline(Args... args) {
  Kernel::template run<Isa::kBaseline>(args...);
}
#if TESSARN_LAYOUT_CLONES
template <typename Kernel, typename... Args>
TESSARN_TARGET_AVX2 void run_avx2(Args... args) {
  Kernel::template run<Isa::kAvx2>(args...);
}
template <typename Kernel, typename... Args>
TESSARN_TARGET_AVX512 void run_avx512(Args... args) {
  Kernel::template run<Isa::kAvx512>(args...);
}
#endif

// A kernel whose AVX2 instance is no faster than its baseline one says so
// with `static constexpr bool kAvx2 = false`; an AVX2 CPU then runs the
// baseline instance.
template <typename Kernel, typename = void>
struct RunsAvx2 : std::true_type {};
template <typename Kernel>
struct RunsAvx2<Kernel, std::void_t<decltype(Kernel::kAvx2)>>
    : std::bool_constant<Kernel::kAvx2> {};

template <typename Kernel, typename... Args>
void run_widest(Args... args) {
#if TESSARN_LAYOUT_CLONES
  switch (host_isa()) {
    case Isa::kAvx512: return run_avx512<Kernel>(args...);
    case Isa::kAvx2:
      if constexpr (RunsAvx2<Kernel>::value) return run_avx2<Kernel>(args...);
      break;
    case Isa::kBaseline: break;
  }
#endif
  run_baseline<Kernel>(args...);
}

}  // namespace
}  // namespace tessarn_vision
