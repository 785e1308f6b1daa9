// `profile-trace`: a profile report as a trace for trace viewers (Chrome
// Trace Event Format), as an SVG timeline or as folded stacks for flame
// graphs, written to its file by the writers of trace_chrome.cpp,
// trace_svg.cpp and trace_folded.cpp.

#include "profile_trace_command.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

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
  std::string tiles;  // a tile list, or none
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t svg_width = kDefaultSvgWidth;
  CLI::Option* width = nullptr;  // tells whether --width was given
};

enum class TraceFormat { Chrome, Svg, Folded };
struct TraceRequest {
  std::string report_file;
  std::string trace_file;
  TraceFormat format = TraceFormat::Chrome;
  ViewSelection view;
  std::uint32_t svg_width = kDefaultSvgWidth;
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
                           const std::vector<std::size_t>& tiles, std::ostream& out) {
  Progress progress("adding up the stacks", tiles.size());
  const auto stacks =
      about(input_name(request.report_file), folded_stacks(report, tiles, request.view, &progress));
  if (!stacks) return tl::unexpected(stacks.error());
  auto written =
      write_streamed(request.trace_file, [&](std::ostream& stream) { write_folded_stacks(*stacks, stream); });
  if (!written) return written;
  out << counted(stacks->size(), "folded stack") << " of " << counted(tiles.size(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  return {};
}

Outcome<void> write_trace(const TraceRequest& request, std::ostream& out) {
  const auto report = load_report_showing_progress(request.report_file);
  if (!report) return tl::unexpected(report.error());
  const auto tiles = about(input_name(request.report_file), selected_tiles(*report, request.view.tiles));
  if (!tiles) return tl::unexpected(tiles.error());
  if (request.format == TraceFormat::Folded) return write_folded(request, *report, *tiles, out);
  const bool chrome = request.format == TraceFormat::Chrome;
  auto written = write_streamed(request.trace_file, [&](std::ostream& stream) {
    Progress progress(chrome ? "writing the trace" : "drawing the timeline", tiles->size());
    if (chrome) {
      write_chrome_trace(*report, *tiles, request.view, stream, &progress);
    } else {
      write_svg_timeline(*report, *tiles, request.view, request.svg_width, stream, &progress);
    }
  });
  if (!written) return written;
  out << (chrome ? "trace" : "timeline") << " of " << counted(tiles->size(), "tile") << " written to "
      << output_name(request.trace_file) << '\n';
  if (report->clock_hz == 0) out << "the report has no clock rate: times are in cycles\n";
  return {};
}

// What parsing cannot check: the options taken together.
std::optional<std::string> options_problem(const TraceOptions& options) {
  if (options.from >= options.to) return "--from must be below --to";
  if (options.width->count() != 0 && options.format != "svg") return "--width applies to --format svg";
  return std::nullopt;
}

TraceRequest trace_request(const TraceOptions& options) {
  return {.report_file = options.report,
          .trace_file = options.trace,
          .format = options.format == "svg"      ? TraceFormat::Svg
                    : options.format == "folded" ? TraceFormat::Folded
                                                 : TraceFormat::Chrome,
          .view = {.tiles = tile_list_selection(options.tiles), .from = options.from, .to = options.to},
          .svg_width = options.svg_width};
}

int run_trace(const TraceOptions& options, std::ostream& out) {
  if (const auto problem = options_problem(options)) return usage_error(*problem);
  return finish(write_trace(trace_request(options), out));
}

void add_trace_options(CLI::App& command, TraceOptions& options) {
  command.add_option("REPORT", options.report, "Profile report file (-: standard input)")->required();
  command.add_option("-o,--output", options.trace, "Trace file to write (-: standard output)")->required();
  command
      .add_option("--format", options.format,
                  "chrome: Chrome Trace Event Format (JSON); svg: timeline picture; folded: folded stacks "
                  "(kind;operation;kernel cycles) for flame graphs")
      ->capture_default_str()
      ->check(CLI::IsMember({"chrome", "svg", "folded"}));
  add_tile_list_option(command, "--tiles,--tile", options.tiles,
                       "Only these tiles: numbers and ranges such as 0,4-7");
  command
      .add_option("--from", options.from,
                  "Only steps that end after this cycle (since the earliest tile's start)")
      ->check(whole_number(0, UINT64_MAX));
  command.add_option("--to", options.to, "Only steps that start before this cycle")
      ->check(whole_number(0, UINT64_MAX));
  options.width = command.add_option("--width", options.svg_width, "Width of the SVG picture in pixels")
                      ->capture_default_str()
                      ->check(whole_number(kMinSvgWidth, kMaxSvgWidth));
}

}  // namespace

void add_profile_trace_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<TraceOptions>();
  auto* command =
      app.add_subcommand("profile-trace", "Write a profile report as a trace or a timeline picture");
  add_trace_options(*command, *options);
  commands.add({command, [options](std::ostream& out) { return run_trace(*options, out); },
                [options] {
                  return CommandFiles{.inputs = {{"REPORT", options->report}},
                                      .outputs = {{"--output", options->trace}}};
                }});
}

}  // namespace morvex_package::tool
