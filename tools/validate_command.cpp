// `validate`: reads each package or profile report (reading validates:
// a package against its rules, a report by decoding it whole) and reports
// it in one line; a file that fails is reported on stderr and the others
// are still read.

#include "validate_command.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "file_io.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

std::string verdict(const PackageView& package) {
  return joined("valid package, compiler ", package.compiler_version(), ", ",
                counted(package.tiles().size(), "tile"));
}

std::string verdict(const ProfileReport& report) {
  std::uint64_t samples = 0;
  for (const auto& tile : report.tiles) samples += tile.samples.size();
  return joined("valid profile report, ", counted(report.tiles.size(), "tile"), ", ",
                counted(samples, "sample"), ", clock rate ", std::to_string(report.clock_hz), " Hz");
}

// Prints one line per file and every failure as it comes; false when any
// file is not valid.
bool validate_files(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  bool all_valid = true;
  for (const auto& file : files) {
    const auto viewed = view_package_or_report(file);
    if (!viewed) {
      err << failure_line(viewed.error()) << '\n';
      all_valid = false;
      continue;
    }
    out << input_name(file) << ": "
        << std::visit([](const auto& content) { return verdict(content); }, viewed->content) << '\n';
  }
  return all_valid;
}

}  // namespace

void add_validate_command(CLI::App& app, CommandRegistry& commands) {
  auto packages = std::make_shared<std::vector<std::string>>();
  auto command = add_subcommand(app, "validate",
                                "Read packages or profile reports (reading validates) and report each one");
  command.option("FILE", *packages, "Package or profile report files (-: standard input)").required();
  auto output = add_printed_output(command);
  // The lines of the valid files are complete whether or not others failed.
  commands.add({.subcommand = command.app(),
                .run =
                    [packages](std::ostream& out) {
                      return validate_files(*packages, out, std::cerr) ? kExitSuccess : kExitInvalid;
                    },
                .files =
                    [packages] {
                      CommandFiles files;
                      for (const auto& package : *packages) files.inputs.push_back({"FILE", package});
                      return files;
                    },
                .printed_output = output,
                .complete = [](int status) { return status == kExitSuccess || status == kExitInvalid; }});
}

}  // namespace morvex_package::tool
