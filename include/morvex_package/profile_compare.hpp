#pragma once

/// \file
/// Two profile reports compared: the device-wide figures, and the cycles per
/// kernel, per operation and per tile, each as the first report has it
/// against the second.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_summary.hpp>

namespace morvex_package {

/// A count in the first report (`a`) and in the second (`b`); also a count
/// of bytes in two memory maps (ByteChange).
struct MORVEX_PACKAGE_API CycleChange {
  std::uint64_t a = 0;  ///< The count in the first report or map.
  std::uint64_t b = 0;  ///< The count in the second report or map.

  /// How far the count moved, |b - a|; never wraps.
  [[nodiscard]] std::uint64_t magnitude() const noexcept { return b >= a ? b - a : a - b; }
  /// Whether the second count is below the first.
  [[nodiscard]] bool fell() const noexcept { return b < a; }
  /// b / a, or no value when `a` is 0.
  [[nodiscard]] std::optional<double> ratio() const noexcept {
    if (a == 0) return std::nullopt;
    return static_cast<double>(b) / static_cast<double>(a);
  }
  /// Both counts equal.
  bool operator==(const CycleChange&) const = default;
};

/// Which of the two reports hold a kernel, an operation or a tile.
enum class ProfilePresence : std::uint8_t {
  Both = 0,        ///< Both reports hold it.
  FirstOnly = 1,   ///< Only the first report holds it; its `b` counts are 0.
  SecondOnly = 2,  ///< Only the second report holds it; its `a` counts are 0.
};

/// The name of a presence in the comparison's JSON and Python forms:
/// "both", "first only" or "second only".
MORVEX_PACKAGE_API [[nodiscard]] std::string_view presence_name(ProfilePresence presence) noexcept;

/// The cycles and steps of one kernel or operation in both reports, summed
/// over every tile.
struct MORVEX_PACKAGE_API NamedChange {
  std::string name;                                  ///< The kernel or operation.
  ProfilePresence presence = ProfilePresence::Both;  ///< Which reports have steps of it.
  CycleChange cycles;                                ///< Cycles of its steps.
  CycleChange steps;                                 ///< Number of its steps.
  /// Every field equal.
  bool operator==(const NamedChange&) const = default;
};

/// The cycles of one physical tile in both reports. A tile that a report
/// lists more than once counts with all its entries.
struct MORVEX_PACKAGE_API TileChange {
  std::uint32_t physical_tile = 0;                   ///< The tile.
  ProfilePresence presence = ProfilePresence::Both;  ///< Which reports list it.
  CycleChange cycles;                                ///< Cycles of all its steps.
  /// Cycles of its steps per kind, indexed by the ProfileStepKind value.
  std::array<CycleChange, STEP_KIND_COUNT> by_kind{};
  /// Every field equal.
  bool operator==(const TileChange&) const = default;
};

/// Two reports compared. Each list holds every kernel, operation or tile of
/// either report, the largest change (by CycleChange::magnitude() of its
/// cycles) first, ties by name or tile number.
struct MORVEX_PACKAGE_API ProfileComparison {
  CycleChange clock_hz;    ///< The reports' clock rates.
  CycleChange tile_count;  ///< Entries in their tile lists.
  CycleChange step_count;  ///< Their samples.
  /// Their runs' lengths: ProfileSummary::run_length, from the earliest
  /// start on any tile to the latest end.
  CycleChange run_length;
  CycleChange busiest_cycles;  ///< Their busiest tile entries' cycles (ProfileSummary::busiest_cycles).
  CycleChange total_cycles;    ///< Cycles of all their steps.
  std::array<CycleChange, STEP_KIND_COUNT> by_kind{};  ///< Cycles per step kind, by ProfileStepKind value.
  double imbalance_a = 0;                              ///< ProfileSummary::imbalance() of the first report.
  double imbalance_b = 0;                              ///< ProfileSummary::imbalance() of the second report.
  std::vector<NamedChange> kernels;                    ///< Kernels, the largest change first.
  std::vector<NamedChange> operations;                 ///< Operations, the largest change first.
  std::vector<TileChange> tiles;                       ///< Tiles, the largest change first.
  /// Every field equal.
  bool operator==(const ProfileComparison&) const = default;
};

/// Compares two summaries: `a` is the first (the earlier run), `b` the
/// second. Fails with PackageError::Capnp when memory runs out.
MORVEX_PACKAGE_API [[nodiscard]] Result<ProfileComparison> compare_profiles(const ProfileSummary& a,
                                                                            const ProfileSummary& b);

/// Compares two reports: the summaries of both (ProfileSummary::of), then
/// compare_profiles on them; fails as those do.
MORVEX_PACKAGE_API [[nodiscard]] Result<ProfileComparison> compare_profiles(const ProfileReport& a,
                                                                            const ProfileReport& b);

}  // namespace morvex_package
