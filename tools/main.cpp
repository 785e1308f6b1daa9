// morvex-package: checks, summarises and takes apart application packages,
// and decodes and pictures their cycle profiles.
//
// Exit status: 0 on success (warnings included), 1 when a package, report
// or other file is invalid or unreadable or an output cannot be written (one
// "FILE: message" line on stderr), 2 on usage errors (one line on stderr,
// before any file is read or written). Nothing thrown leaves main.
// SIGHUP, SIGINT and SIGTERM end it as they usually do, once the temporary
// files of its outputs are removed.

#include <algorithm>
#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "file_operands.hpp"
#include "numbers.hpp"
#include "output_file.hpp"

namespace {

using namespace morvex_package;
using namespace morvex_package::tool;

constexpr int kExitSuccess = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

// Device scale is about 1500 tiles; the demo takes far more in well under a
// second.
constexpr std::uint32_t kMaxDemoTiles = 65536;

int finish(const Outcome<void>& outcome) {
  if (outcome) return kExitSuccess;
  std::cerr << failure_line(outcome.error()) << '\n';
  return kExitInvalid;
}

std::string version_text() {
  return std::string("morvex-package ") + MORVEX_PACKAGE_VERSION + " (package schema " +
         std::to_string(PACKAGE_SCHEMA_VERSION) + ", target " + std::string(PACKAGE_TARGET) + ")";
}

// Every subcommand with what it runs once the command line has parsed, and
// the files it touches, known once parsed. `run` prints its summary on `out`.
struct Command {
  CLI::App* app;
  std::function<int(std::ostream& out)> run;
  std::function<CommandFiles()> files;
};

// The options of all subcommands; each subcommand binds its own.
struct Options {
  std::vector<std::string> files;
  std::string file;
  std::string second_file;
  std::string output;
  bool json = false;
  bool with_data = false;
  std::uint32_t tile = 0;
  std::uint64_t clock_hz = 0;
  std::size_t top_tiles = 0;
  std::size_t top_operations = 10;
  std::string sort = "cycles";
  std::string tiles;
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t width = kDefaultSvgWidth;
  std::string format = "chrome";
  std::uint32_t profiled_tiles = 0;
  std::string runtime_output;
};

CommandFiles reads(std::vector<FileOperand> inputs, std::vector<FileOperand> outputs = {}) {
  return {std::move(inputs), std::move(outputs)};
}

std::vector<Command> add_package_commands(CLI::App& app, Options& o) {
  std::vector<Command> commands;

  auto* validate = app.add_subcommand("validate", "Read packages (reading validates) and report each one");
  validate->add_option("FILE", o.files, "Package files (-: standard input)")->required();
  commands.push_back({validate,
                      [&](std::ostream& out) {
                        return validate_files(o.files, out, std::cerr) ? kExitSuccess : kExitInvalid;
                      },
                      [&] {
                        CommandFiles files;
                        for (const auto& file : o.files) files.inputs.push_back({"FILE", file});
                        return files;
                      }});

  auto* info = app.add_subcommand("info", "Summarise a package: tiles, bindings, host exchange and more");
  info->add_option("FILE", o.file, "Package file (-: standard input)")->required();
  commands.push_back({info, [&](std::ostream& out) { return finish(show_info(o.file, out)); },
                      [&] {
                        return reads({{"FILE", o.file}});
                      }});

  auto* dump = app.add_subcommand("dump", "Print every record of a package or profile report");
  dump->add_option("FILE", o.file, "Package or profile report file (-: standard input)")->required();
  dump->add_flag("--json", o.json, "JSON with a stable key order instead of the record form");
  dump->add_flag("--data", o.with_data,
                 "Include all segment data: base64 in JSON, hex in the record form (default: size and hash)");
  commands.push_back({dump,
                      [&](std::ostream& out) {
                        return finish(dump_package(o.file, o.json ? DumpFormat::Json : DumpFormat::Records,
                                                   o.with_data, out));
                      },
                      [&] {
                        return reads({{"FILE", o.file}});
                      }});

  auto* pack =
      app.add_subcommand("pack", "Write the JSON of `dump --json --data` back as a package or report");
  pack->add_option("FILE", o.file, "JSON document (-: standard input)")->required();
  pack->add_option("-o,--output", o.output, "Package or report file to write (-: standard output)")
      ->required();
  commands.push_back({pack, [&](std::ostream& out) { return finish(pack_document(o.file, o.output, out)); },
                      [&] {
                        return reads({{"FILE", o.file}}, {{"--output", o.output}});
                      }});

  auto* diff = app.add_subcommand(
      "diff", "Show how two packages or two reports differ (exit 0: equal, 1: different, 2: trouble)");
  diff->add_option("A", o.file, "Package or profile report file")->required();
  diff->add_option("B", o.second_file, "Package or profile report file")->required();
  diff->add_flag("--json", o.json, "The differences as JSON");
  commands.push_back({diff,
                      [&](std::ostream& out) {
                        const auto equal = diff_documents(o.file, o.second_file, o.json, out);
                        if (!equal) {
                          std::cerr << failure_line(equal.error()) << '\n';
                          return kExitUsage;  // trouble, as for usage errors
                        }
                        return *equal ? kExitSuccess : kExitInvalid;
                      },
                      [&] {
                        return reads({{"A", o.file}, {"B", o.second_file}});
                      }});

  auto* image = app.add_subcommand("tile-image", "Write the memory image of one tile");
  image->add_option("FILE", o.file, "Package file (-: standard input)")->required();
  image->add_option("--tile", o.tile, "Physical tile number")->required()->check(whole_number(0, UINT32_MAX));
  image->add_option("-o,--output", o.output, "Image file to write (-: standard output)")->required();
  commands.push_back(
      {image, [&](std::ostream& out) { return finish(extract_tile_image(o.file, o.tile, o.output, out)); },
       [&] {
         return reads({{"FILE", o.file}}, {{"--output", o.output}});
       }});

  auto* example = app.add_subcommand("example", "Write the reference package, or a profiled demo package");
  example->add_option("-o,--output", o.output, "Package file to write (-: standard output)")->required();
  auto* profiled =
      example->add_option("--profiled", o.profiled_tiles, "Write a demo package of N profiled tiles instead")
          ->check(whole_number(1, kMaxDemoTiles));
  auto* runtime = example->add_option("--runtime-output", o.runtime_output,
                                      "Where the demo package's runtime output goes (-: standard output)");
  profiled->needs(runtime);
  runtime->needs(profiled);
  commands.push_back({example,
                      [&o, profiled](std::ostream& out) {
                        ExampleRequest request{.package_file = o.output,
                                               .runtime_output_file = o.runtime_output};
                        if (profiled->count() != 0) request.profiled_tiles = o.profiled_tiles;
                        return finish(write_example(request, out));
                      },
                      [&o, runtime] {
                        CommandFiles files{{}, {{"--output", o.output}}};
                        if (runtime->count() != 0)
                          files.outputs.push_back({"--runtime-output", o.runtime_output});
                        return files;
                      }});
  return commands;
}

int usage_error(const std::string& message) {
  std::cerr << message << '\n';
  return kExitUsage;
}

// A list of tiles, checked as the command line is parsed.
void add_tile_list(CLI::App* command, const std::string& names, Options& o, const std::string& help) {
  command->add_option(names, o.tiles, help)->check([](const std::string& text) {
    return TileSelection::parse(text).second;
  });
}

TileSelection tile_selection(const std::string& text) {
  if (text.empty()) return {};
  return TileSelection::parse(text).first.value_or(TileSelection{});  // checked while parsing
}

TileOrder tile_order(const std::string& name) {
  static const std::map<std::string, TileOrder> kOrders{
      {"cycles", TileOrder::Cycles},   {"exchange", TileOrder::Exchange},
      {"compute", TileOrder::Compute}, {"synchronization", TileOrder::Synchronization},
      {"idle", TileOrder::Idle},       {"tile", TileOrder::Tile}};
  const auto found = kOrders.find(name);  // checked while parsing
  return found != kOrders.end() ? found->second : TileOrder::Cycles;
}

std::vector<Command> add_profile_commands(CLI::App& app, Options& o) {
  std::vector<Command> commands;

  auto* profile =
      app.add_subcommand("profile", "Decode the cycle counters of a runtime output into a report");
  profile->add_option("PACKAGE", o.file, "Package file (-: standard input)")->required();
  profile->add_option("RUNTIME_OUTPUT", o.second_file, "Runtime output of a device run (-: standard input)")
      ->required();
  profile->add_option("--clock-hz", o.clock_hz, "Device clock rate in hertz (0: unknown)")
      ->required()
      ->check(whole_number(0, UINT64_MAX));
  profile->add_option("-o,--output", o.output, "Report file to write (-: standard output)")->required();
  commands.push_back(
      {profile,
       [&](std::ostream& out) {
         return finish(decode_profile(o.file, o.second_file, o.clock_hz, o.output, out));
       },
       [&] {
         return reads({{"PACKAGE", o.file}, {"RUNTIME_OUTPUT", o.second_file}}, {{"--output", o.output}});
       }});

  auto* show = app.add_subcommand("profile-show", "Show where the cycles went: device-wide, then per tile");
  show->add_option("REPORT", o.file, "Profile report file (-: standard input)")->required();
  add_tile_list(show, "--tile,--tiles", o, "Detail these tiles: numbers and ranges such as 0,4-7");
  show->add_option("--top", o.top_tiles, "Detail the first N tiles in --sort order")
      ->check(whole_number(1, UINT32_MAX));
  show->add_option("--sort", o.sort,
                   "Order of the detailed tiles: most cycles in all or of a kind first, or by tile")
      ->capture_default_str()
      ->check(CLI::IsMember({"cycles", "exchange", "compute", "synchronization", "idle", "tile"}));
  show->add_option("--operations", o.top_operations, "How many of the busiest operations and kernels to list")
      ->capture_default_str()
      ->check(whole_number(1, UINT32_MAX));
  commands.push_back({show,
                      [&](std::ostream& out) {
                        ShowRequest request{.report_file = o.file,
                                            .tiles = tile_selection(o.tiles),
                                            .top_tiles = o.top_tiles,
                                            .order = tile_order(o.sort),
                                            .top_operations = o.top_operations};
                        return finish(show_profile(request, out));
                      },
                      [&] {
                        return reads({{"REPORT", o.file}});
                      }});

  auto* trace =
      app.add_subcommand("profile-trace", "Write a profile report as a trace or a timeline picture");
  trace->add_option("REPORT", o.file, "Profile report file (-: standard input)")->required();
  trace->add_option("-o,--output", o.output, "Trace file to write (-: standard output)")->required();
  trace->add_option("--format", o.format, "chrome: Chrome Trace Event Format (JSON); svg: timeline picture")
      ->capture_default_str()
      ->check(CLI::IsMember({"chrome", "svg"}));
  add_tile_list(trace, "--tiles,--tile", o, "Only these tiles: numbers and ranges such as 0,4-7");
  trace
      ->add_option("--from", o.from, "Only steps that end after this cycle (since the earliest tile's start)")
      ->check(whole_number(0, UINT64_MAX));
  trace->add_option("--to", o.to, "Only steps that start before this cycle")
      ->check(whole_number(0, UINT64_MAX));
  auto* width = trace->add_option("--width", o.width, "Width of the SVG picture in pixels")
                    ->capture_default_str()
                    ->check(whole_number(kMinSvgWidth, kMaxSvgWidth));
  commands.push_back({trace,
                      [&o, width](std::ostream& out) {
                        if (o.from >= o.to) return usage_error("--from must be below --to");
                        if (width->count() != 0 && o.format != "svg") {
                          return usage_error("--width applies to --format svg");
                        }
                        TraceRequest request{
                            .report_file = o.file,
                            .trace_file = o.output,
                            .format = o.format == "svg" ? TraceFormat::Svg : TraceFormat::Chrome,
                            .view = {.tiles = tile_selection(o.tiles), .from = o.from, .to = o.to},
                            .svg_width = o.width};
                        return finish(write_trace(request, out));
                      },
                      [&] {
                        return reads({{"REPORT", o.file}}, {{"--output", o.output}});
                      }});
  return commands;
}

// CLI11 takes an unknown word for a stray argument; name it instead, with
// the words it could have been.
std::optional<std::string> subcommand_problem(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  const std::string listed = "; the subcommands are " + CLI::detail::join(names, ", ");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") return std::nullopt;
    if (arg.starts_with('-')) continue;  // the tool's own options take no values
    if (std::find(names.begin(), names.end(), arg) != names.end()) return std::nullopt;
    return "unknown subcommand " + printable(arg) + listed;
  }
  return "a subcommand is required" + listed;
}

