// Coverage feedback for libFuzzer from GCC-built code. GCC instruments with
// -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp, while
// current libFuzzer reads only clang's inline 8-bit counters and refuses
// trace-pc. This file turns each trace-pc call into a bump of a counter picked
// by a hash of the caller's address, and hands the counter array to libFuzzer
// as one module of inline counters. Collisions merge a few edges into one
// feature; the comparison tracing (trace-cmp) goes to libFuzzer unchanged.
//
// It must not be instrumented itself (the hook would call itself), so it is
// compiled with the coverage flags removed (fuzz/CMakeLists.txt).

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t(1) << 18;
alignas(64) uint8_t counters[kCounters];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

__attribute__((constructor)) static void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  uint64_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 29)) * 0x9E3779B97F4A7C15ull;
  counters[pc >> (64 - 18)]++;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hooks for; they carry no useful guidance for text parsers.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
