// `profile-show`: where the cycles of a profile report went. Device-wide
// first (cycles by step kind, the busiest operations and kernels), then,
// for the tiles asked for, the same per tile; with --phases, what bounds
// the run: the phases, each as long as its slowest tile.

#include "profile_show_command.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_writer.hpp"
#include "file_io.hpp"
#include "numbers.hpp"
#include "profile_tables.hpp"
#include "progress.hpp"
#include "text_format.hpp"
#include "tile_list_option.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {
namespace {

// The order of the tiles that `profile-show` details: most cycles in all,
// or of one step kind, first; or by tile number.
enum class TileOrder { Cycles, Exchange, Compute, Synchronization, Idle, Tile };

// The orders by their names for --sort, in the order its help lists them.
constexpr std::array<std::pair<std::string_view, TileOrder>, 6> kTileOrders{{
    {"cycles", TileOrder::Cycles},
    {"exchange", TileOrder::Exchange},
    {"compute", TileOrder::Compute},
    {"synchronization", TileOrder::Synchronization},
    {"idle", TileOrder::Idle},
    {"tile", TileOrder::Tile},
}};

// The tables of `profile-show --csv TABLE`, in the order of the text.
enum class ShowTable { Device, Kinds, Operations, Kernels, Phases, Tiles, TileOperations };
constexpr std::array<std::pair<std::string_view, ShowTable>, 7> kShowTables{{
    {"device", ShowTable::Device},
    {"kinds", ShowTable::Kinds},
    {"operations", ShowTable::Operations},
    {"kernels", ShowTable::Kernels},
    {"phases", ShowTable::Phases},
    {"tiles", ShowTable::Tiles},
    {"tile_operations", ShowTable::TileOperations},
}};

// The command line's values; ShowRequest is what they ask for.
struct ShowOptions {
  std::string report;
  std::string tiles;  // a tile list, or none
  std::size_t top_tiles = 0;
  std::string sort = "cycles";
  std::size_t top_operations = 10;
  std::size_t phases = 0;  // rows of the phase table (0: none)
  bool json = false;
  std::string csv;  // a table's name
  std::string run;
  // Tell whether options were given: the data forms list every row unless
  // asked for fewer.
  Option operations_option;
  Option csv_option;
  Option run_option;
};

// Text, or the figures as data: JSON, or one table as CSV.
enum class ShowForm { Text, Json, Csv };

struct ShowRequest {
  std::string report_file;
  TileSelection tiles;        // detail for these tiles (all: only with top_tiles)
  std::size_t top_tiles = 0;  // detail for the first N tiles in `order` (0: no limit)
  TileOrder order = TileOrder::Cycles;
  std::size_t top_operations = 10;  // rows of the busiest operations and kernels
  std::size_t phases = 0;           // rows of the phase table (0: no table)
  ShowForm form = ShowForm::Text;
  ShowTable table = ShowTable::Device;  // of --csv
  std::optional<std::string> run;       // the data forms' run column
  // The data forms list every row unless these were given.
  std::optional<std::size_t> data_operations;
  std::optional<std::size_t> data_phases;
};

using Align = TextTable::Align;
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

void print_usage_table(const UsageTable& shape, const std::vector<Usage>& rows, std::uint64_t total,
                       std::uint64_t clock_hz, std::ostream& out) {
  const bool with_time = shape.with_time && clock_hz != 0;
  std::vector<TextTable::Column> columns{{shape.first_column}};
  if (shape.with_kind) columns.push_back({"kind"});
  columns.push_back({"cycles", Align::Right});
  columns.push_back({"share", Align::Right});
  if (with_time) columns.push_back({"time", Align::Right});
  if (shape.with_steps) columns.push_back({"steps", Align::Right});
  TextTable table(std::move(columns));
  // One unit for the whole time column, the one its longest row reads best in.
  std::uint64_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, row.cycles);
  const DurationUnit unit = duration_unit(with_time ? cycles_to_seconds(longest, clock_hz) : 0.0);
  for (const auto& row : rows) {
    std::vector<std::string> cells{row.label};
    if (shape.with_kind) cells.push_back(row.kind);
    cells.push_back(std::to_string(row.cycles));
    cells.push_back(share_text(row.cycles, total));
    if (with_time) cells.push_back(duration_text(cycles_to_seconds(row.cycles, clock_hz), unit));
    if (shape.with_steps) cells.push_back(std::to_string(row.steps));
    table.add_row(std::move(cells));
  }
  table.print(out, "    ");
}