// Runs the command; the failures nobody expected are reported against the
// command's first file.
// Memory set aside at start for the work that follows a failed
// allocation: the unwinding still allocates (destroying a large JSON
// document does), and so does the line that reports the failure. A
// destructor whose allocation fails during unwinding would end the process
// instead of letting "FILE: out of memory" be printed.
constexpr std::size_t kReserveBytes = std::size_t{64} << 20;
std::unique_ptr<char[]> memory_reserve;

// The new-handler: an allocation made while an exception unwinds gets the
// reserve; any other failed allocation throws as usual.
void on_allocation_failure() {
  if (std::uncaught_exceptions() > 0 && memory_reserve) {
    memory_reserve.reset();
    return;  // operator new tries again
  }
  throw std::bad_alloc();
}

void set_memory_reserve_aside() {
  try {
    memory_reserve = std::make_unique_for_overwrite<char[]>(kReserveBytes);
    std::set_new_handler(on_allocation_failure);
  } catch (const std::bad_alloc&) {
    // Too little memory to set any aside: go on without a reserve.
  }
}

int run_guarded(const Command& command, const CommandFiles& files, std::ostream& out) {
  std::string subject = "morvex-package";
  if (!files.inputs.empty()) {
    subject = input_name(files.inputs.front().path);
  } else if (!files.outputs.empty()) {
    subject = output_name(files.outputs.front().path);
  }
  try {
    return command.run(out);
  } catch (const std::bad_alloc&) {
    memory_reserve.reset();
    std::cerr << failure_line(out_of_memory(subject)) << '\n';
  } catch (const std::exception& error) {
    std::cerr << printable(subject + ": unexpected failure: " + error.what()) << '\n';
  } catch (...) {
    std::cerr << printable(subject) << ": unexpected failure\n";
  }
  return kExitInvalid;
}

