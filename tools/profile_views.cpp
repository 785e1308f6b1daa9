// Time lines of a profile report, the choices every view takes, and the
// two profile commands: `profile-show` (where the cycles went, device-wide
// first) and `profile-trace` (a trace or a picture, streamed to its file).

#include "profile_views.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <unordered_map>

#include "commands.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {

// Holds what the profile commands work with: a report's tiles placed on a shared time line, a
// parsed tile selection and a progress line on standard error. Both commands load the report whole
// and resolve the tile selection before they produce output, so a selection that matches nothing
// fails early. show_profile then totals each tile once and passes those totals to the summary and
// on to the per-tile detail. write_trace instead streams through an output that is committed at
// the end. The name totals keep views of strings inside the report, so the report has to outlive
// them.
std::string kind_name(ProfileStepKind kind) { return printed(kind); }

// Works in two passes, because a start can be fixed only when the smallest offset is known: the
// first collects signed offsets, the second shifts them so that the earliest tile starts at 0 and
// walks each tile to find its end.
TimelineLayout::TimelineLayout(const ProfileReport& report) : report_(report) {
  // Offsets of each tile's first counter against the first tile's.
  std::vector<std::int64_t> offsets;
  offsets.reserve(report.tiles.size());
  const CycleSample* reference = nullptr;
  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) {
      // The reference tile has offset 0 itself, so the 0 given to a tile without samples can't
      // move the minimum; it also keeps offsets aligned with the report's tile indexes.
      offsets.push_back(0);
      continue;
    }
    if (!reference) reference = &tile.samples.front();
    // The unsigned difference read as signed keeps the tiles in order across a wrap: with the
    // reference at 0xFFFFFFF0 and this tile at 0x10 the offset is 32, and the other way round it
    // is -32. This holds while first counters lie less than 2^31 cycles apart.
    offsets.push_back(static_cast<std::int32_t>(tile.samples.front().start_cycle - reference->start_cycle));
  }
  const std::int64_t earliest = offsets.empty() ? 0 : *std::min_element(offsets.begin(), offsets.end());
  starts_.reserve(offsets.size());
  ends_.reserve(offsets.size());
  for (std::size_t t = 0; t < offsets.size(); ++t) {
    // Subtracting the minimum leaves nothing negative, so the cast is exact: offsets 0, -32 and
    // 100 become starts 32, 0 and 132.
    starts_.push_back(static_cast<std::uint64_t>(offsets[t] - earliest));
    std::uint64_t end = starts_.back();
    // Each visited sample overwrites the end, so the last one decides it; without samples the end
    // stays at the tile's start.
    walk(t, [&](const TimedSample& timed) { end = timed.start + timed.cycles; });
    ends_.push_back(end);
    span_ = std::max(span_, end);
  }
}

// Returns either a selection and an empty message, or no selection and the reason. "0,4-7" becomes
// the ranges (0,0) and (4,7). Ranges are kept as written, so overlaps and duplicates are allowed.
std::pair<std::optional<TileSelection>, std::string> TileSelection::parse(std::string_view text) {
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole item must be digits that fit 32 bits: "4x" stops before the end and 4294967296 is
    // out of range, so both are refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  TileSelection selection;
  selection.text_ = std::string(text);
  std::size_t at = 0;
  // The bound includes text.size() so that an empty last item is still looked at: "3," and the
  // empty text are errors rather than being quietly accepted. After the last item, at becomes size
  // + 1 and the loop ends.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const auto first = number(item.substr(0, dash));
    // Without a dash the item is a range of one tile. With several, the split is at the first, so
    // "4-7-9" fails because "7-9" is not a number.
    const auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    if (!first || !last) {
      return {std::nullopt, joined("\"", item, "\" is not a tile number or range such as 4-7")};
    }
    if (*last < *first) return {std::nullopt, joined("the range ", item, " runs backwards")};
    selection.ranges_.emplace_back(*first, *last);
    at = comma + 1;
  }
  return {std::move(selection), {}};
}

bool TileSelection::contains(std::uint32_t physical_tile) const {
  // No ranges means no restriction. A successful parse adds at least one range, so this is the
  // state of a selection that was not parsed from text.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& range) {
    return range.first <= physical_tile && physical_tile <= range.second;
  });
}

