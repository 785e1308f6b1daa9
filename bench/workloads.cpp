/*
 * Generates the synthetic packages and runtime output that the benchmarks run on, purely from
 * arithmetic on indices, so two calls with the same arguments give equal data. Helpers in the
 * unnamed namespace make payload bytes, profile steps, bindings and the host exchange, and the
 * functions after it assemble them into an Application. The rebuild edits a finished device-scale
 * package. The profile workload pairs a package with the output buffer its bindings describe, so
 * sizes and order in the two must change together.
 */
#include "workloads.hpp"

#include <string>

#include "little_endian_bytes.hpp"

namespace morvex_package::bench {
namespace {

constexpr std::uint32_t kDeviceTiles = 1472;

// Fills the buffer with the low byte of each state of a 32-bit xorshift generator, so the same
// seed repeats the same bytes.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The multiplier is odd, so different seeds start from different states. The + 1 keeps seed 0
  // away from state zero, which xorshift never leaves.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// A plan step as a compiler would emit it: short names, every kind in turn,
// an exchange activity on exchange steps and a metadata pair now and then.
ProfileStep planned_step(std::uint32_t index) {
  const auto kind = static_cast<ProfileStepKind>(index % 4);
  ProfileStep step{
      .local_index = index,
      .phase = index / 10,
      .epoch = index / 50,
      .operation = "op." + std::to_string(index % 10),
      .kind = kind,
      .kernel = "kernel." + std::to_string(index % 7),
      .exchange_event_cycles = kind == ProfileStepKind::Exchange ? 12u : 0u,
  };
  if (index % 10 == 0) step.metadata.push_back({.name = "reason", .value = "OperatorKernel"});
  if (kind == ProfileStepKind::Exchange) {
    // Starts lie 8 cycles apart and each activity lasts 5, so those of different steps never
    // overlap: step 10 would cover 80 to 85.
    step.exchange_activities.push_back(
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = index * 8, .end_cycle = index * 8 + 5});
  }
  return step;
}

std::vector<ProfileStep> planned_steps(std::uint32_t count) {
  std::vector<ProfileStep> steps;
  steps.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) steps.push_back(planned_step(i));
  return steps;
}

// Page 0 is left to the command. Call c takes its inputs from page 1 + c and puts its output on
// one of pages 9 to 15.
HostExchange device_host_exchange() {
  HostExchange exchange{.startup_mark = 0x5A5A, .command_page = 0, .command_offset = 64};
  for (std::uint32_t page = 0; page < 16; ++page) {
    exchange.pages.push_back({.index = page, .size = 1 << 20});
    exchange.attach_order.push_back(page);
  }
  for (std::uint32_t c = 0; c < 8; ++c) {
    HostCall call{.name = "call." + std::to_string(c), .command = c + 1, .phases = 2, .invocations = 1};
    for (std::uint32_t i = 0; i < 4; ++i) {
      call.inputs.push_back(
          {.page = 1 + c, .page_offset = i * 4096ull, .file_offset = i * 4096ull, .size = 4096});
    }
    // Calls 0 and 7 share page 9, but the offset grows by 8192 per call, so their outputs stay
    // apart, at 0 and 57344.
    call.outputs.push_back({.page = 9 + (c % 7), .page_offset = c * 8192ull, .file_offset = 0, .size = 8192});
    // Running end positions in the call's lists: four inputs in two pairs, then one output. The
    // last end must match the list's length.
    call.input_batch_ends = {2, 4};
    call.output_batch_ends = {1};
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

Binding tensor(std::string name, std::uint32_t index, std::uint32_t tiles) {
  // One row of the shape, 64 f32 values of 4 bytes, so tile t holds row t at file offset t * 256.
  constexpr std::uint64_t kSliceBytes = 256;
  Binding binding{.name = std::move(name), .dtype = "f32", .shape = {tiles, 64}, .slices = {}};
  binding.slices.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    binding.slices.push_back({.tile = tile,
                              .tile_address = 0xC0000 + index * static_cast<std::uint32_t>(kSliceBytes),
                              .file_offset = tile * kSliceBytes,
                              .size = kSliceBytes});
  }
  return binding;
}

}  // namespace

