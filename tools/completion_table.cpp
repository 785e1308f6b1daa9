#include "completion_table.hpp"

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace morvex_package::tool {

namespace {

bool has_check(CLI::Option& option) {
  try {
    option.get_validator();  // the first one, or OptionNotFound when there is none
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// What the value of a non-positional option is, as the table words it.
std::string value_kind(CLI::Option& option) {
  if (option.get_expected_max() == 0) return "flag";
  if (!has_check(option)) return "file";
  // A set check (CLI::IsMember) adds its members to the type name, as in
  // "TEXT:{chrome,svg}", which is also how the help shows them.
  const std::string type = option.get_type_name();
  const auto open = type.find(":{");
  const auto close = type.find('}', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) {
    return "one-of:" + type.substr(open + 2, close - open - 2);
  }
  return "value";
}

std::string option_names(const CLI::Option& option) {
  std::string names;
  for (const auto& name : option.get_snames()) names += (names.empty() ? "-" : " -") + name;
  for (const auto& name : option.get_lnames()) names += (names.empty() ? "--" : " --") + name;
  return names;
}

void print_options(CLI::App& command, const std::string& scope, std::ostream& out) {
  for (CLI::Option* option : command.get_options([](const CLI::Option*) { return true; })) {
    if (option->get_positional()) {
      out << "operand\t" << scope << '\t' << option->get_name() << "\tfile\n";
    } else {
      out << "option\t" << scope << '\t' << option_names(*option) << '\t' << value_kind(*option) << '\n';
    }
  }
}

}  // namespace

void print_completion_table(CLI::App& app, std::ostream& out) {
  print_options(app, "-", out);
  for (CLI::App* command : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    out << "command\t" << command->get_name() << '\n';
    print_options(*command, command->get_name(), out);
  }
}

}  // namespace morvex_package::tool