// Gives positions in report.tiles, in report order, although the selection itself is matched
// against physical tile numbers.
Result<std::vector<std::size_t>> selected_tiles(const ProfileReport& report, const TileSelection& tiles) {
  std::vector<std::size_t> indexes;
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    if (tiles.contains(report.tiles[t].physical_tile)) indexes.push_back(t);
  }
  // A report without tiles yields an empty list, not an error; the error is kept for a restricting
  // selection that misses each tile the report has.
  if (indexes.empty() && !tiles.everything() && !report.tiles.empty()) {
    return tl::unexpected(PackageError::Invalid{joined("the report has no tile in ", tiles.text())});
  }
  return indexes;
}

Progress::Progress(std::string what, std::size_t total)
    : what_(std::move(what)),
      total_(total),
      terminal_(isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now()) {}

// Returns to the line's start and erases it, so that later messages don't land behind leftover
// progress text. Nothing is sent if no progress was shown.
Progress::~Progress() {
  if (shown_) std::cerr << "\r\033[K" << std::flush;
}

void Progress::advance(std::size_t done) {
  using namespace std::chrono_literals;
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Work that ends within a second shows nothing; after that the line is redrawn at most every 100
  // ms, however often this is called. last_shown_ counts only once shown_ is set.
  if (now - started_ < 1s || (shown_ && now - last_shown_ < 100ms)) return;
  shown_ = true;
  last_shown_ = now;
  std::cerr << '\r' << what_ << ": " << done << " of " << total_ << " tiles" << std::flush;
}

namespace {

using Align = TextTable::Align;
// Arrays of this size are filled at kind_index(kind) and read back as kStepKinds[k], so the two
// must agree on the order of kinds.
constexpr std::size_t kKindCount = kStepKinds.size();

// One row of a table of cycles: share of a whole and, with a known clock
// rate, time.
struct Usage {
  std::string label;
  std::string kind;  // only in tables with a kind column
  std::uint64_t cycles = 0;
  std::uint64_t steps = 0;
};

struct UsageTable {
  std::string first_column;
  bool with_kind = false;
  bool with_time = false;  // time makes sense for one tile, not summed over tiles
  bool with_steps = false;
};

// Columns and cells are built by separate runs of the same conditions; a column added to one must
// be added to the other at the same place, or the cells shift under the wrong headings.
void print_usage_table(const UsageTable& shape, const std::vector<Usage>& rows, std::uint64_t total,
                       std::uint64_t clock_hz, std::ostream& out) {
  // A clock rate of 0 means unknown, and the conversion to seconds divides by it, so the time
  // column is dropped.
  const bool with_time = shape.with_time && clock_hz != 0;
  std::vector<TextTable::Column> columns{{shape.first_column}};
  if (shape.with_kind) columns.push_back({"kind"});
  columns.push_back({"cycles", Align::Right});
  columns.push_back({"share", Align::Right});
  if (with_time) columns.push_back({"time", Align::Right});
  if (shape.with_steps) columns.push_back({"steps", Align::Right});
  TextTable table(std::move(columns));
  for (const auto& row : rows) {
    std::vector<std::string> cells{row.label};
    if (shape.with_kind) cells.push_back(row.kind);
    cells.push_back(std::to_string(row.cycles));
    cells.push_back(share_text(row.cycles, total));
    if (with_time) cells.push_back(duration_text(cycles_to_seconds(row.cycles, clock_hz)));
    if (shape.with_steps) cells.push_back(std::to_string(row.steps));
    table.add_row(std::move(cells));
  }
  table.print(out, "    ");
}

// Gives a row to each kind, even at zero cycles, in kStepKinds order. The step counts stay 0, so
// these rows suit tables without a steps column.
std::vector<Usage> by_kind(const std::array<std::uint64_t, kKindCount>& cycles) {
  std::vector<Usage> rows;
  for (std::size_t k = 0; k < kKindCount; ++k)
    rows.push_back({.label = kind_name(kStepKinds[k]), .cycles = cycles[k]});
  return rows;
}

// The N rows with the most cycles; ties go by label so the output is stable.
std::vector<Usage> busiest(std::vector<Usage> rows, std::size_t top) {
  std::sort(rows.begin(), rows.end(), [](const Usage& a, const Usage& b) {
    // Cycles are compared with a and b swapped, which sorts them downwards while names go upwards:
    // b with 90, a with 90 and c with 120 come out as c, a, b.
    return std::tie(b.cycles, a.label, a.kind) < std::tie(a.cycles, b.label, b.kind);
  });
  // Here a top of 0 leaves no rows, unlike the tile limit in detailed_tiles, where 0 means no
  // limit.
  if (rows.size() > top) rows.resize(top);
  return rows;
}

// Cycles and steps added up by a name, or by a name and a step kind.
class UsageTotals {
 public:
  // Stores the view and not a copy of the name, so the characters must stay alive as long as the
  // totals. kind is an index below kKindCount and is not checked.
  void add(std::string_view name, std::size_t kind, std::uint64_t cycles) {
    auto& entry = totals_[name];
    entry.cycles[kind] += cycles;
    ++entry.steps[kind];
  }
  // Rows come out in the hash map's unspecified order; callers pass them through busiest to get a
  // stable one. With by_kind a name can give several rows, otherwise one row with an empty kind.
  std::vector<Usage> rows(bool by_kind) const {
    std::vector<Usage> rows;
    for (const auto& [name, entry] : totals_) {
      if (!by_kind) {
        Usage usage{.label = std::string(name)};
        for (std::size_t k = 0; k < kKindCount; ++k) {
          usage.cycles += entry.cycles[k];
          usage.steps += entry.steps[k];
        }
        rows.push_back(std::move(usage));
        continue;
      }
      for (std::size_t k = 0; k < kKindCount; ++k) {
        // Tests the steps and not the cycles, so a kind whose steps all took 0 cycles keeps its
        // row.
        if (entry.steps[k] == 0) continue;
        rows.push_back({std::string(name), kind_name(kStepKinds[k]), entry.cycles[k], entry.steps[k]});
      }
    }
    return rows;
  }