// Each tile carries four 16 KiB segments, which makes 92 MiB of segment data at scale 1. All tiles
// share one 100-step plan.
Application device_scale_package(std::uint32_t scale) {
  constexpr std::uint32_t kSegmentBytes = 16 * 1024;
  const std::uint32_t tiles = kDeviceTiles * scale;
  Application app;
  app.compiler_version = "bench-compiler 1.0";
  app.tiles.reserve(tiles);
  const std::vector<ProfileStep> steps = planned_steps(100);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    TileImage image{.physical_tile = tile,
                    .entry_point = 0x4C000,
                    .command_address = 0x4C100,
                    .diagnostic_address = 0x4C200,
                    .segments = {}};
    for (std::uint32_t s = 0; s < 4; ++s) {
      // Segments start 32 KiB apart but fill only 16 KiB, leaving a gap after each. The seed tile
      // * 4 + s gives every segment its own bytes.
      image.segments.push_back({.address = 0x4C000 + s * 0x8000,
                                .memory_size = kSegmentBytes,
                                .data = pattern(kSegmentBytes, tile * 4 + s),
                                .flags = s});
    }
    app.tiles.push_back(std::move(image));
    app.profile_tiles.push_back({.physical_tile = tile, .steps = steps});
  }
  for (std::uint32_t b = 0; b < 64; ++b) {
    // Gives 24 inputs, 24 outputs and 16 weights.
    auto& list = b < 24 ? app.inputs : b < 48 ? app.outputs : app.weights;
    list.push_back(tensor("tensor." + std::to_string(b), b, tiles));
  }
  app.host_exchange = device_host_exchange();
  app.entry_points = {{.name = "main", .command = 1, .external_syncs = 2}};
  for (std::uint32_t w = 0; w < 32; ++w) app.device_config_writes.push_back({.offset = w * 4, .value = w});
  app.debug_symbols = {{.name = "main", .address = 0x4C000}};
  app.debug_regions = {
      {.physical_tile = UNTIED_DEBUG_TILE, .address = 0x4C000, .size = 0x100, .name = "text"}};
  return app;
}

Application device_scale_rebuild() {
  Application app = device_scale_package();
  // Only the memory size grows, not the data. The last segment now runs from 0x64000 to 0x6A000,
  // exactly where the moved weight slices begin.
  for (auto& tile : app.tiles) tile.segments.back().memory_size += 0x2000;
  for (auto& slice : app.weights.back().slices) slice.tile_address = 0x6A000;
  return app;
}

// Many small records instead of large payloads: 256 segments of 64 bytes per tile, 16 KiB in all,
// with a 64-byte gap after each.
Application record_heavy_package(std::uint32_t tiles) {
  Application app;
  app.tiles.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    TileImage image{.physical_tile = tile, .entry_point = 0x4C000, .segments = {}};
    image.segments.reserve(256);
    for (std::uint32_t s = 0; s < 256; ++s) {
      image.segments.push_back(
          {.address = 0x4C000 + s * 0x80, .memory_size = 64, .data = pattern(64, s), .flags = 0});
    }
    app.tiles.push_back(std::move(image));
  }
  return app;
}

ProfileWorkload profile_workload(bool second_run) {
  constexpr std::uint32_t kSteps = 1000;
  constexpr std::uint64_t kPrefixBytes = 4096;
  // One counter more than there are steps, since a step's cycles are the difference between two
  // neighbouring counters.
  constexpr std::uint64_t kSliceBytes = (kSteps + 1) * 4;
  ProfileWorkload w;
  w.prefix_bytes = kPrefixBytes;
  // The prefix binding goes in before the cycles binding, matching the buffer, where the counters
  // follow the 4096 prefix bytes. Tile 2's counters thus start at 4096 + 2 * 4004 = 12104.
  w.package.outputs.push_back(
      Binding{.name = "prefix",
              .dtype = "u8",
              .shape = {kPrefixBytes},
              .slices = {{.tile = 0, .tile_address = 0x4C000, .file_offset = 0, .size = kPrefixBytes}}});
  Binding cycles{.name = std::string(PROFILE_CYCLES_BINDING), .dtype = "u32", .shape = {}, .slices = {}};
  w.runtime_output.assign(kPrefixBytes, 0xA5);
  w.runtime_output.reserve(kPrefixBytes + kDeviceTiles * kSliceBytes);
  const std::vector<ProfileStep> steps = planned_steps(kSteps);
  for (std::uint32_t tile = 0; tile < kDeviceTiles; ++tile) {
    cycles.slices.push_back(
        {.tile = tile, .tile_address = 0x4C100, .file_offset = tile * kSliceBytes, .size = kSliceBytes});
    std::uint32_t counter = 0xFFFF0000u + tile;  // wraps within the run
    // The increment sees i already advanced, so step 0 of tile 0 takes 98 cycles, or 97 in the
    // second run. At most 6 cycles are taken off, so every step stays positive.
    for (std::uint32_t i = 0; i <= kSteps; ++i, counter += 97 + i % 13 - (second_run ? (tile + i) % 7 : 0)) {
      demo::append_le32(w.runtime_output, counter);
    }
    w.package.profile_tiles.push_back({.physical_tile = tile, .steps = steps});
  }
  // Needs the finished slice list and must come before the move below: 1472 * 1001 = 1473472
  // counters.
  cycles.shape = {static_cast<std::uint32_t>(cycles.slices.size() * (kSteps + 1))};
  w.package.outputs.push_back(std::move(cycles));
  return w;
}

// Counts stored data rather than memory_size, so a device-scale package and its rebuild give the
// same total.
std::uint64_t segment_data_bytes(const Application& app) {
  std::uint64_t total = 0;
  for (const auto& tile : app.tiles) {
    for (const auto& segment : tile.segments) total += segment.data.size();
  }
  return total;
}

}  // namespace morvex_package::bench
