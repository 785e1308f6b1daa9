#pragma once

// The timeline model: what the profile views (`profile-show`,
// `profile-trace` and its writers) share beyond the library's time axis
// (profile_timeline.hpp, which places every tile's steps on one time line):
// the step kinds in their order, and the choices every view of a report
// takes: which tiles and which window of time.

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
#include <morvex_package/profile_timeline.hpp>

namespace morvex_package::tool {

// Seconds for a cycle count; meaningful only with a clock rate above zero.
inline double cycles_to_seconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return static_cast<double>(cycles) / static_cast<double>(clock_hz);
}

std::string kind_name(ProfileStepKind kind);

// The step kinds in the order of their values: the rows of tables, the
// entries of legends.
constexpr std::array<ProfileStepKind, STEP_KIND_COUNT> kStepKinds{
    ProfileStepKind::Exchange, ProfileStepKind::Compute, ProfileStepKind::Synchronization,
    ProfileStepKind::Idle};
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
