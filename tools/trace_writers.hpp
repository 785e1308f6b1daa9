#pragma once

// The forms of a profile report that `profile-trace` writes. The trace and
// the timeline are written to the stream as the report is walked, one tile
// at a time; neither builds the whole document in memory. Folded stacks are
// added up first: they are as many as the distinct stacks, not the steps.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <morvex_package/profile_report.hpp>
#include <morvex_package/profile_timeline.hpp>

#include "csv_writer.hpp"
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

namespace morvex_package::tool {

// Samples as CSV rows, one per sample, written as the tiles of a stored
// report are decoded (ProfileTimeline::walk_stored), so that a table of
// any size takes the memory of one tile. The columns: `run` (only when a
// run is named, on every row), physical_tile, local_index, epoch, phase,
// kind, operation, kernel, start and finish (cycles since the run's start, on
// the time axis of profile_timeline.hpp) and cycles (CycleSample::cycles()).
// Rows follow the report's order; only the view's tiles and the samples
// that overlap its window are written, in full.
class SampleRows {
 public:
  SampleRows(std::ostream& out, ViewSelection view, std::optional<std::string> run);

  void add(const PlacedTile& tile);
  void finish() { csv_.flush(); }

  std::uint64_t rows() const { return rows_; }
  // Tile entries the view's tile list selected, and whether any has steps.
  std::uint64_t selected_tiles() const { return selected_tiles_; }
  bool selected_steps() const { return selected_steps_; }

 private:
  CsvWriter csv_;
  ViewSelection view_;
  std::uint64_t rows_ = 0;
  std::uint64_t selected_tiles_ = 0;
  bool selected_steps_ = false;
};

}  // namespace morvex_package::tool