std::vector<Usage> by_kind(const std::array<std::uint64_t, kKindCount>& cycles) {
  std::vector<Usage> rows;
  for (std::size_t k = 0; k < kKindCount; ++k)
    rows.push_back({.label = kind_name(kStepKinds[k]), .cycles = cycles[k]});
  return rows;
}

// The N rows with the most cycles; ties go by label so the output is stable.
std::vector<Usage> busiest(std::vector<Usage> rows, std::size_t top) {
  std::sort(rows.begin(), rows.end(), [](const Usage& a, const Usage& b) {
    return std::tie(b.cycles, a.label, a.kind) < std::tie(a.cycles, b.label, b.kind);
  });
  if (rows.size() > top) rows.resize(top);
  return rows;
}

// The library's totals of operations, one row per operation and kind.
std::vector<Usage> usage_by_kind(const std::vector<ProfileSummary::Named>& totals) {
  std::vector<Usage> rows;
  for (const auto& entry : totals) {
    for (std::size_t k = 0; k < kKindCount; ++k) {
      if (entry.steps_by_kind[k] == 0) continue;
      rows.push_back({entry.name, kind_name(kStepKinds[k]), entry.cycles_by_kind[k], entry.steps_by_kind[k]});
    }
  }
  return rows;
}

struct TileTotals {
  std::size_t index = 0;  // in the report
  std::uint64_t cycles = 0;
  std::array<std::uint64_t, kKindCount> by_kind{};
  std::vector<Usage> operations;  // by kind, the busiest first; where a form lists them
};

// Plain sums: the report's summary, computed first, has already refused a
// report whose cycles overflow, and a tile's are part of them.
TileTotals tile_totals(const ProfileReport& report, std::size_t index) {
  TileTotals totals{.index = index};
  for (const auto& sample : report.tiles[index].samples) {
    totals.cycles += sample.cycles();
    totals.by_kind[kind_index(sample.step.kind)] += sample.cycles();
  }
  return totals;
}

std::string unit_label(std::uint64_t cycles, std::uint64_t clock_hz) {
  std::string text = counted(cycles, "cycle");
  if (clock_hz != 0) text += joined(", ", duration_text(cycles_to_seconds(cycles, clock_hz)));
  return text;
}

// The run's length, its busiest tile and the imbalance, as the library's
// summary has them.
void print_balance(const ProfileSummary& summary, std::ostream& out) {
  out << "run length  " << unit_label(summary.run_length, summary.clock_hz)
      << " (from the earliest start on any tile to the latest end)\n";
  out << "busiest     tile " << summary.busiest_tile << ", its steps "
      << unit_label(summary.busiest_cycles, summary.clock_hz) << '\n';
  char imbalance[128];
  std::snprintf(imbalance, sizeof imbalance,
                "%.2f (the busiest tile's cycles / their mean of %.0f over %llu tiles with steps)",
                summary.imbalance(), summary.mean_cycles(),
                static_cast<unsigned long long>(summary.measured_tiles));
  out << "imbalance   " << imbalance << '\n';
}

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
  std::erase_if(tiles, [&](const TileTotals& tile) {
    return !request.tiles.contains(report.tiles[tile.index].physical_tile);
  });
  std::stable_sort(tiles.begin(), tiles.end(), [&](const TileTotals& a, const TileTotals& b) {
    if (request.order == TileOrder::Tile) {
      return report.tiles[a.index].physical_tile < report.tiles[b.index].physical_tile;
    }
    return order_key(a, request.order) > order_key(b, request.order);
  });
  if (request.top_tiles != 0 && tiles.size() > request.top_tiles) tiles.resize(request.top_tiles);
  return tiles;
}

// Phases. Tiles advance through phases (numbered within epochs) and meet
// at synchronisation steps: a phase lasts until its slowest tile is done,
// and every other tile spends the difference synchronising. A phase's
// slowest tile is the one with the most cycles of work (exchange and
// compute) in it; the others' synchronisation cycles in the phase are what
// they spent waiting for it. A phase without work on any tile (only
// synchronisation or idle steps) has no slowest tile: all of its
// synchronisation is waiting.

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::uint64_t phase_key(const ProfileStep& step) { return std::uint64_t{step.epoch} << 32 | step.phase; }

