// `profile-diff A B`: what changed between two profile reports of the same
// program. Device-wide first, then the kernels and operations whose cycles
// moved most, then the tiles. The comparison is the library's
// (compare_profiles); this file only prints it.
//
// A report is summarised as its tiles are decoded (ProfileSummary::read),
// so the stored bytes of both and one tile's samples are all a comparison
// holds: two device-scale reports take less memory than one decoded. The
// two files are read side by side, on two threads.

#include "profile_diff_command.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "numbers.hpp"
#include "profile_tables.hpp"
#include "text_format.hpp"
#include "timeline.hpp"

namespace morvex_package::tool {
namespace {

using Json = nlohmann::ordered_json;
using Align = TextTable::Align;

// Holds what the command line sets. A count alone cannot tell a typed 10 from the default 10, so
// the Option handles are kept beside the values and asked with given().
struct DiffOptions {
  std::string a;
  std::string b;
  std::size_t top_names = 10;  // kernels and operations
  std::size_t top_tiles = 10;
  bool json = false;
  // Read only when csv_option was given; the text and JSON forms ignore it.
  std::string csv;  // a table's name
  // Tell whether --operations, --top and --csv were given: the data forms
  // list every row unless asked for fewer.
  Option names_option;
  Option tiles_option;
  Option csv_option;

