#pragma once

/// \file
/// The figures of one profile report: its length in time, its busiest tile,
/// its cycles in all, per step kind, per kernel, per operation and per tile.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/profile_report.hpp>

namespace morvex_package {

/// The figures of one report. Small next to the report (its size follows
/// the number of tiles and of distinct names, not of steps), so that a
/// program can look at or compare large reports holding only one in memory
/// at a time.
///
/// Two figures measure a run, and they differ: `run_length` is how long the
/// run took, from the earliest start of a step on any tile to the latest end
/// (see profile_timeline.hpp for how the tiles' counters are placed on one
/// time axis); `busiest_cycles` is the work of the one tile entry whose steps
/// take the most cycles, added up step by step. Tiles that start at
/// different times make the run longer than any one tile's work.
struct MORVEX_PACKAGE_API ProfileSummary {
  /// Cycles and steps of one kernel or operation.
  struct Named {
    std::string name;          ///< The kernel or operation.
    std::uint64_t cycles = 0;  ///< Cycles of its steps.
    std::uint64_t steps = 0;   ///< Number of its steps.
    /// Cycles of its steps per step kind, by ProfileStepKind value.
    std::array<std::uint64_t, STEP_KIND_COUNT> cycles_by_kind{};
    /// Number of its steps per step kind, by ProfileStepKind value.
    std::array<std::uint64_t, STEP_KIND_COUNT> steps_by_kind{};
    /// Every field equal.
    bool operator==(const Named&) const = default;
  };
  /// Cycles of one physical tile, all its entries in the report together.
  struct Tile {
    std::uint32_t physical_tile = 0;  ///< The tile.
    std::array<std::uint64_t, STEP_KIND_COUNT>
        by_kind{};  ///< Cycles per step kind, by ProfileStepKind value.
    /// Every field equal.
    bool operator==(const Tile&) const = default;
  };

  std::uint64_t clock_hz = 0;    ///< The report's clock rate.
  std::uint64_t tile_count = 0;  ///< Entries in the report's tile list.
  std::uint64_t step_count = 0;  ///< Samples in all of them.
  /// The run's length in cycles: from the earliest start of a step on any
  /// tile to the latest end, on the time axis of ProfileTimeline (0 without
  /// steps).
  std::uint64_t run_length = 0;
  /// The physical tile of the busiest tile entry: the first, in report
  /// order, of those whose steps take the most cycles (0 without steps).
  std::uint32_t busiest_tile = 0;
  /// The cycles of all steps of the busiest tile entry (0 without steps).
  std::uint64_t busiest_cycles = 0;
  /// The tile entries that have steps.
  std::uint64_t measured_tiles = 0;
  std::uint64_t total_cycles = 0;                        ///< Cycles of every step.
  std::array<std::uint64_t, STEP_KIND_COUNT> by_kind{};  ///< Cycles per step kind, by ProfileStepKind value.
  std::vector<Named> kernels;     ///< Kernels by name; steps without a kernel are left out.
  std::vector<Named> operations;  ///< Operations by name, the empty name included.
  std::vector<Tile> tiles;        ///< Tiles by number.

  /// The mean work of a tile entry with steps: total_cycles divided by
  /// measured_tiles (0 when no entry has steps).
  [[nodiscard]] double mean_cycles() const noexcept;
  /// How far the busiest tile entry's work lies above the mean: its cycles
  /// (busiest_cycles) divided by mean_cycles(). 1 when the entries with
  /// steps have no cycles at all, 0 when no entry has steps.
  [[nodiscard]] double imbalance() const noexcept;

  /// The summary of a report. A step's cycles are CycleSample::cycles().
  /// Fails with PackageError::Invalid "profile cycle total overflow" when a
  /// total would pass 2^64 - 1 (or a tile has 2^30 samples or more, whose
  /// time line could pass it), and with PackageError::Capnp when memory runs
  /// out.
  [[nodiscard]] static Result<ProfileSummary> of(const ProfileReport& report);
  /// The summary of one entry of a report's tile list, as of() makes it for
  /// a report of `clock_hz` that holds only this entry; with the same
  /// errors.
  [[nodiscard]] static Result<ProfileSummary> of(const TileProfile& tile, std::uint64_t clock_hz);
  /// The summary of the report stored at the start of `input`, made while
  /// its tiles are decoded, one at a time: it holds the input and one
  /// tile's samples, never the whole report. It accepts exactly what
  /// ProfileReport::read(std::span<const std::uint8_t>) accepts and fails
  /// with the same PackageError; then as of().
  [[nodiscard]] static Result<ProfileSummary> read(std::span<const std::uint8_t> input);
  /// As read(std::span<const std::uint8_t>), of a message taken in once
  /// (input.hpp).
  [[nodiscard]] static Result<ProfileSummary> read(const StoredMessage& message);

  /// Every field equal.
  bool operator==(const ProfileSummary&) const = default;
};

}  // namespace morvex_package
