/*
 * Writes one table of a profile comparison as CSV, and maps between the tables and the names they
 * are chosen by. write_diff_csv picks a writer by table, and each writer sends a full header
 * first, then its rows through the same CsvWriter. Header and values are built by separate loops,
 * so their order has to be kept in step by hand.
 */
#include "profile_tables.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "csv_writer.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {
namespace {

// Both the list of names and the lookup read this array, so a table added here appears in both,
// but it also needs a case in write_diff_csv.
constexpr std::array<std::pair<std::string_view, DiffTable>, 4> kDiffTables{{
    {"device", DiffTable::Device},
    {"kernels", DiffTable::Kernels},
    {"operations", DiffTable::Operations},
    {"tiles", DiffTable::Tiles},
}};

// The four columns of a count compared: PREFIX_a, PREFIX_b, PREFIX_change
// (b - a, signed) and PREFIX_ratio (b / a, empty when a is 0).
void add_change_columns(std::vector<std::string>& columns, const std::string& prefix) {
  for (const char* suffix : {"_a", "_b", "_change", "_ratio"}) columns.push_back(prefix + suffix);
}

// Fills the four cells that add_change_columns names, in that order. The change goes out as a
// direction and a magnitude: 100 against 80 gives fell and 20, with a ratio of 0.8.
void add_change(CsvWriter& csv, const CycleChange& change) {
  csv.number(change.a).number(change.b).change(change.fell(), change.magnitude()).decimal(change.ratio());
}

// Caps the rows without padding: a top of 10 over 3 entries gives 3, no top gives them all, and 0
// leaves just the header.
template <class List>
std::size_t listed(const List& list, std::optional<std::size_t> top) {
  return top ? std::min(list.size(), *top) : list.size();
}

void write_device(const ProfileComparison& diff, const DiffRows& rows, CsvWriter& csv) {
  std::vector<std::string> columns{"a", "b"};
  for (const char* figure : {"clock_hz", "tiles", "steps", "run_length", "busiest_cycles"}) {
    add_change_columns(columns, figure);
  }
  add_change_columns(columns, "imbalance");
  for (const auto kind : kStepKinds) add_change_columns(columns, kind_column(kind) + "_cycles");
  add_change_columns(columns, "cycles");
  csv.header(columns);
  csv.text(rows.a).text(rows.b);
  // Same order as the figure names in the header above; swapping one list alone would mislabel the
  // values.
  for (const CycleChange* change :
       {&diff.clock_hz, &diff.tile_count, &diff.step_count, &diff.run_length, &diff.busiest_cycles}) {
    add_change(csv, *change);
  }
  // Imbalance is a pair of plain numbers rather than a CycleChange, so its four cells are worked
  // out here: 1.25 against 1.5 gives a change of 0.25 and a ratio of 1.2.
  csv.decimal(diff.imbalance_a).decimal(diff.imbalance_b).decimal(diff.imbalance_b - diff.imbalance_a);
  csv.decimal(diff.imbalance_a > 0 ? std::optional(diff.imbalance_b / diff.imbalance_a) : std::nullopt);
  for (const auto& change : diff.by_kind) add_change(csv, change);
  add_change(csv, diff.total_cycles);
  csv.end_row();
}

void write_names(const std::vector<NamedChange>& names, const char* first_column,
                 std::optional<std::size_t> top, CsvWriter& csv) {
  std::vector<std::string> columns{first_column, "presence"};
  add_change_columns(columns, "cycles");
  add_change_columns(columns, "steps");
  csv.header(columns);
  for (std::size_t i = 0; i < listed(names, top); ++i) {
    csv.text(names[i].name).text(presence_name(names[i].presence));
    add_change(csv, names[i].cycles);
    add_change(csv, names[i].steps);
    csv.end_row();
  }
}

void write_tiles(const std::vector<TileChange>& tiles, std::optional<std::size_t> top, CsvWriter& csv) {
  std::vector<std::string> columns{"physical_tile", "presence"};
  add_change_columns(columns, "cycles");
  for (const auto kind : kStepKinds) add_change_columns(columns, kind_column(kind) + "_cycles");
  csv.header(columns);
  for (std::size_t i = 0; i < listed(tiles, top); ++i) {
    csv.number(tiles[i].physical_tile).text(presence_name(tiles[i].presence));
    add_change(csv, tiles[i].cycles);
    // The header follows kStepKinds, so by_kind must hold its changes in that same order and
    // number.
    for (const auto& change : tiles[i].by_kind) add_change(csv, change);
    csv.end_row();
  }
}

}  // namespace

std::string kind_column(ProfileStepKind kind) {
  std::string name = kind_name(kind);
  // The unsigned char parameter matters, as std::tolower is undefined for negative values other
  // than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::vector<std::string> diff_table_names() {
  std::vector<std::string> names;
  for (const auto& [name, table] : kDiffTables) names.emplace_back(name);
  return names;
}

DiffTable diff_table(std::string_view name) {
  for (const auto& [table_name, table] : kDiffTables) {
    if (table_name == name) return table;
  }
  // An unknown name falls back to the device table silently, so a caller that wants to reject one
  // must check it against diff_table_names first.
  return DiffTable::Device;
}

void write_diff_csv(const ProfileComparison& diff, DiffTable table, const DiffRows& rows, std::ostream& out) {
  CsvWriter csv(out);
  switch (table) {
    case DiffTable::Device: write_device(diff, rows, csv); break;
    case DiffTable::Kernels: write_names(diff.kernels, "kernel", rows.names, csv); break;
    case DiffTable::Operations: write_names(diff.operations, "operation", rows.names, csv); break;
    case DiffTable::Tiles: write_tiles(diff.tiles, rows.tiles, csv); break;
  }
}

}  // namespace morvex_package::tool