  // No value means no limit. Without --operations the data forms list every name and the default
  // of 10 limits the text only; a typed `--operations 10` limits both.
  std::optional<std::size_t> data_names() const {
    return names_option.given() ? std::optional(top_names) : std::nullopt;
  }
  std::optional<std::size_t> data_tiles() const {
    return tiles_option.given() ? std::optional(top_tiles) : std::nullopt;
  }
};

// Both summaries; the second on a thread of its own unless a report comes
// from standard input (which holds them one after the other) or no thread
// can be had.
std::pair<Outcome<ProfileSummary>, Outcome<ProfileSummary>> summaries(const std::string& a,
                                                                      const std::string& b) {
  // Empty means "not read yet", which is not the same as a failed read: a failure is a present
  // Outcome that holds an error.
  std::optional<Outcome<ProfileSummary>> second;
  std::thread reader;
  if (a != kStandardStream && b != kStandardStream) {
    try {
      reader = std::thread([&] {
        try {
          second.emplace(load_report_summary(b));
        } catch (...) {
          second.reset();  // nothing may leave a thread: read again below, where failures are handled
        }
      });
    } catch (const std::system_error&) {
      // read in turn below
    }
  }
  auto first = load_report_summary(a);
  // The join must come before `second` is looked at: until then the other thread may still be
  // writing it, and its lambda refers to this function's locals.
  if (reader.joinable()) reader.join();
  // Covers every way to get here without a result: standard input, no thread to be had, or an
  // exception in the reader. A read that failed with an ordinary error is present, so it is not
  // repeated.
  if (!second) second.emplace(load_report_summary(b));
  return {std::move(first), std::move(*second)};
}

// Three decimals, so 1.5 becomes "1.500". A change without a ratio shows a dash, and its row keeps
// its six cells.
std::string ratio_text(std::optional<double> ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *ratio);
  return text;
}

// `format` must take exactly one double. Text beyond 31 characters is cut off, not written past
// the buffer.
std::string fixed(double value, const char* format = "%.2f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A table of counts in A and B, their change and ratio, and a note.
TextTable change_table(const std::string& first_column) {
  // Each row added to this table supplies six cells in this order. The last heading is blank
  // because the note explains itself.
  return TextTable({{first_column},
                    {"A", Align::Right},
                    {"B", Align::Right},
                    {"change", Align::Right},
                    {"ratio", Align::Right},
                    {""}});
}

// The note defaults to empty, so that rows without one still fill the last column.
void add_change_row(TextTable& table, std::string label, const CycleChange& change, std::string note = {}) {
  table.add_row({std::move(label), std::to_string(change.a), std::to_string(change.b), change_text(change),
                 ratio_text(change.ratio()), std::move(note)});
}

// The kind whose cycles moved most on a tile, as "Compute +1234".
std::string largest_kind_change(const TileChange& tile) {
  // Compares sizes without their sign: with changes of +50 and -80 the second kind wins. The
  // strict comparison keeps the earlier kind on a tie.
  std::size_t largest = 0;
  for (std::size_t k = 1; k < tile.by_kind.size(); ++k) {
    if (tile.by_kind[k].magnitude() > tile.by_kind[largest].magnitude()) largest = k;
  }
  // No kind moved, so there is nothing to name. The kinds are tested, not the tile's total,
  // because +100 in one and -100 in another leave the total unchanged and still deserve a note.
  if (tile.by_kind[largest].magnitude() == 0) return "";
  return joined(kind_name(kStepKinds[largest]), " ", change_text(tile.by_kind[largest]));
}

// The number of rows to list, which bounds the loops that index the list: 3 entries with a top of
// 10 give 3, and no top gives the whole list. A plain count converts to a present optional.
template <class List>
std::size_t shown(const List& list, std::optional<std::size_t> top) {
  return top ? std::min(list.size(), *top) : list.size();
}

void print_names(const char* what, const std::vector<NamedChange>& names, std::size_t top,
                 std::ostream& out) {
  // An empty list leaves out the whole section, heading included.
  if (names.empty()) return;
  // `what` is passed in the singular: it gets its plural "s" here and heads the first column as it
  // stands.
  out << '\n'
      << what << "s, the largest change first (" << shown(names, top) << " of " << names.size() << ")\n";
  auto table = change_table(what);
  for (std::size_t i = 0; i < shown(names, top); ++i) {
    // Only the text replaces an empty name; the JSON form keeps the empty string.
    add_change_row(table, names[i].name.empty() ? "(unnamed)" : names[i].name, names[i].cycles,
                   presence_text(names[i].presence));
  }
  table.print(out, "    ");
}

void print_comparison(const DiffOptions& options, const ProfileComparison& diff, std::ostream& out) {
  out << "A           " << input_name(options.a) << ": " << counted(diff.tile_count.a, "tile") << ", "
      << counted(diff.step_count.a, "step") << ", " << diff.clock_hz.a << " Hz\n";
  out << "B           " << input_name(options.b) << ": " << counted(diff.tile_count.b, "tile") << ", "
      << counted(diff.step_count.b, "step") << ", " << diff.clock_hz.b << " Hz\n";
  out << "\ndevice-wide\n";
  auto device = change_table("");
  add_change_row(device, "run length, cycles", diff.run_length);
  add_change_row(device, "busiest tile, cycles", diff.busiest_cycles);
  // Imbalances are decimals, not cycle counts, so this row is built by hand. From 1.25 to 1.50 it
  // shows +0.25 and 1.200; an imbalance of 0 in A has no ratio and shows a dash.
  device.add_row({"imbalance", fixed(diff.imbalance_a), fixed(diff.imbalance_b),
                  fixed(diff.imbalance_b - diff.imbalance_a, "%+.2f"),
                  diff.imbalance_a > 0 ? fixed(diff.imbalance_b / diff.imbalance_a, "%.3f") : "-", ""});
  // by_kind is indexed in the order of kStepKinds, here and in the JSON form; the two must stay in
  // step.
  for (std::size_t k = 0; k < kStepKinds.size(); ++k) {
    add_change_row(device, joined(kind_name(kStepKinds[k]), " cycles"), diff.by_kind[k]);
  }
  add_change_row(device, "all cycles", diff.total_cycles);
  device.print(out, "    ");
  // One limit serves both lists, each on its own: with 10, up to 10 kernels and 10 operations are
  // printed.
  print_names("kernel", diff.kernels, options.top_names, out);
  print_names("operation", diff.operations, options.top_names, out);
  if (diff.tiles.empty()) return;
  out << "\ntiles, the largest change first (" << shown(diff.tiles, options.top_tiles) << " of "
      << diff.tiles.size() << ")\n";
  auto tiles = change_table("tile");
  for (std::size_t i = 0; i < shown(diff.tiles, options.top_tiles); ++i) {
    const TileChange& tile = diff.tiles[i];
    // A tile in both reports is explained by the kind that moved most. For a tile in only one of
    // them the note tells its presence instead.
    const std::string note =
        tile.presence == ProfilePresence::Both ? largest_kind_change(tile) : presence_text(tile.presence);
    add_change_row(tiles, std::to_string(tile.physical_tile), tile.cycles, note);
  }
  tiles.print(out, "    ");
}

// A change as JSON. The change is signed; a count that moved by more than
// a signed 64-bit integer holds cannot come from a report, but it is kept
// as a (rounded) number rather than wrapped.
Json change_json(const CycleChange& change) {
  Json json{{"a", change.a}, {"b", change.b}};
  const std::uint64_t magnitude = change.magnitude();
  // The largest magnitude taken here is 2^63 - 1, whose negation also fits a signed 64-bit
  // integer, so the sign can be applied after the cast. From 2^63 on, the other branch is taken.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
    json["change"] = change.fell() ? -signed_magnitude : signed_magnitude;
  } else {
    json["change"] = (change.fell() ? -1.0 : 1.0) * static_cast<double>(magnitude);
  }
  const auto ratio = change.ratio();
  // The key is written even without a ratio, as null, so that each change object has the same four
  // keys.
  json["ratio"] = ratio ? Json(*ratio) : Json(nullptr);
  return json;
}

Json names_json(const std::vector<NamedChange>& names, std::optional<std::size_t> top) {
  Json list = Json::array();
  for (std::size_t i = 0; i < shown(names, top); ++i) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    list.push_back({{"name", names[i].name},
                    {"presence", presence_name(names[i].presence)},
                    {"cycles", change_json(names[i].cycles)},
                    {"steps", change_json(names[i].steps)}});
  }
  return list;
}

// An object keyed by kind name; the ordered JSON type keeps the keys in kStepKinds order.
Json by_kind_json(const std::array<CycleChange, STEP_KIND_COUNT>& by_kind) {
  Json json = Json::object();
  for (std::size_t k = 0; k < kStepKinds.size(); ++k)
    json[kind_name(kStepKinds[k])] = change_json(by_kind[k]);
  return json;
}