 private:
  struct Entry {
    std::array<std::uint64_t, kKindCount> cycles{};
    std::array<std::uint64_t, kKindCount> steps{};
  };
  std::unordered_map<std::string_view, Entry> totals_;  // names stay in the report
};

struct TileTotals {
  std::size_t index = 0;  // in the report
  std::uint64_t cycles = 0;
  std::array<std::uint64_t, kKindCount> by_kind{};
};

TileTotals tile_totals(const ProfileReport& report, std::size_t index) {
  TileTotals totals{.index = index};
  for (const auto& sample : report.tiles[index].samples) {
    totals.cycles += sample_cycles(sample);
    totals.by_kind[kind_index(sample.step.kind)] += sample_cycles(sample);
  }
  return totals;
}

std::string unit_label(std::uint64_t cycles, std::uint64_t clock_hz) {
  std::string text = counted(cycles, "cycle");
  if (clock_hz != 0) text += joined(", ", duration_text(cycles_to_seconds(cycles, clock_hz)));
  return text;
}

// Expects totals for the report's whole tile list, not just the selected tiles: names are added up
// over the entire report and their shares are taken of the total from these totals.
void print_summary(const ProfileReport& report, const std::vector<TileTotals>& tiles, std::size_t top,
                   std::ostream& out) {
  std::size_t steps = 0;
  std::array<std::uint64_t, kKindCount> kinds{};
  std::uint64_t total = 0;
  UsageTotals operations;
  UsageTotals kernels;
  for (const auto& tile : report.tiles) {
    steps += tile.samples.size();
    for (const auto& sample : tile.samples) {
      const std::size_t kind = kind_index(sample.step.kind);
      operations.add(sample.step.operation, kind, sample_cycles(sample));
      // Steps without a kernel are left out here but still count in the total, so the kernel
      // shares can add up to less than the whole.
      if (!sample.step.kernel.empty()) kernels.add(sample.step.kernel, kind, sample_cycles(sample));
    }
  }
  const TileTotals* busiest_tile = nullptr;
  std::size_t measured = 0;
  for (const auto& tile : tiles) {
    total += tile.cycles;
    for (std::size_t k = 0; k < kKindCount; ++k) kinds[k] += tile.by_kind[k];
    // Tiles without samples are skipped so that they don't pull down the mean behind the imbalance
    // figure.
    if (report.tiles[tile.index].samples.empty()) continue;
    ++measured;
    // The strict comparison lets the first tile in the list win a tie.
    if (!busiest_tile || tile.cycles > busiest_tile->cycles) busiest_tile = &tile;
  }
  out << "tiles       " << report.tiles.size() << ", " << counted(steps, "step") << '\n';
  // No tile has a sample: the summary ends here, which also keeps measured above zero for the
  // division below.
  if (!busiest_tile) return;
  out << "run length  " << unit_label(busiest_tile->cycles, report.clock_hz) << " (tile "
      << report.tiles[busiest_tile->index].physical_tile << ", the busiest)\n";
  // Tiles of 100, 200 and 300 cycles have a mean of 200, so the imbalance is 300 / 200 = 1.50;
  // 1.00 is an even load. If the steps add up to 0 cycles, 1.0 is printed instead of dividing by
  // zero.
  const double mean = static_cast<double>(total) / static_cast<double>(measured);
  char imbalance[96];
  std::snprintf(imbalance, sizeof imbalance, "%.2f (busiest tile / mean of %.0f cycles over %zu tiles)",
                mean > 0 ? static_cast<double>(busiest_tile->cycles) / mean : 1.0, mean, measured);
  out << "imbalance   " << imbalance << '\n';
  out << "\ncycles by step kind, all tiles\n";
  print_usage_table({.first_column = "kind"}, by_kind(kinds), total, report.clock_hz, out);
  out << "busiest operations, all tiles\n";
  print_usage_table({.first_column = "operation", .with_kind = true, .with_steps = true},
                    busiest(operations.rows(true), top), total, report.clock_hz, out);
  const auto kernel_rows = busiest(kernels.rows(false), top);
  if (!kernel_rows.empty()) {
    out << "busiest kernels, all tiles\n";
    print_usage_table({.first_column = "kernel", .with_steps = true}, kernel_rows, total, report.clock_hz,
                      out);
  }
}

// Shares are of this tile's own cycles, not of the device's. Names are added up again from the
// tile's samples, because TileTotals keeps cycles by kind only.
void print_tile(const ProfileReport& report, const TileTotals& totals, std::size_t top, std::ostream& out) {
  const TileProfile& tile = report.tiles[totals.index];
  out << "\ntile " << tile.physical_tile << ": " << counted(tile.samples.size(), "step") << ", "
      << unit_label(totals.cycles, report.clock_hz) << '\n';
  if (tile.samples.empty()) return;
  UsageTotals operations;
  for (const auto& sample : tile.samples) {
    operations.add(sample.step.operation, kind_index(sample.step.kind), sample_cycles(sample));
  }
  out << "  cycles by step kind\n";
  print_usage_table({.first_column = "kind", .with_time = true}, by_kind(totals.by_kind), totals.cycles,
                    report.clock_hz, out);
  out << "  busiest operations\n";
  print_usage_table({.first_column = "operation", .with_kind = true, .with_time = true, .with_steps = true},
                    busiest(operations.rows(true), top), totals.cycles, report.clock_hz, out);
}

// The figure that detailed_tiles sorts by, largest first. Tile order has no such figure and gets
// 0; the caller compares physical tile numbers for it.
std::uint64_t order_key(const TileTotals& tile, TileOrder order) {
  switch (order) {
    case TileOrder::Cycles: return tile.cycles;
    case TileOrder::Exchange: return tile.by_kind[kind_index(ProfileStepKind::Exchange)];
    case TileOrder::Compute: return tile.by_kind[kind_index(ProfileStepKind::Compute)];
    case TileOrder::Synchronization: return tile.by_kind[kind_index(ProfileStepKind::Synchronization)];
    case TileOrder::Idle: return tile.by_kind[kind_index(ProfileStepKind::Idle)];
    case TileOrder::Tile: break;
  }
  return 0;
}

// The tiles to detail: those selected, in the order asked for, at most
// `top` of them.
std::vector<TileTotals> detailed_tiles(const ProfileReport& report, std::vector<TileTotals> tiles,
                                       const ShowRequest& request) {
  // Filtering comes before sorting and cutting, so the limit counts selected tiles: the top 2 of
  // tiles 4-7 are the two leading ones in that range.
  std::erase_if(tiles, [&](const TileTotals& tile) {
    return !request.tiles.contains(report.tiles[tile.index].physical_tile);
  });
  // The stable sort keeps tiles with equal keys in report order.
  std::stable_sort(tiles.begin(), tiles.end(), [&](const TileTotals& a, const TileTotals& b) {
    if (request.order == TileOrder::Tile) {
      return report.tiles[a.index].physical_tile < report.tiles[b.index].physical_tile;
    }
    return order_key(a, request.order) > order_key(b, request.order);
  });
  if (request.top_tiles != 0 && tiles.size() > request.top_tiles) tiles.resize(request.top_tiles);
  return tiles;
}

// A report of a device-scale run takes seconds to read before a view can
// start: say so on a terminal, as Progress does for the writing.
Outcome<ProfileReport> read_report(const std::string& file) {
  // 32 MiB; smaller reports are read without a note.
  constexpr std::uintmax_t kLargeReport = std::uintmax_t{32} << 20;
  std::error_code error;
  // The overload with an error code doesn't throw. If the size can't be told, for instance because
  // the name is no regular file, the note is left out and load_report decides about the file.
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  const bool shown = !error && size >= kLargeReport && isatty(STDERR_FILENO) == 1;
  if (shown) std::cerr << "reading " << file << " (" << (size >> 20) << " MiB)" << std::flush;
  auto report = load_report(file);
  if (shown) std::cerr << "\r\033[K" << std::flush;
  return report;
}

// Streams the text into the output, which replaces its destination only
// once the whole text is on disk.
template <class Write>
Outcome<void> write_streamed(const std::string& file, Write&& write) {
  // write runs only if the output could be opened. It reports nothing back itself, so the result
  // after that is the one commit gives.
  auto output = OutputFile::open(file);
  if (!output) return tl::unexpected(output.error());
  write((*output)->stream());
  return (*output)->commit();
}

}  // namespace

