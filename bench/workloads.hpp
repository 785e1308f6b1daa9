#pragma once

// Device-scale workloads, generated in memory and the same on every run.

#include <cstdint>
#include <vector>

#include <morvex_package/application.hpp>

namespace morvex_package::bench {

// W1: 1472 tiles x 4 segments x 16 KiB (92 MiB of segment data), 64
// bindings with one slice per tile, 16 host pages, 8 host calls and a
// 100-step profile plan per tile. `scale` multiplies the tiles, and with
// them every list that grows with the device: 4 is W1x4.
Application device_scale_package(std::uint32_t scale = 1);

// W1 built again after a change: each tile's last segment reserves 8 KiB
// more (zero fill), and tensor.63 has moved behind it. For comparing the
// memory of two builds.
Application device_scale_rebuild();

// W2: 1472 tiles x 256 segments of 64 bytes, and nothing else. `tiles`
// scales it down to show how validation grows.
Application record_heavy_package(std::uint32_t tiles = 1472);

// W3: 1472 tiles x 1000 profiled steps, a "prefix" output before
// "profile.cycles", and a runtime output holding every tile's counters.
struct ProfileWorkload {
  Application package;
  std::vector<std::uint8_t> runtime_output;
  std::uint64_t prefix_bytes;  // where the profile binding starts
};
// `second_run`: the same program run again, its steps a few cycles longer or
// shorter, tile by tile and step by step (for comparing two reports).
ProfileWorkload profile_workload(bool second_run = false);

// The bytes of segment data of a package.
std::uint64_t segment_data_bytes(const Application& app);

}  // namespace morvex_package::bench
