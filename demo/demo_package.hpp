#pragma once

// A made-up but valid profiled package and a runtime output to go with it,
// so that the profile commands can be tried without a device.

#include <cstdint>
#include <vector>

#include <morvex_package/application.hpp>

namespace morvex_package::demo {

struct DemoRun {
  Application package;
  std::vector<std::uint8_t> runtime_output;
};

// Which run of the demo program: the first one, or the same program after
// a kernel change, for comparing two runs. The tuned run does its second
// layer's matmul with a faster kernel of another name (matmul_f16_16x16,
// about half the cycles); every other step takes the same cycles as in the
// first run. Its build differs in memory too: the code is longer by the new
// kernel, and each tile's workspace an eighth smaller.
enum class DemoVariant { First, Tuned };

// `tiles` tiles (physical tiles 0 to tiles - 1), each with a multi-step
// profile plan covering every step kind, and memory that fills differently
// from tile to tile: code, data and a workspace in segments, the tensors,
// named regions (the code, its kernels, the stack), one tile in 29 nearly
// full. The counters are the same for every call: they come from a fixed
// seed.
DemoRun demo_run(std::uint32_t tiles, DemoVariant variant = DemoVariant::First);

}  // namespace morvex_package::demo