Json comparison_json(const DiffOptions& options, const ProfileComparison& diff) {
  Json tiles = Json::array();
  for (std::size_t i = 0; i < shown(diff.tiles, options.data_tiles()); ++i) {
    const TileChange& tile = diff.tiles[i];
    tiles.push_back({{"physical_tile", tile.physical_tile},
                     {"presence", presence_name(tile.presence)},
                     {"cycles", change_json(tile.cycles)},
                     {"cycles_by_kind", by_kind_json(tile.by_kind)}});
  }
  // The same guard as in the text form, with null in place of the dash.
  const auto imbalance_ratio =
      diff.imbalance_a > 0 ? Json(diff.imbalance_b / diff.imbalance_a) : Json(nullptr);
  // The *_count keys give the full list lengths, so a reader can tell when a limit shortened a
  // list. `tile_count` counts the compared tiles, while `tiles` under `device` sets the two
  // reports' own tile counts side by side.
  return Json{{"a", input_name(options.a)},
              {"b", input_name(options.b)},
              {"device",
               {{"clock_hz", change_json(diff.clock_hz)},
                {"tiles", change_json(diff.tile_count)},
                {"steps", change_json(diff.step_count)},
                {"run_length", change_json(diff.run_length)},
                {"busiest_cycles", change_json(diff.busiest_cycles)},
                {"imbalance",
                 {{"a", diff.imbalance_a},
                  {"b", diff.imbalance_b},
                  {"change", diff.imbalance_b - diff.imbalance_a},
                  {"ratio", imbalance_ratio}}},
                {"cycles_by_kind", by_kind_json(diff.by_kind)},
                {"cycles", change_json(diff.total_cycles)}}},
              {"kernel_count", diff.kernels.size()},
              {"kernels", names_json(diff.kernels, options.data_names())},
              {"operation_count", diff.operations.size()},
              {"operations", names_json(diff.operations, options.data_names())},
              {"tile_count", diff.tiles.size()},
              {"tiles", std::move(tiles)}};
}

// Both reports are read before either result is checked. If both fail, only A's error is returned.
Outcome<void> compare_reports(const DiffOptions& options, std::ostream& out) {
  const auto [a, b] = summaries(options.a, options.b);
  if (!a) return tl::unexpected(a.error());
  if (!b) return tl::unexpected(b.error());
  // A failed comparison is reported under B's name, although it concerns the pair.
  const auto diff = about(input_name(options.b), compare_profiles(*a, *b));
  if (!diff) return tl::unexpected(diff.error());
  if (options.json) {
    // The `replace` handler matters for names that are not valid UTF-8: the default handler would
    // throw, while this one writes a replacement character.
    out << comparison_json(options, *diff).dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  } else if (options.csv_option.given()) {
    write_diff_csv(*diff, diff_table(options.csv),
                   {.a = input_name(options.a),
                    .b = input_name(options.b),
                    .names = options.data_names(),
                    .tiles = options.data_tiles()},
                   out);
  } else {
    print_comparison(options, *diff, out);
  }
  return {};
}

}  // namespace

void add_profile_diff_command(CLI::App& app, CommandRegistry& commands) {
  // Shared because the callbacks registered below outlive this function and read the values only
  // when the command runs.
  auto options = std::make_shared<DiffOptions>();
  auto command = add_subcommand(
      app, "profile-diff", "Compare two profile reports: device-wide, then kernels, operations and tiles");
  command.option("A", options->a, "The first profile report (-: standard input)").required();
  command.option("B", options->b, "The second profile report (-: standard input)").required();
  // The handle is kept for data_names(). The range starts at 1, so a list cannot be limited to no
  // rows.
  options->names_option =
      command
          .option("--operations", options->top_names,
                  "How many kernels and operations to list, the largest change first (--json and "
                  "--csv: all unless given)")
          .show_default()
          .check(whole_number(1, UINT32_MAX));
  options->tiles_option =
      command
          .option("--top", options->top_tiles,
                  "How many tiles to list, the largest change first (--json and --csv: all unless given)")
          .show_default()
          .check(whole_number(1, UINT32_MAX));
  // Declared before --csv, whose excludes() needs this handle; the two forms cannot be asked for
  // together.
  auto json = command.flag("--json", options->json, "The comparison as JSON");
  options->csv_option = command
                            .option("--csv", options->csv,
                                    "One table of the comparison as CSV, with a header row: device (one "
                                    "row), kernels, operations or tiles")
                            .type_name("TABLE")
                            .one_of(diff_table_names())
                            .excludes(json);
  auto output = add_printed_output(command);
  commands.add({.subcommand = command.app(),
                .run = [options](std::ostream& out) { return finish(compare_reports(*options, out)); },
                .files =
                    [options] {
                      return CommandFiles{.inputs = {{"A", options->a}, {"B", options->b}}};
                    },
                .printed_output = output});
}

}  // namespace morvex_package::tool
