#pragma once

// The run's time axis of profile_timeline.hpp, made one tile entry at a
// time: what a summary read tile by tile (ProfileSummary::read) and a
// timeline of a report in memory (ProfileTimeline::of) both place their
// tiles with. It keeps the reference counter and the earliest start and
// latest end so far, nothing per tile.

#include <cstdint>
#include <optional>
#include <span>

#include <morvex_package/profile_report.hpp>

namespace morvex_package::detail {

class TimeAxis {
 public:
  // Where one tile entry lies: its first start against the reference (the
  // first start counter of the first entry with samples), and the cycles
  // from its first start to its last end.
  struct Place {
    std::int64_t offset = 0;
    std::uint64_t extent = 0;
  };

  // Places the next tile entry of the report; nothing for one without
  // samples. Throws a Failure ("profile cycle total overflow") for 2^30
  // samples or more, whose extent could pass what the axis holds.
  std::optional<Place> add(std::span<const CycleSample> samples);

  // The earliest offset of any entry placed (0 before any): the origin.
  std::int64_t origin() const { return earliest_; }
  // From the origin to the latest end.
  std::uint64_t run_length() const {
    // latest_ - earliest_ is below 2^64, though it may not fit an int64.
    return static_cast<std::uint64_t>(latest_) - static_cast<std::uint64_t>(earliest_);
  }

 private:
  std::optional<std::uint32_t> reference_;
  std::int64_t earliest_ = 0;
  std::int64_t latest_ = 0;
};

}  // namespace morvex_package::detail
