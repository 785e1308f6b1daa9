#pragma once

// The timeline model: what the profile views (`profile-show`,
// `profile-trace` and its writers) compute from a report. Tiles laid out on
// one time line, the step kinds in their order, and the choices every view
// of a report takes: which tiles and which window of time.
//
// Cycle counters are 32 bits wide and wrap on long runs. A step's length is
// therefore taken modulo 2^32 (end - start in uint32 arithmetic), and each
// tile's time line is accumulated from those lengths so that it keeps
// increasing across a wrap. The stored report values are never changed.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvex_package/error.hpp>
#include <morvex_package/profile_report.hpp>

namespace morvex_package::tool {

// A step's length in cycles, correct across one counter wrap.
inline std::uint32_t sample_cycles(const CycleSample& sample) {
  return sample.end_cycle - sample.start_cycle;
}

struct TimedSample {
  const CycleSample* sample;
  std::uint64_t start;   // cycles since the time line's origin
  std::uint64_t cycles;  // sample_cycles(*sample)
};

// Every tile's time line, sharing one origin: the earliest first counter.
// Tiles are placed against each other by the difference of their first
// counters taken as a signed 32-bit value, which keeps tiles whose counters
// started on both sides of a wrap together. A gap between one sample's end
// and the next one's start (not produced by decoding, but possible in a
// stored report) is kept, modulo 2^32 as well.
//
// Samples are placed one tile at a time as a view walks the report, so a
// view of a device-scale report holds no more than one tile's places.
class TimelineLayout {
 public:
  explicit TimelineLayout(const ProfileReport& report);

  // Calls visit(const TimedSample&) for each sample of report tile `index`,
  // in order.
  template <class Visit>
  void walk(std::size_t index, Visit&& visit) const {
    std::uint64_t at = starts_[index];
    const CycleSample* previous = nullptr;
    for (const auto& sample : report_.tiles[index].samples) {
      if (previous) at += static_cast<std::uint32_t>(sample.start_cycle - previous->end_cycle);
      visit(TimedSample{&sample, at, sample_cycles(sample)});
      at += sample_cycles(sample);
      previous = &sample;
    }
  }

  // Where report tile `index` starts and where its last sample ends (its
  // start when it has none), in cycles since the origin.
  std::uint64_t start(std::size_t index) const { return starts_[index]; }
  std::uint64_t end(std::size_t index) const { return ends_[index]; }
  // The latest end of any tile.
  std::uint64_t span() const { return span_; }

 private:
  const ProfileReport& report_;
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint64_t> ends_;
  std::uint64_t span_ = 0;
};

// Seconds for a cycle count; meaningful only with a clock rate above zero.
inline double cycles_to_seconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return static_cast<double>(cycles) / static_cast<double>(clock_hz);
}

std::string kind_name(ProfileStepKind kind);

// The step kinds in the order of their values: the rows of tables, the
// entries of legends.
constexpr std::array<ProfileStepKind, 4> kStepKinds{ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                                    ProfileStepKind::Synchronization, ProfileStepKind::Idle};
inline std::size_t kind_index(ProfileStepKind kind) {
  return static_cast<std::size_t>(kind) % kStepKinds.size();
}

// Tiles named on the command line as a list of numbers and ranges:
// "3", "0-15", "0,4-7,12". No list selects every tile.
class TileSelection {
 public:
  TileSelection() = default;  // every tile

  // The selection a list names, or why the text names none.
  static std::pair<std::optional<TileSelection>, std::string> parse(std::string_view text);

  bool contains(std::uint32_t physical_tile) const;
  bool everything() const { return ranges_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // inclusive bounds
  std::string text_;
};

// What a view shows: the selected tiles, and the steps that overlap the
// window [from, to) of cycles since the time line's origin.
struct ViewSelection {
  TileSelection tiles;
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();

  bool shows(const TimedSample& timed) const {
    // A step without length shows when it lies inside the window.
    return timed.start < to && (timed.start + timed.cycles > from || timed.start >= from);
  }
  bool whole_run() const { return from == 0 && to == std::numeric_limits<std::uint64_t>::max(); }
};

// The report tiles a view shows, in report order; a failure (against the
// report) when a tile list matches no tile of a report that has tiles.
Result<std::vector<std::size_t>> selected_tiles(const ProfileReport& report, const TileSelection& tiles);

}  // namespace morvex_package::tool
