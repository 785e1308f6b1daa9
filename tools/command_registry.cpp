/*
 * Turns outcomes into exit statuses and finds the command to run, relying on the parser's own
 * record of which subcommand was given.
 */
#include "command_registry.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace morvex_package::tool {

int finish(const Outcome<void>& outcome) {
  if (outcome) return kExitSuccess;
  std::cerr << failure_line(outcome.error()) << '\n';
  return kExitInvalid;
}

int usage_error(const std::string& message) {
  std::cerr << message << '\n';
  return kExitUsage;
}

std::shared_ptr<std::string> add_printed_output(Subcommand& command) {
  // Shared because the parser writes into this string after the function returns; the caller must
  // hold the pointer until then.
  auto path = std::make_shared<std::string>(kStandardStream);
  command
      .option("-o,--output", *path,
              "Write what the command prints to this file instead of standard output (-: standard "
              "output); the file is replaced only once complete")
      .type_name("FILE");
  return path;
}

const Command* CommandRegistry::parsed() const {
  for (const auto& command : commands_) {
    // Points into the vector, so a later add() may invalidate it.
    if (command.subcommand->parsed()) return &command;
  }
  return nullptr;
}

}  // namespace morvex_package::tool