bool is_work(ProfileStepKind kind) {
  return kind == ProfileStepKind::Exchange || kind == ProfileStepKind::Compute;
}

// One tile's part of one phase.
struct TilePhase {
  std::uint64_t key = 0;
  std::uint64_t first = 0;  // on the time line
  std::uint64_t last = 0;
  std::uint64_t work = 0;
  std::uint64_t sync = 0;
  std::vector<std::pair<std::string_view, std::uint64_t>> kernels;  // a few per phase

  std::string_view busiest_kernel() const {
    const auto busiest = std::max_element(kernels.begin(), kernels.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second, b.first) < std::tie(b.second, a.first);
    });
    return busiest == kernels.end() ? std::string_view() : busiest->first;
  }
};

// A phase across all tiles.
struct PhaseTotals {
  std::uint64_t key = 0;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  std::uint64_t tiles = 0;
  std::uint64_t sync = 0;       // of every tile, the slowest included
  std::size_t slowest = kNone;  // report tile index; none without work
  std::uint64_t slowest_work = 0;
  std::uint64_t slowest_sync = 0;
  std::string kernel;  // the slowest tile's busiest kernel in the phase

  std::uint64_t span() const { return last - first; }
  std::uint64_t waiting() const { return sync - slowest_sync; }
};

class PhaseTable {
 public:
  PhaseTable(const ProfileReport& report, const ProfileTimeline& timeline) : timeline_(timeline) {
    for (std::size_t t = 0; t < report.tiles.size(); ++t) add_tile(t);
  }

  std::vector<PhaseTotals> phases() const {
    std::vector<PhaseTotals> sorted;
    sorted.reserve(phases_.size());
    for (const auto& [key, phase] : phases_) sorted.push_back(phase);
    // The phases that bound the run: the longest first.
    std::sort(sorted.begin(), sorted.end(), [](const PhaseTotals& a, const PhaseTotals& b) {
      return std::tuple(b.span(), b.slowest_work, a.key) < std::tuple(a.span(), a.slowest_work, b.key);
    });
    return sorted;
  }
  std::uint64_t run() const { return timeline_.run_length(); }

 private:
  void add_tile(std::size_t index) {
    tile_phases_.clear();
    slots_.clear();
    TilePhase* current = nullptr;
    timeline_.walk(index, [&](const TimedSample& timed) {
      const ProfileStep& step = timed.sample->step;
      const std::uint64_t key = phase_key(step);
      if (!current || current->key != key) current = &phase_of(key, timed.start);
      current->last = std::max(current->last, timed.start + timed.cycles);
      if (is_work(step.kind)) current->work += timed.cycles;
      if (step.kind == ProfileStepKind::Synchronization) current->sync += timed.cycles;
      if (step.kernel.empty()) return;
      auto kernel = std::find_if(current->kernels.begin(), current->kernels.end(),
                                 [&](const auto& entry) { return entry.first == step.kernel; });
      if (kernel == current->kernels.end()) {
        current->kernels.emplace_back(step.kernel, 0);
        kernel = current->kernels.end() - 1;
      }
      kernel->second += timed.cycles;
    });
    for (const auto& part : tile_phases_) {
      auto& phase = phases_[part.key];
      phase.key = part.key;
      phase.first = std::min(phase.first, part.first);
      phase.last = std::max(phase.last, part.last);
      ++phase.tiles;
      phase.sync += part.sync;
      // Only work makes a tile the slowest: the first of equals stays.
      if (part.work > phase.slowest_work) {
        phase.slowest = index;
        phase.slowest_work = part.work;
        phase.slowest_sync = part.sync;
        phase.kernel = std::string(part.busiest_kernel());
      }
    }
  }

  // The tile's part of a phase; made at the phase's first step.
  TilePhase& phase_of(std::uint64_t key, std::uint64_t start) {
    const auto [slot, added] = slots_.try_emplace(key, tile_phases_.size());
    if (added) tile_phases_.push_back(TilePhase{.key = key, .first = start, .last = start});
    return tile_phases_[slot->second];
  }

  const ProfileTimeline& timeline_;
  std::unordered_map<std::uint64_t, PhaseTotals> phases_;
  std::vector<TilePhase> tile_phases_;  // of the tile being added
  std::unordered_map<std::uint64_t, std::size_t> slots_;
};