Outcome<void> show_profile(const ShowRequest& request, std::ostream& out) {
  const auto report = read_report(request.report_file);
  if (!report) return tl::unexpected(report.error());
  // Called for its check: a selection without a match returns before the first line is printed.
  // The detail below filters the totals itself.
  const auto chosen = about(input_name(request.report_file), selected_tiles(*report, request.tiles));
  if (!chosen) return tl::unexpected(chosen.error());
  out << "report      " << input_name(request.report_file) << '\n';
  out << "clock rate  ";
  if (report->clock_hz == 0) {
    out << "unknown (0 Hz): cycles only\n";
  } else {
    out << report->clock_hz << " Hz\n";
  }
  std::vector<TileTotals> tiles;
  tiles.reserve(report->tiles.size());
  // Totals are taken for all tiles, even with a selection, since the summary is device-wide; the
  // selection narrows only the detail.
  for (std::size_t t = 0; t < report->tiles.size(); ++t) tiles.push_back(tile_totals(*report, t));
  print_summary(*report, tiles, request.top_operations, out);

  // With neither a selection nor a limit the detail would list the entire device, so a hint is
  // printed instead.
  if (request.tiles.everything() && request.top_tiles == 0) {
    if (!report->tiles.empty()) out << "\nper-tile detail: --tile LIST, or --top N for the busiest tiles\n";
    return {};
  }
  for (const auto& tile : detailed_tiles(*report, std::move(tiles), request)) {
    print_tile(*report, tile, request.top_operations, out);
  }
  return {};
}

Outcome<void> write_trace(const TraceRequest& request, std::ostream& out) {
  const auto report = read_report(request.report_file);
  if (!report) return tl::unexpected(report.error());
  const auto tiles = about(input_name(request.report_file), selected_tiles(*report, request.view.tiles));
  if (!tiles) return tl::unexpected(tiles.error());
  const bool chrome = request.format == TraceFormat::Chrome;
  // Progress lives inside the callback, so its line is erased before the output is committed and
  // before the closing message appears.
  auto written = write_streamed(request.trace_file, [&](std::ostream& stream) {
    Progress progress(chrome ? "writing the trace" : "drawing the timeline", tiles->size());
    if (chrome) {
      write_chrome_trace(*report, *tiles, request.view, stream, &progress);
    } else {
      write_svg_timeline(*report, *tiles, request.view, request.svg_width, stream, &progress);
    }
  });
  // The message below claims the file was written, so it must come after a successful commit.
  if (!written) return written;
  out << (chrome ? "trace" : "timeline") << " of " << counted(tiles->size(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  if (report->clock_hz == 0) out << "the report has no clock rate: times are in cycles\n";
  return {};
}

}  // namespace morvex_package::tool
