#pragma once

// The two pictures of a profile report that `profile-trace` writes. Both
// are written to the stream as the report is walked, one tile at a time;
// neither builds the whole document in memory.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include <morvex_package/profile_report.hpp>

#include "progress.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {

// Both draw the report tiles `tiles` (indexes, see selected_tiles) in that
// order, with the steps that lie in the view's window.

// The Chrome Trace Event Format, compact, one event per line. Times are in
// microseconds at the report's clock rate, printed as exact decimals of the
// cycle counts (rounded half up to as many decimals as resolve one cycle),
// or in cycles when the rate is 0. Each tile is a track of steps, followed
// by a track per kind of exchange activity the tile's steps hold.
void write_chrome_trace(const ProfileReport& report, const std::vector<std::size_t>& tiles,
                        const ViewSelection& view, std::ostream& out, Progress* progress = nullptr);

// Width in pixels of the SVG timeline unless asked otherwise.
constexpr std::uint32_t kDefaultSvgWidth = 1200;
constexpr std::uint32_t kMinSvgWidth = 400;
constexpr std::uint32_t kMaxSvgWidth = 16000;

// A self-contained SVG timeline of `width` pixels: one row per tile, steps
// coloured by kind, steps too narrow to see merged into runs coloured by
// their majority kind, legends and time axes above and below. Its size is
// bounded by the number of rows and the width, not by the number of steps.
void write_svg_timeline(const ProfileReport& report, const std::vector<std::size_t>& tiles,
                        const ViewSelection& view, std::uint32_t width, std::ostream& out,
                        Progress* progress = nullptr);

}  // namespace morvex_package::tool
