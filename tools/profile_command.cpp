// `profile`: the cycle counters that a device run left in its runtime
// output, decoded against the package's profile plans into a report.

#include "profile_command.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

struct ProfileOptions {
  std::string package;
  std::string runtime_output;
  std::uint64_t clock_hz = 0;
  std::string report;  // the file to write
};

// The one failure of decoding that is the runtime output's: too few bytes
// for the counters. Every other one is a fault of the package.
bool runtime_output_at_fault(const PackageError& error) {
  return broken_rule(error) == ErrorRule::ProfileBindingExceedsOutput;
}

// The runtime output's size: the bytes read and those a regular file holds
// beyond them (a stream is read up to the extent only).
std::uint64_t output_size(const InputBytes& output) { return output.bytes().size() + output.bytes_after(); }

std::string sizes_text(std::uint64_t size, std::uint64_t extent) {
  return joined("the runtime output holds ", counted(size, "byte"),
                ", but the package's output bindings cover ", counted(extent, "byte"));
}

Outcome<ProfileReport> decoded_report(const ProfileOptions& options, const Application& app,
                                      const InputBytes& output, std::uint64_t extent) {
  auto report = app.profile_report(output.bytes(), options.clock_hz);
  if (report) return std::move(*report);
  if (!runtime_output_at_fault(report.error())) {
    return tl::unexpected(library_failure(input_name(options.package), std::move(report.error())));
  }
  // The library's words, and the sizes that make them true.
  return tl::unexpected(Failure{input_name(options.runtime_output),
                                PackageError::Invalid{joined(report.error().to_string(), " (",
                                                             sizes_text(output_size(output), extent), ")")}});
}

Outcome<void> store_report(const std::string& file, const ProfileReport& report) {
  std::vector<std::uint8_t> bytes;
  if (auto written = about(output_name(file), report.write(bytes)); !written) return written;
  return store_bytes(file, bytes);
}

Outcome<void> decode_profile(const ProfileOptions& options, std::ostream& out) {
  const auto app = load_package(options.package);
  if (!app) return tl::unexpected(app.error());
  const std::uint64_t extent = runtime_output_size(*app);
  const auto output = read_raw_input(options.runtime_output, extent);
  if (!output) return tl::unexpected(output.error());
  const auto report = decoded_report(options, *app, *output, extent);
  if (!report) return tl::unexpected(report.error());
  if (const std::uint64_t size = output_size(*output); size != extent) {
    warn(input_name(options.runtime_output), sizes_text(size, extent));
  }
  if (auto stored = store_report(options.report, *report); !stored) return stored;
  std::size_t samples = 0;
  for (const auto& tile : report->tiles) samples += tile.samples.size();
  out << "profile of " << counted(report->tiles.size(), "tile") << ", " << counted(samples, "step")
      << " written to " << output_name(options.report) << '\n';
  return {};
}

}  // namespace

void add_profile_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<ProfileOptions>();
  auto command =
      add_subcommand(app, "profile", "Decode the cycle counters of a runtime output into a report");
  command.option("PACKAGE", options->package, "Package file (-: standard input)").required();
  command
      .option("RUNTIME_OUTPUT", options->runtime_output, "Runtime output of a device run (-: standard input)")
      .required();
  command
      .option("--clock-hz", options->clock_hz,
              "Device clock rate in hertz, such as 1000000000, 1e9, 1GHz or 850MHz (0: unknown)")
      .required()
      .rewrite(clock_rate());
  command.option("-o,--output", options->report, "Report file to write (-: standard output)").required();
  commands.add({command.app(), [options](std::ostream& out) { return finish(decode_profile(*options, out)); },
                [options] {
                  return CommandFiles{
                      .inputs = {{"PACKAGE", options->package}, {"RUNTIME_OUTPUT", options->runtime_output}},
                      .outputs = {{"--output", options->report}}};
                }});
}

}  // namespace morvex_package::tool
