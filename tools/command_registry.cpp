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

const Command* CommandRegistry::parsed() const {
  for (const auto& command : commands_) {
    if (command.subcommand->parsed()) return &command;
  }
  return nullptr;
}

}  // namespace morvex_package::tool
