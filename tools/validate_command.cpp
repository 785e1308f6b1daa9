// `validate`: reads each package (reading validates) and reports it in one
// line; a package that fails is reported on stderr and the others are
// still read.

#include "validate_command.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "file_io.hpp"
#include "text_format.hpp"

namespace morvex_package::tool {
namespace {

// Prints one line per package and every failure as it comes; false when
// any package is not valid.
bool validate_packages(const std::vector<std::string>& packages, std::ostream& out, std::ostream& err) {
  bool all_valid = true;
  for (const auto& package : packages) {
    const auto view = view_package(package);
    if (!view) {
      err << failure_line(view.error()) << '\n';
      all_valid = false;
      continue;
    }
    out << input_name(package) << ": valid package, compiler " << view->view.compiler_version() << ", "
        << counted(view->view.tiles().size(), "tile") << '\n';
  }
  return all_valid;
}

}  // namespace

void add_validate_command(CLI::App& app, CommandRegistry& commands) {
  auto packages = std::make_shared<std::vector<std::string>>();
  auto* command = app.add_subcommand("validate", "Read packages (reading validates) and report each one");
  command->add_option("FILE", *packages, "Package files (-: standard input)")->required();
  auto output = add_printed_output(*command);
  // The lines of the valid packages are complete whether or not others failed.
  commands.add({.subcommand = command,
                .run =
                    [packages](std::ostream& out) {
                      return validate_packages(*packages, out, std::cerr) ? kExitSuccess : kExitInvalid;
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
