// `example`: the reference package of the examples library, or a demo
// package of profiled tiles with the runtime output of a pretended run, for
// trying the other commands on.

#include "example_command.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "file_io.hpp"
#include "fixtures.hpp"
#include "numbers.hpp"
#include "output_file.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// Device scale is about 1500 tiles; the demo takes far more in well under a
// second.
constexpr std::uint32_t kMaxDemoTiles = 65536;

struct ExampleOptions {
  std::string package;  // the file to write
  std::uint32_t profiled_tiles = 0;
  std::string runtime_output;  // the demo package's, with profiled_tiles
  bool tuned = false;          // the demo's second run, after a kernel change
  Option profiled;
  Option runtime;

  bool demo() const { return profiled.given(); }
};

// Writing validates the package first; a failure names the file it was for.
Outcome<std::vector<std::uint8_t>> package_bytes(const std::string& file, const Application& app) {
  std::vector<std::uint8_t> bytes;
  if (auto written = about(output_name(file), app.write(bytes)); !written)
    return tl::unexpected(written.error());
  return bytes;
}

Outcome<void> write_reference(const ExampleOptions& options, std::ostream& out) {
  const auto bytes = package_bytes(options.package, tests::populated_sample());
  if (!bytes) return tl::unexpected(bytes.error());
  if (auto stored = store_bytes(options.package, *bytes); !stored) return stored;
  out << "reference package (" << bytes->size() << " bytes) written to " << output_name(options.package)
      << '\n';
  return {};
}

Outcome<void> write_demo(const ExampleOptions& options, std::ostream& out) {
  const demo::DemoRun demo = demo::demo_run(
      options.profiled_tiles, options.tuned ? demo::DemoVariant::Tuned : demo::DemoVariant::First);
  const auto bytes = package_bytes(options.package, demo.package);
  if (!bytes) return tl::unexpected(bytes.error());
  const StoredFile files[] = {{options.package, *bytes}, {options.runtime_output, demo.runtime_output}};
  if (auto stored = store_all(files); !stored) return stored;
  out << "demo package of " << counted(options.profiled_tiles, "profiled tile") << " (" << bytes->size()
      << " bytes) written to " << output_name(options.package) << "\nits runtime output ("
      << demo.runtime_output.size() << " bytes) written to " << output_name(options.runtime_output) << '\n';
  return {};
}

void add_example_options(Subcommand& command, ExampleOptions& options) {
  command.option("-o,--output", options.package, "Package file to write (-: standard output)").required();
  options.profiled =
      command.option("--profiled", options.profiled_tiles, "Write a demo package of N profiled tiles instead")
          .check(whole_number(1, kMaxDemoTiles));
  options.runtime = command.option("--runtime-output", options.runtime_output,
                                   "Where the demo package's runtime output goes (-: standard output)");
  options.profiled.needs(options.runtime);
  options.runtime.needs(options.profiled);
  command
      .flag("--tuned", options.tuned,
            "The demo program's run after a kernel change: its second matmul by a faster kernel, "
            "for profile-diff")
      .needs(options.profiled);
}

CommandFiles example_files(const ExampleOptions& options) {
  CommandFiles files{.outputs = {{"--output", options.package}}};
  if (options.runtime.given()) files.outputs.push_back({"--runtime-output", options.runtime_output});
  return files;
}

}  // namespace

void add_example_command(CLI::App& app, CommandRegistry& commands) {
  auto options = std::make_shared<ExampleOptions>();
  auto command = add_subcommand(app, "example", "Write the reference package, or a profiled demo package");
  add_example_options(command, *options);
  commands.add({command.app(),
                [options](std::ostream& out) {
                  return finish(options->demo() ? write_demo(*options, out) : write_reference(*options, out));
                },
                [options] { return example_files(*options); }});
}

}  // namespace morvex_package::tool