// What every form of the view shows, computed once: the library's summary,
// the operations by kind and the kernels, the phases when asked for, and
// the tiles to detail.
struct ShowData {
  const ProfileReport& report;
  ProfileSummary summary;
  std::vector<Usage> operations;                   // every operation and kind, the busiest first
  std::vector<Usage> kernels;                      // every kernel, the busiest first
  std::optional<std::vector<PhaseTotals>> phases;  // the longest first
  std::vector<TileTotals> tiles;                   // detailed, in the order asked for
};

// Each detailed tile's operations by kind, the busiest first, from the
// library's summary of that tile.
Outcome<void> add_tile_operations(const std::string& file, const ProfileReport& report,
                                  std::vector<TileTotals>& tiles) {
  for (auto& tile : tiles) {
    const auto summary = about(file, ProfileSummary::of(report.tiles[tile.index], report.clock_hz));
    if (!summary) return tl::unexpected(summary.error());
    tile.operations = busiest(usage_by_kind(summary->operations), std::numeric_limits<std::size_t>::max());
  }
  return {};
}

Outcome<ShowData> show_data(const ShowRequest& request, const ProfileReport& report) {
  const std::string file = input_name(request.report_file);
  const auto chosen = about(file, selected_tiles(report, request.tiles));
  if (!chosen) return tl::unexpected(chosen.error());
  auto summary = about(file, ProfileSummary::of(report));
  if (!summary) return tl::unexpected(summary.error());
  ShowData data{.report = report, .summary = std::move(*summary)};

  // One CSV table is written: the operations are added up only for theirs.
  const std::size_t every = std::numeric_limits<std::size_t>::max();
  if (request.form != ShowForm::Csv || request.table == ShowTable::Operations) {
    data.operations = busiest(usage_by_kind(data.summary.operations), every);
  }
  for (const auto& kernel : data.summary.kernels) {
    data.kernels.push_back({.label = kernel.name, .cycles = kernel.cycles, .steps = kernel.steps});
  }
  data.kernels = busiest(std::move(data.kernels), every);

  const bool tiles_wanted = request.form == ShowForm::Json ||
                            (request.form == ShowForm::Csv && (request.table == ShowTable::Tiles ||
                                                               request.table == ShowTable::TileOperations));
  const bool phases_wanted =
      request.form == ShowForm::Json || (request.form == ShowForm::Csv && request.table == ShowTable::Phases);
  if (request.phases != 0 || phases_wanted) {
    const auto timeline = about(file, ProfileTimeline::of(report));
    if (!timeline) return tl::unexpected(timeline.error());
    data.phases = PhaseTable(report, *timeline).phases();
  }
  // Text details the tiles asked for; the data forms every tile unless
  // asked for fewer, where their table is wanted.
  if (request.form == ShowForm::Text ? !request.tiles.everything() || request.top_tiles != 0 : tiles_wanted) {
    std::vector<TileTotals> tiles;
    tiles.reserve(report.tiles.size());
    for (std::size_t t = 0; t < report.tiles.size(); ++t) tiles.push_back(tile_totals(report, t));
    data.tiles = detailed_tiles(report, std::move(tiles), request);
    if (request.form != ShowForm::Csv || request.table == ShowTable::TileOperations) {
      if (const auto added = add_tile_operations(file, report, data.tiles); !added) {
        return tl::unexpected(added.error());
      }
    }
  }
  return data;
}

// The text.

void print_device_tables(const ShowData& data, std::size_t top, std::ostream& out) {
  const ProfileSummary& summary = data.summary;
  const auto first = [top](const std::vector<Usage>& rows) {
    return std::vector<Usage>(rows.begin(),
                              rows.begin() + static_cast<std::ptrdiff_t>(std::min(top, rows.size())));
  };
  out << "\ncycles by step kind, all tiles\n";
  print_usage_table({.first_column = "kind"}, by_kind(summary.by_kind), summary.total_cycles,
                    summary.clock_hz, out);
  out << "busiest operations, all tiles\n";
  print_usage_table({.first_column = "operation", .with_kind = true, .with_steps = true},
                    first(data.operations), summary.total_cycles, summary.clock_hz, out);
  if (!data.kernels.empty()) {
    out << "busiest kernels, all tiles\n";
    print_usage_table({.first_column = "kernel", .with_steps = true}, first(data.kernels),
                      summary.total_cycles, summary.clock_hz, out);
  }
}

