#pragma once

// The forms of a profile report that `profile-trace` writes. The trace and
// the timeline are written to the stream as the report is walked, one tile
// at a time; neither builds the whole document in memory. Folded stacks are
// added up first: they are as many as the distinct stacks, not the steps.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_timeline.hpp>

#include "progress.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {

// Each takes the report tiles `tiles` (indexes, see selected_tiles) in that
// order, with the steps that lie in the view's window on the report's time
// axis (`timeline`, of the same report).

// The Chrome Trace Event Format, compact, one event per line. Times are in
// microseconds at the report's clock rate, in ticks of 2^-k us (the largest
// such tick no longer than a cycle), printed as exact decimals, so that a
// viewer's floating-point start + length is exactly the next step's start;
// or in cycles when the rate is 0. Each tile is a track of steps, followed
// by a track per kind of exchange activity the tile's steps hold.
void write_chrome_trace(const ProfileReport& report, const ProfileTimeline& timeline,
                        const std::vector<std::size_t>& tiles, const ViewSelection& view, std::ostream& out,
                        Progress* progress = nullptr);

// Width in pixels of the SVG timeline unless asked otherwise.
constexpr std::uint32_t kDefaultSvgWidth = 1200;
constexpr std::uint32_t kMinSvgWidth = 400;
constexpr std::uint32_t kMaxSvgWidth = 16000;

// A self-contained SVG timeline of `width` pixels: one row per tile, steps
// coloured by kind, steps too narrow to see merged into runs coloured by
// their majority kind, legends and time axes above and below. Its size is
// bounded by the number of rows and the width, not by the number of steps.
void write_svg_timeline(const ProfileReport& report, const ProfileTimeline& timeline,
                        const std::vector<std::size_t>& tiles, const ViewSelection& view, std::uint32_t width,
                        std::ostream& out, Progress* progress = nullptr);

// Folded stacks for flame-graph tools: per distinct stack of step kind,
// operation and kernel (the last left out for steps without one), the
// cycles of its steps inside the view's window, as "stack text, cycles",
// sorted by text. Stacks without cycles are left out. Fails with
// PackageError::Invalid "profile cycle total overflow" should a sum pass
// 2^64 - 1.
using FoldedStacks = std::vector<std::pair<std::string, std::uint64_t>>;
Result<FoldedStacks> folded_stacks(const ProfileReport& report, const ProfileTimeline& timeline,
                                   const std::vector<std::size_t>& tiles, const ViewSelection& view,
                                   Progress* progress = nullptr);
// One line per stack: "frame;frame;frame cycles".
void write_folded_stacks(const FoldedStacks& stacks, std::ostream& out);

}  // namespace morvex_package::tool
