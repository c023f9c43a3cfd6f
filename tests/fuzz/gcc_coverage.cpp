// GCC has no libFuzzer instrumentation of its own: -fsanitize-coverage=trace-pc calls this at
// every basic block, and the block's address is mapped onto libFuzzer's inline 8-bit counters.
// This file itself is built without the instrumentation.
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

uint8_t counters[1 << 16];

struct Register {
    Register() { __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters); }
} register_counters;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & 0xffff];
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks for
// (clang never emits them); nothing in the parsers turns on them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
