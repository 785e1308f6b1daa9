#pragma once

// The tool's command line as data, for the bash completion script that the
// build writes from it (tools/packaging/completion.cmake). Taking the words
// from the CLI11 declarations themselves keeps the script in step with the
// tool: a subcommand or option added to a *_command.cpp file completes
// without anyone editing the script.

#include <iosfwd>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace morvex_package::tool {

// Not in the help: main.cpp answers it before the command line is parsed,
// as the tool's only argument.
constexpr std::string_view kCompletionTableOption = "--completion-table";

// Prints one tab-separated line per subcommand, option and operand of `app`:
//
//   command  NAME
//   option   SCOPE  NAMES  VALUE
//   operand  SCOPE  NAME   file
//
// SCOPE is a subcommand's name, or "-" for the tool's own options. NAMES
// holds every name of the option, dashes included, separated by spaces.
// VALUE is "flag" for an option that takes no value, "one-of:A,B" for one
// whose value is one of a fixed set, "value" for any other checked value (a
// number, a list of tiles) and "file" for an unchecked one: the tool's only
// free-text values are file names. Hidden subcommands are left out.
void print_completion_table(CLI::App& app, std::ostream& out);

}  // namespace morvex_package::tool
