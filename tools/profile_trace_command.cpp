// `profile-trace`: a profile report as a trace for trace viewers (Chrome
// Trace Event Format), as an SVG timeline, as folded stacks for flame
// graphs or as CSV rows, one per sample, written to its file by the writers
// of trace_chrome.cpp, trace_svg.cpp, trace_folded.cpp and trace_csv.cpp.

#include "profile_trace_command.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "text_format.hpp"
#include "tile_list_option.hpp"
#include "timeline.hpp"
#include "trace_writers.hpp"

namespace morvex_package::tool {
namespace {

// The command line's values; TraceRequest is what they ask for.
struct TraceOptions {
  std::string report;
  std::string trace;  // the file to write
  std::string format = "chrome";
  Option format_option;  // tells whether --format was given
  std::string tiles;     // a tile list, or none
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t svg_width = kDefaultSvgWidth;
  Option width;  // tells whether --width was given
  std::string run;
  Option run_option;  // tells whether --run was given
};

enum class TraceFormat { Chrome, Svg, Folded, Csv };
struct TraceRequest {
  std::string report_file;
  std::string trace_file;
  TraceFormat format = TraceFormat::Chrome;
  ViewSelection view;
  std::uint32_t svg_width = kDefaultSvgWidth;
  std::optional<std::string> run;  // the run column's value
};

// Streams the text into the output, which replaces its destination only
// once the whole text is on disk.
template <class Write>
Outcome<void> write_streamed(const std::string& file, Write&& write) {
  auto output = OutputFile::open(file);
  if (!output) return tl::unexpected(output.error());
  write((*output)->stream());
  return (*output)->commit();
}

// Folded stacks are added up before the output is opened: a failure leaves
// no file behind.
Outcome<void> write_folded(const TraceRequest& request, const ProfileReport& report,
                           const ProfileTimeline& timeline, const std::vector<std::size_t>& tiles,
                           std::ostream& out) {
  Progress progress("adding up the stacks", tiles.size());
  const auto stacks =
      about(input_name(request.report_file), folded_stacks(report, timeline, tiles, request.view, &progress));
  if (!stacks) return tl::unexpected(stacks.error());
  auto written =
      write_streamed(request.trace_file, [&](std::ostream& stream) { write_folded_stacks(*stacks, stream); });
  if (!written) return written;
  out << counted(stacks->size(), "folded stack") << " of " << counted(tiles.size(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  return {};
}

// Whether a step of the tiles shown lies in the view's window.
bool window_holds_a_step(const ProfileTimeline& timeline, const std::vector<std::size_t>& tiles,
                         const ViewSelection& view) {
  for (const std::size_t index : tiles) {
    // A tile whose time line ends before the window or starts after it
    // holds none of its steps.
    if (timeline.end(index) < view.from || timeline.start(index) >= view.to) continue;
    bool found = false;
    timeline.walk(index, [&](const TimedSample& timed) { found = found || view.shows(timed); });
    if (found) return true;
  }
  return false;
}

// A window that catches no step gives an empty trace: said, not an error.
// `has_steps`: whether the tiles shown have any.
void warn_of_an_empty_window(const TraceRequest& request, bool has_steps, std::uint64_t run_length) {
  const ViewSelection& view = request.view;
  std::string window = joined("from cycle ", std::to_string(view.from));
  if (view.to != ViewSelection{}.to) window += joined(" to cycle ", std::to_string(view.to));
  warn(input_name(request.report_file),
       joined("no step lies in the window ", window,
              has_steps ? joined(" (the run spans cycles 0 to ", std::to_string(run_length), ")")
                        : std::string(),
              ": the output holds none"));
}

void warn_of_an_empty_window(const TraceRequest& request, const ProfileReport& report,
                             const ProfileTimeline& timeline, const std::vector<std::size_t>& tiles) {
  const ViewSelection& view = request.view;
  if (view.whole_run() || window_holds_a_step(timeline, tiles, view)) return;
  const bool has_steps = std::any_of(tiles.begin(), tiles.end(),
                                     [&](std::size_t index) { return !report.tiles[index].samples.empty(); });
  warn_of_an_empty_window(request, has_steps, timeline.run_length());
}

// CSV rows are written as the report's tiles are decoded, one at a time:
// the report is never held whole. A failure halfway leaves no file (on
// standard output, the rows before it).
Outcome<void> write_csv(const TraceRequest& request, std::ostream& out) {
  auto output = OutputFile::open(request.trace_file);
  if (!output) return tl::unexpected(output.error());
  SampleRows rows((*output)->stream(), request.view, request.run);
  std::optional<Progress> progress;
  const auto walked = walk_report(request.report_file, [&](const PlacedTile& tile) {
    if (!progress) progress.emplace("writing the rows", tile.tile_count);
    rows.add(tile);
    progress->advance(tile.index + 1);
  });
  progress.reset();
  if (!walked) return tl::unexpected(walked.error());
  rows.finish();
  const ViewSelection& view = request.view;
  if (rows.selected_tiles() == 0 && !view.tiles.everything() && walked->tile_count != 0) {
    return tl::unexpected(
        library_failure(input_name(request.report_file),
                        PackageError::Invalid{joined("the report has no tile in ", view.tiles.text())}));
  }
  if (!view.whole_run() && rows.rows() == 0) {
    warn_of_an_empty_window(request, rows.selected_steps(), walked->run_length);
  }
  if (auto committed = (*output)->commit(); !committed) return committed;
  out << counted(rows.rows(), "row") << " of " << counted(rows.selected_tiles(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  return {};
}

Outcome<void> write_trace(const TraceRequest& request, std::ostream& out) {
  if (request.format == TraceFormat::Csv) return write_csv(request, out);
  const auto report = load_report_showing_progress(request.report_file);
  if (!report) return tl::unexpected(report.error());
  const auto tiles = about(input_name(request.report_file), selected_tiles(*report, request.view.tiles));
  if (!tiles) return tl::unexpected(tiles.error());
  const auto timeline = about(input_name(request.report_file), ProfileTimeline::of(*report));
  if (!timeline) return tl::unexpected(timeline.error());
  warn_of_an_empty_window(request, *report, *timeline, *tiles);
  if (request.format == TraceFormat::Folded) return write_folded(request, *report, *timeline, *tiles, out);
  const bool chrome = request.format == TraceFormat::Chrome;
  auto written = write_streamed(request.trace_file, [&](std::ostream& stream) {
    Progress progress(chrome ? "writing the trace" : "drawing the timeline", tiles->size());
    if (chrome) {
      write_chrome_trace(*report, *timeline, *tiles, request.view, stream, &progress);
    } else {
      write_svg_timeline(*report, *timeline, *tiles, request.view, request.svg_width, stream, &progress);
    }
  });
  if (!written) return written;
  out << (chrome ? "trace" : "timeline") << " of " << counted(tiles->size(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  if (report->clock_hz == 0) out << "the report has no clock rate: times are in cycles\n";
  return {};
}

// The formats by name, and the file name extension that each one's files
// carry.
struct FormatName {
  std::string_view name;
  std::string_view extension;
};
constexpr std::array<FormatName, 4> kFormats{
    {{"chrome", ".json"}, {"svg", ".svg"}, {"folded", ".folded"}, {"csv", ".csv"}}};

// The format an output's extension names, if any.
std::optional<std::string_view> format_of_extension(const std::string& output) {
  if (output == kStandardStream) return std::nullopt;
  const std::string extension = std::filesystem::path(output).extension().string();
  for (const auto& format : kFormats) {
    if (extension == format.extension) return format.name;
  }
  return std::nullopt;
}

// The format asked for: --format, or else the output's extension, or else
// chrome.
std::string chosen_format(const TraceOptions& options) {
  if (options.format_option.given()) return options.format;
  return std::string(format_of_extension(options.trace).value_or("chrome"));
}

// What parsing cannot check: the options taken together.
std::optional<std::string> options_problem(const TraceOptions& options) {
  if (options.from >= options.to) return "--from must be below --to";
  const std::string format = chosen_format(options);
  if (const auto named = format_of_extension(options.trace); named && *named != format) {
    return joined("--format ", format, " does not fit --output ", options.trace, ", which names --format ",
                  *named, " by its extension");
  }
  if (options.width.given() && format != "svg") return "--width applies to --format svg";
  if (options.run_option.given() && format != "csv") return "--run applies to --format csv";
  return std::nullopt;
}

TraceRequest trace_request(const TraceOptions& options) {
  const std::string format = chosen_format(options);
  return {.report_file = options.report,
          .trace_file = options.trace,
          .format = format == "svg"      ? TraceFormat::Svg
                    : format == "folded" ? TraceFormat::Folded
                    : format == "csv"    ? TraceFormat::Csv
                                         : TraceFormat::Chrome,
          .view = {.tiles = tile_list_selection(options.tiles), .from = options.from, .to = options.to},
          .svg_width = options.svg_width,
          .run = options.run_option.given() ? std::optional(options.run) : std::nullopt};
}

int run_trace(const TraceOptions& options, std::ostream& out) {
  if (const auto problem = options_problem(options)) return usage_error(*problem);
  return finish(write_trace(trace_request(options), out));
}

void add_trace_options(Subcommand& command, TraceOptions& options) {
  command.option("REPORT", options.report, "Profile report file (-: standard input)").required();
  command.option("-o,--output", options.trace, "Trace file to write (-: standard output)").required();
  options.format_option =
      command
          .option("--format", options.format,
                  "chrome: Chrome Trace Event Format (JSON); svg: timeline picture; folded: folded stacks "
                  "(kind;operation;kernel cycles) for flame graphs; csv: one row per sample (tile, step, "
                  "kind, operation, kernel, start, finish, cycles) for spreadsheets and database engines. "
                  "Without it, the output's extension (.json, .svg, .folded, .csv) chooses; any other "
                  "output is chrome")
          .one_of({"chrome", "svg", "folded", "csv"});
  add_tile_list_option(command, "--tiles,--tile", options.tiles,
                       "Only these tiles: numbers and ranges such as 0,4-7");
  command
      .option("--from", options.from,
              "Only steps that end after this cycle (since the earliest tile's start)")
      .check(whole_number(0, UINT64_MAX));
  command.option("--to", options.to, "Only steps that start before this cycle")
      .check(whole_number(0, UINT64_MAX));
  options.width = command.option("--width", options.svg_width, "Width of the SVG picture in pixels")
                      .show_default()
                      .check(whole_number(kMinSvgWidth, kMaxSvgWidth));
  options.run_option =
      command.option("--run", options.run,
                     "With --format csv: a first column `run` holding NAME on every row, so that the "
                     "rows of many runs can share one table");
  options.run_option.type_name("NAME");
}

}  // namespace

void add_profile_trace_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<TraceOptions>();
  auto command =
      add_subcommand(app, "profile-trace", "Write a profile report as a trace or a timeline picture");
  add_trace_options(command, *options);
  commands.add({command.app(), [options](std::ostream& out) { return run_trace(*options, out); },
                [options] {
                  return CommandFiles{.inputs = {{"REPORT", options->report}},
                                      .outputs = {{"--output", options->trace}}};
                }});
}

}  // namespace morvex_package::tool
