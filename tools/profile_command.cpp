// `profile`: the cycle counters that a device run left in its runtime
// output, decoded against the package's profile plans into a report.

#include "profile_command.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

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
  const auto* invalid = error.get_if<PackageError::Invalid>();
  return invalid && invalid->message == "profile binding exceeds runtime output";
}

Outcome<ProfileReport> decoded_report(const ProfileOptions& options, const Application& app,
                                      const InputBytes& output) {
  auto report = app.profile_report(output.bytes(), options.clock_hz);
  if (report) return std::move(*report);
  const bool output_at_fault = runtime_output_at_fault(report.error());
  return tl::unexpected(library_failure(
      input_name(output_at_fault ? options.runtime_output : options.package), std::move(report.error())));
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
  const auto report = decoded_report(options, *app, *output);
  if (!report) return tl::unexpected(report.error());
  // A stream is read up to the extent only, so it can only turn out short.
  const std::uint64_t size = output->bytes().size() + output->bytes_after();
  if (size != extent) {
    warn(input_name(options.runtime_output), "the runtime output holds " + std::to_string(size) +
                                                 " bytes, but the package's output bindings cover " +
                                                 std::to_string(extent) + " bytes");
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
  auto* command =
      app.add_subcommand("profile", "Decode the cycle counters of a runtime output into a report");
  command->add_option("PACKAGE", options->package, "Package file (-: standard input)")->required();
  command
      ->add_option("RUNTIME_OUTPUT", options->runtime_output,
                   "Runtime output of a device run (-: standard input)")
      ->required();
  command->add_option("--clock-hz", options->clock_hz, "Device clock rate in hertz (0: unknown)")
      ->required()
      ->check(whole_number(0, UINT64_MAX));
  command->add_option("-o,--output", options->report, "Report file to write (-: standard output)")
      ->required();
  commands.add({command, [options](std::ostream& out) { return finish(decode_profile(*options, out)); },
                [options] {
                  return CommandFiles{
                      .inputs = {{"PACKAGE", options->package}, {"RUNTIME_OUTPUT", options->runtime_output}},
                      .outputs = {{"--output", options->report}}};
                }});
}

}  // namespace morvex_package::tool