void print_summary(const ShowData& data, std::size_t top, std::ostream& out) {
  out << "tiles       " << data.summary.tile_count << ", " << counted(data.summary.step_count, "step")
      << '\n';
  if (data.summary.measured_tiles == 0) return;
  print_balance(data.summary, out);
  print_device_tables(data, top, out);
}

void print_tile(const ProfileReport& report, const TileTotals& totals, std::size_t top, std::ostream& out) {
  const TileProfile& tile = report.tiles[totals.index];
  out << "\ntile " << tile.physical_tile << ": " << counted(tile.samples.size(), "step") << ", "
      << unit_label(totals.cycles, report.clock_hz) << '\n';
  if (tile.samples.empty()) return;
  const std::vector<Usage> operations(
      totals.operations.begin(),
      totals.operations.begin() + static_cast<std::ptrdiff_t>(std::min(top, totals.operations.size())));
  out << "  cycles by step kind\n";
  print_usage_table({.first_column = "kind", .with_time = true}, by_kind(totals.by_kind), totals.cycles,
                    report.clock_hz, out);
  out << "  busiest operations\n";
  print_usage_table({.first_column = "operation", .with_kind = true, .with_time = true, .with_steps = true},
                    operations, totals.cycles, report.clock_hz, out);
}

void print_phases(const ProfileReport& report, const std::vector<PhaseTotals>& phases, std::uint64_t run,
                  std::size_t rows, std::ostream& out) {
  out << '\n';
  if (phases.size() <= 1) {
    if (phases.empty()) {
      out << "phases      none: the report has no steps\n";
    } else {
      out << "phases      no phase structure: every step is in epoch " << (phases[0].key >> 32) << ", phase "
          << (phases[0].key & 0xffff'ffffu) << '\n';
    }
    return;
  }
  const std::size_t shown = std::min(rows, phases.size());
  out << "phases, the longest first (" << shown << " of " << phases.size()
      << "): each lasts until its slowest tile is done; the others synchronise meanwhile\n";
  const bool with_time = report.clock_hz != 0;
  std::vector<TextTable::Column> columns{
      {"epoch", Align::Right}, {"phase", Align::Right}, {"span", Align::Right}, {"share", Align::Right}};
  if (with_time) columns.push_back({"time", Align::Right});
  for (auto column : {"slowest tile", "its work", "its busiest kernel", "others waiting", "tiles"}) {
    columns.push_back(
        {column, std::string_view(column) == "its busiest kernel" ? Align::Left : Align::Right});
  }
  TextTable text(std::move(columns));
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < shown; ++i) longest = std::max(longest, phases[i].span());
  const DurationUnit unit = duration_unit(with_time ? cycles_to_seconds(longest, report.clock_hz) : 0.0);
  for (std::size_t i = 0; i < shown; ++i) {
    const PhaseTotals& phase = phases[i];
    std::vector<std::string> cells{std::to_string(phase.key >> 32), std::to_string(phase.key & 0xffff'ffffu),
                                   std::to_string(phase.span()), share_text(phase.span(), run)};
    if (with_time) cells.push_back(duration_text(cycles_to_seconds(phase.span(), report.clock_hz), unit));
    if (phase.slowest == kNone) {
      cells.insert(cells.end(), {"-", "0", "-"});
    } else {
      cells.push_back(std::to_string(report.tiles[phase.slowest].physical_tile));
      cells.push_back(std::to_string(phase.slowest_work));
      cells.push_back(phase.kernel.empty() ? "-" : phase.kernel);
    }
    cells.push_back(std::to_string(phase.waiting()));
    cells.push_back(std::to_string(phase.tiles));
    text.add_row(std::move(cells));
  }
  text.print(out, "    ");
  out << "    (span: cycles from the phase's first step on any tile to its last end;\n"
         "     share: of the run's "
      << run
      << " cycles, from the earliest start on any tile to the latest end;\n"
         "     phases overlap in time where tiles are in different phases at once: the shares need not add "
         "up "
         "to 100 %;\n"
         "     its work: the slowest tile's exchange and compute cycles in the phase, - where no tile "
         "works;\n"
         "     others waiting: their synchronisation cycles in the phase)\n";
}

void print_heading(const std::string& file, const ProfileReport& report, std::ostream& out) {
  out << "report      " << input_name(file) << '\n';
  out << "clock rate  ";
  if (report.clock_hz == 0) {
    out << "unknown (0 Hz): cycles only\n";
  } else {
    out << report.clock_hz << " Hz\n";
  }
}

void print_show(const ShowRequest& request, const ShowData& data, std::ostream& out) {
  print_heading(request.report_file, data.report, out);
  print_summary(data, request.top_operations, out);
  if (data.phases) print_phases(data.report, *data.phases, data.summary.run_length, request.phases, out);
  if (request.tiles.everything() && request.top_tiles == 0) {
    if (!data.report.tiles.empty() && request.phases == 0) {
      out << "\nper-tile detail: --tile LIST, or --top N for the busiest tiles; what bounds the run: "
             "--phases\n";
    }
    return;
  }
  for (const auto& tile : data.tiles) print_tile(data.report, tile, request.top_operations, out);
}

// The data forms: the same figures as plain numbers, every row unless
// asked for fewer. Column names are the keys of the JSON form; the tables
// are listed in docs/tables.md.

std::optional<double> share_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// One cell of a data table: text, a count, a decimal, or none.
using Cell = std::variant<std::monostate, std::string_view, std::uint64_t, double>;

Cell decimal_cell(std::optional<double> value) { return value ? Cell(*value) : Cell(); }
Cell name_cell(std::string_view name) { return name.empty() ? Cell() : Cell(name); }

// A table as its columns and a function that hands every row to `emit`,
// written as CSV (one table) or as a JSON list of objects (all of them).
struct DataTable {
  std::string_view name;
  std::vector<std::string> columns;
  std::function<void(const std::function<void(const std::vector<Cell>&)>& emit)> rows;
};

std::vector<std::string> kind_columns(std::vector<std::string> columns) {
  for (const auto kind : kStepKinds) columns.push_back(kind_column(kind) + "_cycles");
  return columns;
}

void add_kinds(std::vector<Cell>& cells, const std::array<std::uint64_t, kKindCount>& by_kind) {
  for (const auto cycles : by_kind) cells.emplace_back(cycles);
}

DataTable data_table(ShowTable table, const ShowRequest& request, const ShowData& data) {
  const ProfileSummary& summary = data.summary;
  const auto file = input_name(request.report_file);
  switch (table) {
    case ShowTable::Device:
      return {"device",
              kind_columns({"report", "clock_hz", "tiles", "steps", "measured_tiles", "run_length",
                            "busiest_tile", "busiest_cycles", "mean_cycles", "imbalance", "cycles"}),
              [&summary, file](const auto& emit) {
                const bool measured = summary.measured_tiles != 0;
                std::vector<Cell> cells{file,
                                        summary.clock_hz,
                                        summary.tile_count,
                                        summary.step_count,
                                        summary.measured_tiles,
                                        summary.run_length,
                                        measured ? Cell(std::uint64_t{summary.busiest_tile}) : Cell(),
                                        summary.busiest_cycles,
                                        summary.mean_cycles(),
                                        summary.imbalance(),
                                        summary.total_cycles};
                add_kinds(cells, summary.by_kind);
                emit(cells);
              }};
    case ShowTable::Kinds:
      return {"kinds", {"kind", "cycles", "share"}, [&summary](const auto& emit) {
                for (std::size_t k = 0; k < kKindCount; ++k) {
                  emit({kind_name(kStepKinds[k]), summary.by_kind[k],
                        decimal_cell(share_of(summary.by_kind[k], summary.total_cycles))});
                }
              }};
    case ShowTable::Operations:
      return {"operations",
              {"operation", "kind", "cycles", "share", "steps"},
              [&data, &request](const auto& emit) {
                for (std::size_t i = 0; i < listed(data.operations, request.data_operations); ++i) {
                  const Usage& row = data.operations[i];
                  emit({name_cell(row.label), row.kind, row.cycles,
                        decimal_cell(share_of(row.cycles, data.summary.total_cycles)), row.steps});
                }
              }};
    case ShowTable::Kernels:
      return {"kernels", {"kernel", "cycles", "share", "steps"}, [&data, &request](const auto& emit) {
                for (std::size_t i = 0; i < listed(data.kernels, request.data_operations); ++i) {
                  const Usage& row = data.kernels[i];
                  emit({std::string_view(row.label), row.cycles,
                        decimal_cell(share_of(row.cycles, data.summary.total_cycles)), row.steps});
                }
              }};
    case ShowTable::Phases:
      return {
          "phases",
          {"epoch", "phase", "start", "finish", "span", "share", "slowest_tile", "slowest_work", "kernel",
           "waiting", "tiles"},
          [&data, &request](const auto& emit) {
            const auto& phases = *data.phases;
            for (std::size_t i = 0; i < listed(phases, request.data_phases); ++i) {
              const PhaseTotals& phase = phases[i];
              const bool slowest = phase.slowest != kNone;
              emit({phase.key >> 32, phase.key & 0xffff'ffffu, phase.first, phase.last, phase.span(),
                    decimal_cell(share_of(phase.span(), data.summary.run_length)),
                    slowest ? Cell(std::uint64_t{data.report.tiles[phase.slowest].physical_tile}) : Cell(),
                    phase.slowest_work, name_cell(phase.kernel), phase.waiting(), phase.tiles});
            }
          }};
    case ShowTable::Tiles:
      return {"tiles", kind_columns({"physical_tile", "steps", "cycles"}), [&data](const auto& emit) {
                for (const auto& tile : data.tiles) {
                  const TileProfile& profile = data.report.tiles[tile.index];
                  std::vector<Cell> cells{std::uint64_t{profile.physical_tile},
                                          std::uint64_t{profile.samples.size()}, tile.cycles};
                  add_kinds(cells, tile.by_kind);
                  emit(cells);
                }
              }};
    case ShowTable::TileOperations: break;
  }
  return {"tile_operations",
          {"physical_tile", "operation", "kind", "cycles", "share", "steps"},
          [&data, &request](const auto& emit) {
            for (const auto& tile : data.tiles) {
              const TileProfile& profile = data.report.tiles[tile.index];
              const auto& operations = tile.operations;
              for (std::size_t i = 0; i < listed(operations, request.data_operations); ++i) {
                const Usage& row = operations[i];
                emit({std::uint64_t{profile.physical_tile}, name_cell(row.label), row.kind, row.cycles,
                      decimal_cell(share_of(row.cycles, tile.cycles)), row.steps});
              }
            }
          }};
}

void write_show_csv(const ShowRequest& request, const ShowData& data, std::ostream& out) {
  const DataTable table = data_table(request.table, request, data);
  CsvWriter csv(out, request.run);
  csv.header(table.columns);
  table.rows([&](const std::vector<Cell>& cells) {
    for (const Cell& cell : cells) {
      if (const auto* text = std::get_if<std::string_view>(&cell)) {
        csv.text(*text);
      } else if (const auto* count = std::get_if<std::uint64_t>(&cell)) {
        csv.number(*count);
      } else if (const auto* value = std::get_if<double>(&cell)) {
        csv.decimal(*value);
      } else {
        csv.empty();
      }
    }
    csv.end_row();
  });
}

using Json = nlohmann::ordered_json;

Json cell_json(const Cell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) return std::string(*text);
  if (const auto* count = std::get_if<std::uint64_t>(&cell)) return *count;
  if (const auto* value = std::get_if<double>(&cell))
    return std::isfinite(*value) ? Json(*value) : Json(nullptr);
  return nullptr;
}

