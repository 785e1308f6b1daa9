#pragma once

/// \file
/// The run's time axis: the 32-bit cycle counters of every tile of a profile
/// report placed on one axis of 64-bit cycles, and the run's length on it.
///
/// The device's tiles count cycles with 32-bit counters that wrap on long
/// runs, and a report keeps the counters as read. The axis is made thus:
///
/// - Along one tile entry, a step lasts CycleSample::cycles() (its end minus
///   its start modulo 2^32), and the next step starts where it ended plus
///   the gap between that end counter and its own start counter, modulo
///   2^32 as well (decoding leaves no gap; a stored report may). So a tile's
///   time keeps increasing across a wrap.
/// - Tile entries are placed against one another by their first start
///   counters: each entry's offset is the difference between its first
///   start counter and that of the first entry with steps (the reference),
///   taken as a signed 32-bit value. Tiles whose counters started on both
///   sides of a wrap thus stay in order, as long as all tiles start within
///   2^31 cycles of one another.
/// - The axis' origin (cycle 0) is the earliest start of any tile entry.
///   The run's length is the span from there to the latest end of any tile
///   entry: ProfileSummary::run_length, which ProfileSummary::read() works
///   out one tile at a time, by the same placement.
///
/// Entries without steps take no place: they start and end at the origin.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <morvex_package/error.hpp>
#include <morvex_package/export.hpp>
#include <morvex_package/profile_report.hpp>

namespace morvex_package {

/// A sample with its place on the time axis.
struct MORVEX_PACKAGE_API TimedSample {
  const CycleSample* sample = nullptr;  ///< The sample, in the report.
  std::uint64_t start = 0;              ///< Where it starts: cycles since the axis' origin.
  std::uint64_t cycles = 0;             ///< Its length, sample->cycles().
};

/// One tile entry of a stored report, decoded and placed on the run's time
/// axis, as ProfileTimeline::walk_stored() hands it over.
struct MORVEX_PACKAGE_API PlacedTile {
  std::size_t index = 0;              ///< The entry's position in the report's tile list.
  std::size_t tile_count = 0;         ///< Entries in the report's tile list.
  const TileProfile* tile = nullptr;  ///< The entry, its samples decoded; valid during the call only.
  std::uint64_t start = 0;            ///< Where its first sample starts on the axis (0 without samples).
};

/// What ProfileTimeline::walk_stored() found beside the samples.
struct MORVEX_PACKAGE_API StoredTimeline {
  std::uint64_t clock_hz = 0;    ///< The report's clock rate.
  std::uint64_t tile_count = 0;  ///< Entries in the report's tile list.
  std::uint64_t step_count = 0;  ///< Samples in all of them.
  /// The run's length, as ProfileTimeline::run_length() and
  /// ProfileSummary::run_length have it.
  std::uint64_t run_length = 0;
};

/// Every tile entry of one report on the run's time axis. Holds a pointer to
/// the report, which must outlive it and stay unchanged, and two numbers
/// per tile entry: a view of a device-scale report walks the samples one
/// tile at a time, never holding all their places.
class MORVEX_PACKAGE_API ProfileTimeline {
 public:
  /// The time axis of `report`. Fails with PackageError::Invalid "profile
  /// cycle total overflow" when a tile entry has 2^30 samples or more (its
  /// time line could pass 2^64 - 1; a stored report holds at most 2^29 - 1),
  /// and with PackageError::Capnp when memory runs out.
  [[nodiscard]] static Result<ProfileTimeline> of(const ProfileReport& report);

  /// Places the report stored at the start of `input` on the time axis
  /// without holding it: the tile entries' first counters are read first,
  /// which fixes the origin, then each entry is decoded in turn, handed to
  /// `visit` with its place (walk its samples with walk_samples() from
  /// `start`) and dropped before the next. It holds the input and one tile
  /// entry's samples, never the whole report. It accepts exactly what
  /// ProfileReport::read(std::span<const std::uint8_t>) accepts and fails
  /// with the same PackageError, and as of() fails; entries visited before
  /// a failure stay visited. An exception `visit` throws is returned as
  /// PackageError::Capnp.
  [[nodiscard]] static Result<StoredTimeline> walk_stored(
      std::span<const std::uint8_t> input, const std::function<void(const PlacedTile&)>& visit);

  /// The run's length: from the origin to the latest end of any tile entry.
  [[nodiscard]] std::uint64_t run_length() const noexcept { return run_length_; }
  /// Where tile entry `index` (of the report's tile list) starts: the start
  /// of its first sample, in cycles since the origin.
  [[nodiscard]] std::uint64_t start(std::size_t index) const noexcept { return starts_[index]; }
  /// Where tile entry `index` ends: the end of its last sample (its start
  /// when it has none).
  [[nodiscard]] std::uint64_t end(std::size_t index) const noexcept { return ends_[index]; }

  /// Calls `visit(const TimedSample&)` for each sample of tile entry
  /// `index`, in order.
  template <class Visit>
  void walk(std::size_t index, Visit&& visit) const {
    walk_samples(report_->tiles[index].samples, starts_[index], std::forward<Visit>(visit));
  }

  /// Calls `visit(const TimedSample&)` for each of `samples`, one tile
  /// entry's, placed from `start` on; returns where the last one ends
  /// (`start` when there are none). The one rule of a tile's time line.
  /// Below 2^30 samples the result stays below 2^63 + start.
  template <class Visit>
  static std::uint64_t walk_samples(std::span<const CycleSample> samples, std::uint64_t start,
                                    Visit&& visit) {
    std::uint64_t at = start;
    const CycleSample* previous = nullptr;
    for (const auto& sample : samples) {
      if (previous) at += static_cast<std::uint32_t>(sample.start_cycle - previous->end_cycle);
      visit(TimedSample{&sample, at, sample.cycles()});
      at += sample.cycles();
      previous = &sample;
    }
    return at;
  }

 private:
  ProfileTimeline() = default;

  const ProfileReport* report_ = nullptr;
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint64_t> ends_;
  std::uint64_t run_length_ = 0;
};

}  // namespace morvex_package