// Runs a command whose printed text is all that goes to standard output; a
// failed write (a full disk, a closed pipe) is the command's failure.
int print_to_standard_output(const Command& command, const CommandFiles& files) {
  auto standard_output = OutputFile::open(std::string(kStandardStream));
  if (!standard_output) return finish(tl::unexpected(standard_output.error()));
  const int status = run_guarded(command, files, (*standard_output)->stream());
  const auto flushed = (*standard_output)->commit();
  return status == kExitSuccess ? finish(flushed) : status;
}

int run(int argc, char** argv) {
  CLI::App app{"Check, inspect and take apart application packages, and decode their cycle profiles.",
               "morvex-package"};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);
  app.fallthrough();
  // One line for a usage error, like every other failure.
  app.failure_message(
      [](const CLI::App*, const CLI::Error& error) { return std::string(error.what()) + '\n'; });
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "Print no warnings (bytes after a message, a runtime output's size)");
  Options options;
  auto commands = add_package_commands(app, options);
  auto profile_commands = add_profile_commands(app, options);
  commands.insert(commands.end(), profile_commands.begin(), profile_commands.end());

  if (const auto problem = subcommand_problem(app, argc, argv)) {
    std::cerr << *problem << '\n';
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end parsing the same way and exit with 0.
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }
  show_warnings(!quiet);
  for (const auto& command : commands) {
    if (!command.app->parsed()) continue;
    const CommandFiles files = command.files();
    if (const auto conflict = file_conflict(files)) {
      std::cerr << *conflict << '\n';
      return kExitUsage;
    }
    // Data written to standard output must not be mixed with a summary.
    bool data_on_stdout = false;
    for (const auto& output : files.outputs)
      data_on_stdout = data_on_stdout || output.path == kStandardStream;
    if (data_on_stdout) {
      std::ostream silent(nullptr);
      return run_guarded(command, files, silent);
    }
    return print_to_standard_output(command, files);
  }
  return kExitUsage;  // unreachable: exactly one subcommand is required
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit, a write should fail with EFBIG and be reported,
  // not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  set_memory_reserve_aside();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    memory_reserve.reset();
    std::cerr << "morvex-package: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << printable(std::string("morvex-package: unexpected failure: ") + error.what()) << '\n';
  } catch (...) {
    std::cerr << "morvex-package: unexpected failure\n";
  }
  return kExitInvalid;
}