// Every table as a list of objects keyed by the CSV columns; the device
// row as one object.
void write_show_json(const ShowRequest& request, const ShowData& data, std::ostream& out) {
  Json document = Json::object();
  if (request.run) document["run"] = *request.run;
  for (const auto& [name, table_id] : kShowTables) {
    const DataTable table = data_table(table_id, request, data);
    Json rows = Json::array();
    table.rows([&](const std::vector<Cell>& cells) {
      Json row = Json::object();
      for (std::size_t c = 0; c < cells.size(); ++c) row[table.columns[c]] = cell_json(cells[c]);
      rows.push_back(std::move(row));
    });
    if (table_id == ShowTable::Device) {
      document["device"] = std::move(rows.at(0));
      continue;
    }
    if (table_id == ShowTable::Operations) document["operation_count"] = data.operations.size();
    if (table_id == ShowTable::Kernels) document["kernel_count"] = data.kernels.size();
    if (table_id == ShowTable::Phases) document["phase_count"] = data.phases->size();
    document[std::string(name)] = std::move(rows);
  }
  out << document.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

Outcome<void> show_profile(const ShowRequest& request, std::ostream& out) {
  const auto report = load_report_showing_progress(request.report_file);
  if (!report) return tl::unexpected(report.error());
  const auto data = show_data(request, *report);
  if (!data) return tl::unexpected(data.error());
  switch (request.form) {
    case ShowForm::Text: print_show(request, *data, out); break;
    case ShowForm::Json: write_show_json(request, *data, out); break;
    case ShowForm::Csv: write_show_csv(request, *data, out); break;
  }
  return {};
}

std::vector<std::string> tile_order_names() {
  std::vector<std::string> names;
  for (const auto& [name, order] : kTileOrders) names.emplace_back(name);
  return names;
}

TileOrder tile_order(const std::string& name) {
  for (const auto& [order_name, order] : kTileOrders) {
    if (order_name == name) return order;
  }
  return TileOrder::Cycles;  // checked while parsing
}

ShowTable show_table(const std::string& name) {
  for (const auto& [table_name, table] : kShowTables) {
    if (table_name == name) return table;
  }
  return ShowTable::Device;  // checked while parsing
}

std::vector<std::string> show_table_names() {
  std::vector<std::string> names;
  for (const auto& [name, table] : kShowTables) names.emplace_back(name);
  return names;
}

ShowRequest show_request(const ShowOptions& options) {
  const bool csv = options.csv_option.given();
  return {.report_file = options.report,
          .tiles = tile_list_selection(options.tiles),
          .top_tiles = options.top_tiles,
          .order = tile_order(options.sort),
          .top_operations = options.top_operations,
          .phases = options.phases,
          .form = options.json ? ShowForm::Json
                  : csv        ? ShowForm::Csv
                               : ShowForm::Text,
          .table = show_table(options.csv),
          .run = options.run_option.given() ? std::optional(options.run) : std::nullopt,
          .data_operations =
              options.operations_option.given() ? std::optional(options.top_operations) : std::nullopt,
          .data_phases = options.phases != 0 ? std::optional(options.phases) : std::nullopt};
}

int run_show(const ShowOptions& options, std::ostream& out) {
  if (options.run_option.given() && !options.json && !options.csv_option.given()) {
    return usage_error("--run applies to --csv and --json");
  }
  return finish(show_profile(show_request(options), out));
}

void add_show_options(Subcommand& command, ShowOptions& options) {
  command.option("REPORT", options.report, "Profile report file (-: standard input)").required();
  add_tile_list_option(command, "--tile,--tiles", options.tiles,
                       "Detail these tiles: numbers and ranges such as 0,4-7");
  command.option("--top", options.top_tiles, "Detail the first N tiles in --sort order")
      .check(whole_number(1, UINT32_MAX));
  command
      .option("--sort", options.sort,
              "Order of the detailed tiles: most cycles in all or of a kind first, or by tile")
      .show_default()
      .one_of(tile_order_names());
  options.operations_option =
      command
          .option("--operations", options.top_operations,
                  "How many of the busiest operations and kernels to list (--json and --csv: all unless "
                  "given)")
          .show_default()
          .check(whole_number(1, UINT32_MAX));
  // A flag, so that it never takes the report's name for its count:
  // --phases for 20 rows, --phases=N for N.
  command
      .flag("--phases{20}", options.phases,
            "What bounds the run: the longest phases (--phases=N for N rows), each with its slowest tile, "
            "that tile's busiest kernel and the cycles the other tiles waited (--json and --csv: all unless "
            "given)")
      .check(whole_number(1, UINT32_MAX));
  auto json = command.flag("--json", options.json,
                           "Every table as JSON: device-wide figures, kinds, operations, kernels, phases "
                           "and tiles (every tile unless --tile or --top)");
  options.csv_option = command
                           .option("--csv", options.csv,
                                   "One table as CSV, with a header row: device (one row), kinds, "
                                   "operations, kernels, phases, tiles or tile_operations")
                           .type_name("TABLE")
                           .one_of(show_table_names())
                           .excludes(json);
  options.run_option = command.option("--run", options.run,
                                      "With --csv: a first column `run` holding NAME on every row (with "
                                      "--json: a key `run`), so that many runs can share one table");
  options.run_option.type_name("NAME");
}

}  // namespace

void add_profile_show_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<ShowOptions>();
  auto command =
      add_subcommand(app, "profile-show", "Show where the cycles went: device-wide, then per tile");
  add_show_options(command, *options);
  auto output = add_printed_output(command);
  commands.add({.subcommand = command.app(),
                .run = [options](std::ostream& out) { return run_show(*options, out); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"REPORT", options->report}}};
                    },
                .printed_output = output});
}

}  // namespace morvex_package::tool
