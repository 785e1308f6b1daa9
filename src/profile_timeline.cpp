// The run's time axis (profile_timeline.hpp): the placement of tile entries,
// shared by ProfileTimeline and ProfileSummary.

#include <morvex_package/profile_timeline.hpp>

#include <algorithm>

#include "failure.hpp"
#include "time_axis.hpp"

namespace morvex_package {
namespace detail {
namespace {

// Below this many samples a tile's extent stays below 2^63 - 2^32, so that
// offsets (within +-2^31) and extents add up without overflow.
constexpr std::size_t kMaxTileSamples = std::size_t{1} << 30;

}  // namespace

std::optional<TimeAxis::Place> TimeAxis::add(std::span<const CycleSample> samples) {
  if (samples.empty()) return std::nullopt;
  if (samples.size() >= kMaxTileSamples) fail(PackageError::Invalid{"profile cycle total overflow"});
  const std::uint32_t first = samples.front().start_cycle;
  const bool first_entry = !reference_;
  if (first_entry) reference_ = first;
  // The signed difference keeps tiles that started on both sides of a wrap
  // in order.
  const Place place{
      .offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(first - *reference_)),
      .extent = ProfileTimeline::walk_samples(samples, 0, [](const TimedSample&) {}),
  };
  const std::int64_t end = place.offset + static_cast<std::int64_t>(place.extent);
  if (first_entry) {
    earliest_ = place.offset;
    latest_ = end;
  } else {
    earliest_ = std::min(earliest_, place.offset);
    latest_ = std::max(latest_, end);
  }
  return place;
}

}  // namespace detail

Result<ProfileTimeline> ProfileTimeline::of(const ProfileReport& report) {
  return detail::guarded([&]() -> Result<ProfileTimeline> {
    detail::TimeAxis axis;
    std::vector<std::optional<detail::TimeAxis::Place>> places;
    places.reserve(report.tiles.size());
    for (const auto& tile : report.tiles) places.push_back(axis.add(tile.samples));
    ProfileTimeline timeline;
    timeline.report_ = &report;
    timeline.run_length_ = axis.run_length();
    timeline.starts_.reserve(places.size());
    timeline.ends_.reserve(places.size());
    for (const auto& place : places) {
      // offset - origin lies in [0, 2^32).
      const std::uint64_t start = place ? static_cast<std::uint64_t>(place->offset - axis.origin()) : 0;
      timeline.starts_.push_back(start);
      timeline.ends_.push_back(place ? start + place->extent : start);
    }
    return timeline;
  });
}

}  // namespace morvex_package
